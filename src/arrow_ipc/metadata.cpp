// Verification of Arrow IPC message metadata with the FlatBuffers verifier.
#include "arrow_ipc/metadata.h"

#include <cstring>
#include <string>

namespace lumora::arrow_ipc::meta {
namespace {

// Walks the tables of one message with the FlatBuffers verifier. Each check
// names the table and field it was verifying, for the fault description.
class MessageCheck {
 public:
  // The verifier checks positions relative to buf, and buf_ is kept to turn pointers back into
  // such positions. The bytes must outlive this object and the table it returns.
  MessageCheck(const std::uint8_t* buf, std::size_t len) : v_(buf, len), buf_(buf) {}

  const Table* root() {
    // The first four bytes hold the distance from the start of the buffer to the root table.
    // VerifyOffset returns that distance, or 0 when it cannot be followed.
    const flatbuffers::uoffset_t o = v_.VerifyOffset(0);
    if (o == 0) {
      fail("Message", "the root offset lies outside the buffer");
      return nullptr;
    }
    const auto* t = reinterpret_cast<const Table*>(buf_ + o);
    return message(t) ? t : nullptr;
  }

  // Empty until a check fails; verify_message moves it out to the caller.
  std::string fault;

 private:
  // Keeps only the first fault, which is the innermost and most exact one, while the callers
  // unwind. It returns false so that a check can end in "|| fail(...)".
  bool fail(const char* where, const char* what) {
    if (fault.empty()) fault = std::string(where) + ": " + what;
    return false;
  }

  // Must succeed before any field of t is looked at, since field lookup goes through the vtable.
  // It also counts the table and its depth against the verifier's limits, which ends the walk on
  // deeply nested or heavily shared input.
  bool start(const Table* t, const char* where) {
    return t->VerifyTableStart(v_) ||
           fail(where, "table or its vtable out of bounds, misaligned or nested too deeply");
  }
  // Gives back the nesting level taken by start. Each successful path has to call it once per
  // table, or sibling tables would add up as depth. Failing paths may skip it because the whole
  // walk stops there.
  bool end() { return v_.EndTable(); }

  // An absent field passes, and a later GetField then returns its default. Only the position is
  // checked here, not the value.
  template <class T>
  bool scalar(const Table* t, voffset_t f, const char* where) {
    return t->VerifyField<T>(v_, f, sizeof(T)) || fail(where, "field out of bounds or misaligned");
  }

  // Confirms that the target lies inside the buffer, not that the object found there is well
  // formed; that is left to the caller. An absent field passes.
  bool offset(const Table* t, voffset_t f, const char* where) {
    return t->VerifyOffset(v_, f) || fail(where, "offset out of bounds");
  }

  // The offset is checked first because string_field follows it. An absent string gives a null
  // pointer, which VerifyString accepts.
  bool string(const Table* t, voffset_t f, const char* where) {
    return (offset(t, f, where) && v_.VerifyString(string_field(t, f))) ||
           fail(where, "string out of bounds or not terminated");
  }

  // Checks that the length prefix and count times elem_size bytes fit in the buffer. That is
  // enough for scalars and plain structs; elements that are offsets need the further work done in
  // tables.
  bool vector(const Table* t, voffset_t f, std::size_t elem_size, const char* where) {
    if (!offset(t, f, where)) return false;
    const auto* vec = t->GetPointer<const std::uint8_t*>(f);
    // The null test is needed for an absent vector, as VerifyVectorOrString expects a real
    // address.
    return vec == nullptr || v_.VerifyVectorOrString(vec, elem_size) ||
           fail(where, "vector out of bounds or misaligned");
  }

  // A table-valued field, verified by `body` when present.
  template <class Body>
  bool table(const Table* t, voffset_t f, const char* where, Body&& body) {
    // The body receives a table whose address is in range but whose contents are unchecked, so it
    // has to begin with start and finish with end.
    if (!offset(t, f, where)) return false;
    const Table* sub = table_field(t, f);
    return sub == nullptr || body(sub);
  }

  // A vector of tables, each element verified by `body`.
  template <class Body>
  bool tables(const Table* t, voffset_t f, const char* where, Body&& body) {
    if (!vector(t, f, sizeof(flatbuffers::uoffset_t), where)) return false;
    const TableVector* vec = table_vector(t, f);
    if (vec == nullptr) return true;
    for (flatbuffers::uoffset_t i = 0; i < vec->size(); ++i) {
      // The address of the i-th offset slot: with i = 2 it is 8 bytes past the first element.
      // Offsets are relative to their own slot, so each is verified at its own position before
      // Get(i) follows it.
      const auto* elem = reinterpret_cast<const std::uint8_t*>(vec->Data()) +
                         static_cast<std::size_t>(i) * sizeof(flatbuffers::uoffset_t);
      if (v_.VerifyOffset(static_cast<std::size_t>(elem - buf_)) == 0)
        return fail(where, "element offset out of bounds");
      if (!body(vec->Get(i))) return false;
    }
    return true;
  }

