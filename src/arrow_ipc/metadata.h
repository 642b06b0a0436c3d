// The Arrow IPC message metadata as FlatBuffers tables: the field slots the
// reader uses, and the verification of a message against its bytes.
//
// Fields are addressed by slot: the n-th field of a table lives at vtable
// offset 4 + 2n. Every table, vector, string and offset that the reader may
// follow is verified before anything is read.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumora::arrow_ipc::meta {

using flatbuffers::Table;
using flatbuffers::voffset_t;

constexpr voffset_t slot(unsigned n) { return static_cast<voffset_t>(4 + 2 * n); }

// Message
constexpr voffset_t kMessageVersion = slot(0);     // short
constexpr voffset_t kMessageHeaderType = slot(1);  // ubyte, union tag
constexpr voffset_t kMessageHeader = slot(2);      // table
constexpr voffset_t kMessageBodyLength = slot(3);  // long
constexpr voffset_t kMessageCustomMeta = slot(4);  // [KeyValue]

enum HeaderType : std::uint8_t {
  kHeaderNone = 0,
  kHeaderSchema = 1,
  kHeaderDictionaryBatch = 2,
  kHeaderRecordBatch = 3,
  kHeaderTensor = 4,
  kHeaderSparseTensor = 5,
};

// Schema
constexpr voffset_t kSchemaEndianness = slot(0);  // short, 0 little, 1 big
constexpr voffset_t kSchemaFields = slot(1);      // [Field]
constexpr voffset_t kSchemaCustomMeta = slot(2);  // [KeyValue]
constexpr voffset_t kSchemaFeatures = slot(3);    // [long]

// Field
constexpr voffset_t kFieldName = slot(0);        // string
constexpr voffset_t kFieldNullable = slot(1);    // bool
constexpr voffset_t kFieldTypeType = slot(2);    // ubyte, union tag
constexpr voffset_t kFieldType = slot(3);        // table
constexpr voffset_t kFieldDictionary = slot(4);  // DictionaryEncoding
constexpr voffset_t kFieldChildren = slot(5);    // [Field]
constexpr voffset_t kFieldCustomMeta = slot(6);  // [KeyValue]

// KeyValue
constexpr voffset_t kKeyValueKey = slot(0);    // string
constexpr voffset_t kKeyValueValue = slot(1);  // string

// DictionaryEncoding
constexpr voffset_t kDictEncodingId = slot(0);         // long
constexpr voffset_t kDictEncodingIndexType = slot(1);  // Int
constexpr voffset_t kDictEncodingOrdered = slot(2);    // bool
constexpr voffset_t kDictEncodingKind = slot(3);       // short

// The data type union of a field.
enum TypeTag : std::uint8_t {
  kTypeNone = 0,
  kTypeNull = 1,
  kTypeInt = 2,
  kTypeFloatingPoint = 3,
  kTypeBinary = 4,
  kTypeUtf8 = 5,
  kTypeBool = 6,
  kTypeDecimal = 7,
  kTypeDate = 8,
  kTypeTime = 9,
  kTypeTimestamp = 10,
  kTypeInterval = 11,
  kTypeList = 12,
  kTypeStruct = 13,
  kTypeUnion = 14,
  kTypeFixedSizeBinary = 15,
  kTypeFixedSizeList = 16,
  kTypeMap = 17,
  kTypeDuration = 18,
  kTypeLargeBinary = 19,
  kTypeLargeUtf8 = 20,
  kTypeLargeList = 21,
  kTypeRunEndEncoded = 22,
  kTypeBinaryView = 23,
  kTypeUtf8View = 24,
  kTypeListView = 25,
  kTypeLargeListView = 26,
};

// Fields of the type tables, by tag.
constexpr voffset_t kIntBitWidth = slot(0);           // int
constexpr voffset_t kIntSigned = slot(1);             // bool
constexpr voffset_t kFloatPrecision = slot(0);        // short: 0 half, 1 single, 2 double
constexpr voffset_t kDecimalPrecision = slot(0);      // int
constexpr voffset_t kDecimalScale = slot(1);          // int
constexpr voffset_t kDecimalBitWidth = slot(2);       // int, default 128
constexpr voffset_t kDateUnit = slot(0);              // short, default 1 (millisecond)
constexpr voffset_t kTimeUnit = slot(0);              // short, default 1 (millisecond)
constexpr voffset_t kTimeBitWidth = slot(1);          // int, default 32
constexpr voffset_t kTimestampUnit = slot(0);         // short, default 0 (second)
constexpr voffset_t kTimestampTimezone = slot(1);     // string
constexpr voffset_t kIntervalUnit = slot(0);          // short
constexpr voffset_t kUnionMode = slot(0);             // short: 0 sparse, 1 dense
constexpr voffset_t kUnionTypeIds = slot(1);          // [int]
constexpr voffset_t kFixedSizeBinaryWidth = slot(0);  // int
constexpr voffset_t kFixedSizeListSize = slot(0);     // int
constexpr voffset_t kMapKeysSorted = slot(0);         // bool
constexpr voffset_t kDurationUnit = slot(0);          // short, default 1 (millisecond)

// RecordBatch
constexpr voffset_t kBatchLength = slot(0);       // long
constexpr voffset_t kBatchNodes = slot(1);        // [FieldNode], 16-byte structs
constexpr voffset_t kBatchBuffers = slot(2);      // [Buffer], 16-byte structs
constexpr voffset_t kBatchCompression = slot(3);  // BodyCompression
constexpr voffset_t kBatchVariadic = slot(4);     // [long]

// BodyCompression
constexpr voffset_t kCompressionCodec = slot(0);   // byte: 0 LZ4 frame, 1 Zstandard
constexpr voffset_t kCompressionMethod = slot(1);  // byte: 0 per buffer

// DictionaryBatch
constexpr voffset_t kDictBatchId = slot(0);       // long
constexpr voffset_t kDictBatchData = slot(1);     // RecordBatch
constexpr voffset_t kDictBatchIsDelta = slot(2);  // bool

// FieldNode and Buffer: two little-endian longs each.
constexpr std::size_t kStructPairSize = 16;

// Verifies `len` bytes at `buf` as a Message and everything the reader may
// read from it. `buf` must be 8-byte aligned. Returns the root table, or
// nullptr with a description of the fault in *fault.
const Table* verify_message(const std::uint8_t* buf, std::size_t len, std::string* fault);

// Accessors over verified tables.
inline const Table* table_field(const Table* t, voffset_t f) {
  return t->GetPointer<const Table*>(f);
}
using TableVector = flatbuffers::Vector<flatbuffers::Offset<Table>>;
inline const TableVector* table_vector(const Table* t, voffset_t f) {
  return t->GetPointer<const TableVector*>(f);
}
inline const flatbuffers::String* string_field(const Table* t, voffset_t f) {
  return t->GetPointer<const flatbuffers::String*>(f);
}
// The element count and the first element of a vector field (0 and nullptr
// when absent).
struct RawVector {
  std::size_t count = 0;
  const std::uint8_t* data = nullptr;
};
RawVector raw_vector(const Table* t, voffset_t f);

}  // namespace lumora::arrow_ipc::meta