  // The scalars and the header offset are checked first, because the code below reads the tag and
  // follows the header.
  bool message(const Table* t) {
    if (!start(t, "Message")) return false;
    if (!scalar<std::int16_t>(t, kMessageVersion, "Message.version") ||
        !scalar<std::uint8_t>(t, kMessageHeaderType, "Message.header_type") ||
        !offset(t, kMessageHeader, "Message.header") ||
        !scalar<std::int64_t>(t, kMessageBodyLength, "Message.bodyLength") ||
        !tables(t, kMessageCustomMeta, "Message.custom_metadata",
                [&](const Table* kv) { return key_value(kv); }))
      return false;
    const Table* header = table_field(t, kMessageHeader);
    if (header != nullptr) {
      // The tag decides how the header's bytes are read, so the table is verified as exactly the
      // kind that the tag names.
      switch (t->GetField<std::uint8_t>(kMessageHeaderType, kHeaderNone)) {
        case kHeaderSchema:
          if (!schema(header)) return false;
          break;
        case kHeaderDictionaryBatch:
          if (!dictionary_batch(header)) return false;
          break;
        case kHeaderRecordBatch:
          if (!record_batch(header)) return false;
          break;
        default:
          // Other headers are refused by the reader without being read.
          break;
      }
    }
    return end();
  }

  bool key_value(const Table* t) {
    return start(t, "KeyValue") && string(t, kKeyValueKey, "KeyValue.key") &&
           string(t, kKeyValueValue, "KeyValue.value") && end();
  }

  // The features are plain 64-bit numbers, so checking the extent of the vector is enough.
  bool schema(const Table* t) {
    return start(t, "Schema") && scalar<std::int16_t>(t, kSchemaEndianness, "Schema.endianness") &&
           tables(t, kSchemaFields, "Schema.fields", [&](const Table* f) { return field(f); }) &&
           tables(t, kSchemaCustomMeta, "Schema.custom_metadata",
                  [&](const Table* kv) { return key_value(kv); }) &&
           vector(t, kSchemaFeatures, sizeof(std::int64_t), "Schema.features") && end();
  }

  // Recurses through the children, with the depth limited by start.
  bool field(const Table* t) {
    if (!start(t, "Field")) return false;
    if (!string(t, kFieldName, "Field.name") ||
        !scalar<std::uint8_t>(t, kFieldNullable, "Field.nullable") ||
        !scalar<std::uint8_t>(t, kFieldTypeType, "Field.type_type") ||
        !table(t, kFieldType, "Field.type",
               [&](const Table* ty) {
                 // The tag can be read here because its scalar check comes earlier in the chain;
                 // keep type_type ahead of type.
                 return type(t->GetField<std::uint8_t>(kFieldTypeType, kTypeNone), ty);
               }) ||
        !table(t, kFieldDictionary, "Field.dictionary",
               [&](const Table* d) { return dictionary_encoding(d); }) ||
        !tables(t, kFieldChildren, "Field.children", [&](const Table* c) { return field(c); }) ||
        !tables(t, kFieldCustomMeta, "Field.custom_metadata",
                [&](const Table* kv) { return key_value(kv); }))
      return false;
    return end();
  }

  // Shared by Int fields and by the index type of a dictionary encoding.
  bool int_type(const Table* t) {
    return start(t, "Int") && scalar<std::int32_t>(t, kIntBitWidth, "Int.bitWidth") &&
           scalar<std::uint8_t>(t, kIntSigned, "Int.is_signed") && end();
  }

  // Each case has to cover every parameter the reader or the renderer reads for that tag. A new
  // parameter read in data_type.cpp needs its check here as well.
  bool type(std::uint8_t tag, const Table* t) {
    switch (tag) {
      case kTypeInt: return int_type(t);
      case kTypeFloatingPoint:
        return start(t, "FloatingPoint") &&
               scalar<std::int16_t>(t, kFloatPrecision, "FloatingPoint.precision") && end();
      case kTypeDecimal:
        return start(t, "Decimal") &&
               scalar<std::int32_t>(t, kDecimalPrecision, "Decimal.precision") &&
               scalar<std::int32_t>(t, kDecimalScale, "Decimal.scale") &&
               scalar<std::int32_t>(t, kDecimalBitWidth, "Decimal.bitWidth") && end();
      case kTypeDate:
        return start(t, "Date") && scalar<std::int16_t>(t, kDateUnit, "Date.unit") && end();
      case kTypeTime:
        return start(t, "Time") && scalar<std::int16_t>(t, kTimeUnit, "Time.unit") &&
               scalar<std::int32_t>(t, kTimeBitWidth, "Time.bitWidth") && end();
      case kTypeTimestamp:
        return start(t, "Timestamp") && scalar<std::int16_t>(t, kTimestampUnit, "Timestamp.unit") &&
               string(t, kTimestampTimezone, "Timestamp.timezone") && end();
      case kTypeInterval:
        return start(t, "Interval") && scalar<std::int16_t>(t, kIntervalUnit, "Interval.unit") &&
               end();
      case kTypeUnion:
        return start(t, "Union") && scalar<std::int16_t>(t, kUnionMode, "Union.mode") &&
               vector(t, kUnionTypeIds, sizeof(std::int32_t), "Union.typeIds") && end();
      case kTypeFixedSizeBinary:
        return start(t, "FixedSizeBinary") &&
               scalar<std::int32_t>(t, kFixedSizeBinaryWidth, "FixedSizeBinary.byteWidth") && end();
      case kTypeFixedSizeList:
        return start(t, "FixedSizeList") &&
               scalar<std::int32_t>(t, kFixedSizeListSize, "FixedSizeList.listSize") && end();
      case kTypeMap:
        return start(t, "Map") && scalar<std::uint8_t>(t, kMapKeysSorted, "Map.keysSorted") &&
               end();
      case kTypeDuration:
        return start(t, "Duration") && scalar<std::int16_t>(t, kDurationUnit, "Duration.unit") &&
               end();
      default:
        // Types without parameters have empty tables; unknown tags are
        // rendered by their number and never read.
        return start(t, "Field.type") && end();
    }
  }

  bool dictionary_encoding(const Table* t) {
    return start(t, "DictionaryEncoding") &&
           scalar<std::int64_t>(t, kDictEncodingId, "DictionaryEncoding.id") &&
           table(t, kDictEncodingIndexType, "DictionaryEncoding.indexType",
                 [&](const Table* i) { return int_type(i); }) &&
           scalar<std::uint8_t>(t, kDictEncodingOrdered, "DictionaryEncoding.isOrdered") &&
           scalar<std::int16_t>(t, kDictEncodingKind, "DictionaryEncoding.dictionaryKind") && end();
  }

  // Nodes and buffers are stored inline as 16-byte structs, so 3 nodes need 48 bytes after the
  // length prefix and no offsets have to be followed. What the numbers in them say about the
  // message body is not checked here.
  bool record_batch(const Table* t) {
    return start(t, "RecordBatch") && scalar<std::int64_t>(t, kBatchLength, "RecordBatch.length") &&
           vector(t, kBatchNodes, kStructPairSize, "RecordBatch.nodes") &&
           vector(t, kBatchBuffers, kStructPairSize, "RecordBatch.buffers") &&
           table(t, kBatchCompression, "RecordBatch.compression",
                 [&](const Table* c) {
                   return start(c, "BodyCompression") &&
                          scalar<std::int8_t>(c, kCompressionCodec, "BodyCompression.codec") &&
                          scalar<std::int8_t>(c, kCompressionMethod, "BodyCompression.method") &&
                          end();
                 }) &&
           vector(t, kBatchVariadic, sizeof(std::int64_t), "RecordBatch.variadicBufferCounts") &&
           end();
  }

  // The data is a nested RecordBatch and goes through the same check as one at the top level.
  bool dictionary_batch(const Table* t) {
    return start(t, "DictionaryBatch") &&
           scalar<std::int64_t>(t, kDictBatchId, "DictionaryBatch.id") &&
           table(t, kDictBatchData, "DictionaryBatch.data",
                 [&](const Table* b) { return record_batch(b); }) &&
           scalar<std::uint8_t>(t, kDictBatchIsDelta, "DictionaryBatch.isDelta") && end();
  }

  flatbuffers::Verifier v_;
  const std::uint8_t* buf_;
};

}  // namespace

// On success *fault is left as it was; it is written only when nullptr is returned.
const Table* verify_message(const std::uint8_t* buf, std::size_t len, std::string* fault) {
  // Tested before the verifier is built, since its constructor only asserts this limit and has no
  // way to report it.
  if (len >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    *fault = "Message: metadata of " + std::to_string(len) + " bytes is too large";
    return nullptr;
  }
  MessageCheck check(buf, len);
  const Table* root = check.root();
  if (root == nullptr) *fault = std::move(check.fault);
  return root;
}

// Use only on a field that verify_message has checked. A vector starts with a 32-bit count and its
// elements follow, so data points 4 bytes past the start. It points into the message's own bytes
// and is valid only as long as they are.
RawVector raw_vector(const Table* t, voffset_t f) {
  const auto* vec = t->GetPointer<const std::uint8_t*>(f);
  if (vec == nullptr) return {};
  return {flatbuffers::ReadScalar<flatbuffers::uoffset_t>(vec),
          vec + sizeof(flatbuffers::uoffset_t)};
}

}  // namespace lumora::arrow_ipc::meta
