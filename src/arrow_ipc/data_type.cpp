// Data types of schema fields: the comparisons the ingestion needs and the
// debug rendering used in error texts.
#include <cstdint>
#include <string>

#include "arrow_ipc/metadata.h"
#include "arrow_ipc/reader.h"

namespace lumora::arrow_ipc {
namespace {

using meta::Table;

// A field without a tag reads as kTypeNone, which value_type renders as "Unknown(0)".
std::uint8_t type_tag(const Table* field) {
  return field->GetField<std::uint8_t>(meta::kFieldTypeType, meta::kTypeNone);
}
const Table* type_table(const Table* field) { return meta::table_field(field, meta::kFieldType); }
// The type tag of a dictionary-encoded field describes the decoded values, not the stored indices.
// The DataType predicates therefore test this first, so a dictionary of UInt64 values does not
// pass as a plain UInt64 column.
bool dictionary_encoded(const Table* field) {
  return meta::table_field(field, meta::kFieldDictionary) != nullptr;
}

// Reads a field of the type table, or its default when the table or the
// field is absent.
template <class T>
T type_param(const Table* field, meta::voffset_t f, T def) {
  const Table* t = type_table(field);
  return t == nullptr ? def : t->GetField<T>(f, def);
}

// Returns nullptr for a unit outside 0 to 3; unit() then prints the raw number, so 7 becomes
// "TimeUnit(7)".
const char* time_unit_name(std::int16_t unit) {
  switch (unit) {
    case 0: return "Second";
    case 1: return "Millisecond";
    case 2: return "Microsecond";
    case 3: return "Nanosecond";
    default: return nullptr;
  }
}

// Renders types into one text. A crafted schema can share subtrees many
// times over; past the budget the text is cut with "...".
class Renderer {
 public:
  // A soft limit in bytes. It is tested between pieces, not on each append, so a long name or the
  // closing text of open calls can carry the result past it.
  static constexpr std::size_t kBudget = 4096;

  std::string out;

  // Entry point for a field. The dictionary wrapper is written here and the rest is left to
  // value_type, giving for example "Dictionary(Int32, Utf8)".
  void type(const Table* field) {
    if (full()) return;
    if (dictionary_encoded(field)) {
      const Table* enc = meta::table_field(field, meta::kFieldDictionary);
      const Table* index = meta::table_field(enc, meta::kDictEncodingIndexType);
      out += "Dictionary(";
      // An encoding without an index type means signed 32-bit indices, the default of the Arrow
      // format.
      if (index == nullptr) {
        out += "Int32";
      } else {
        int_name(index->GetField<std::int32_t>(meta::kIntBitWidth, 0),
                 index->GetField<std::uint8_t>(meta::kIntSigned, 0) != 0);
      }
      out += ", ";
      // This must be value_type and not type: type would find the same dictionary again and nest
      // wrappers until the budget ran out.
      value_type(field);
      out += ")";
      return;
    }
    value_type(field);
  }

 private:
  // Tells callers to stop and marks the cut as a side effect. The suffix test keeps two checks in
  // a row from adding the mark twice.
  bool full() {
    if (out.size() <= kBudget) return false;
    if (out.size() < 3 || out.compare(out.size() - 3, 3, "...") != 0) out += "...";
    return true;
  }

  // Only the four standard widths get a short name: 16 and unsigned gives "UInt16", while 7 and
  // signed gives "Int(bit_width: 7, signed: true)".
  void int_name(std::int32_t width, bool is_signed) {
    if (width == 8 || width == 16 || width == 32 || width == 64) {
      out += is_signed ? "Int" : "UInt";
      out += std::to_string(width);
    } else {
      out += "Int(bit_width: " + std::to_string(width) +
             ", signed: " + (is_signed ? "true" : "false") + ")";
    }
  }

  void unit(std::int16_t u) {
    const char* name = time_unit_name(u);
    out += name != nullptr ? std::string(name) : "TimeUnit(" + std::to_string(u) + ")";
  }

  // Writes a string from the schema in quotes, with quotes, backslashes and control bytes escaped
  // so that it cannot break the error line. An absent string gives a pair of quotes with nothing
  // between them.
  void quoted(const flatbuffers::String* s) {
    out += '"';
    if (s != nullptr) {
      // The bytes must be unsigned: as negative chars, those from 0x80 up would pass the c < 0x20
      // test and index hex out of range. As it is, they are copied unchanged and UTF-8 text
      // survives.
      for (unsigned char c : s->string_view()) {
        if (c == '"' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          // High digit first: a newline, 0x0a, takes hex[0] and hex[10] and is written as \x0a.
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
      }
    }
    out += '"';
  }

  // Closes the recursion: type leads to value_type, then to children, then back here for each
  // child. The budget test at the top bounds the work when subtrees are shared.
  void field(const Table* f) {
    if (full()) return;
    out += "Field { name: ";
    quoted(meta::string_field(f, meta::kFieldName));
    out += ", data_type: ";
    type(f);
    out += ", nullable: ";
    out += f->GetField<std::uint8_t>(meta::kFieldNullable, 0) != 0 ? "true" : "false";
    out += " }";
  }

  // Struct and Union pass brackets to show a list of any length; the list-like types and Map print
  // their children bare. An absent vector prints as no children.
  void children(const Table* f, bool brackets) {
    const meta::TableVector* kids = meta::table_vector(f, meta::kFieldChildren);
    if (brackets) out += "[";
    if (kids != nullptr) {
      // The budget is tested before every child, so a very wide vector stops early too.
      for (flatbuffers::uoffset_t i = 0; i < kids->size() && !full(); ++i) {
        if (i != 0) out += ", ";
        field(kids->Get(i));
      }
    }
    if (brackets) out += "]";
  }

  // Ignores any dictionary encoding of f. The defaults given to type_param matter, because
  // FlatBuffers writers usually omit a field that equals its default; they have to match the Arrow
  // schema.
  void value_type(const Table* f) {
    const std::uint8_t tag = type_tag(f);
    switch (tag) {
      case meta::kTypeNull: out += "Null"; return;
      case meta::kTypeInt:
        int_name(type_param<std::int32_t>(f, meta::kIntBitWidth, 0),
                 type_param<std::uint8_t>(f, meta::kIntSigned, 0) != 0);
        return;
      case meta::kTypeFloatingPoint:
        switch (type_param<std::int16_t>(f, meta::kFloatPrecision, 0)) {
          case 0: out += "Float16"; return;
          case 1: out += "Float32"; return;
          case 2: out += "Float64"; return;
          // An unlisted precision is shown by its number, so the error text still tells what the
          // stream held.
          default:
            out += "FloatingPoint(" +
                   std::to_string(type_param<std::int16_t>(f, meta::kFloatPrecision, 0)) + ")";
            return;
        }
      case meta::kTypeBinary: out += "Binary"; return;
      case meta::kTypeUtf8: out += "Utf8"; return;
      case meta::kTypeBool: out += "Boolean"; return;
      // With no stored width, precision 10 and scale 2 this gives "Decimal128(10, 2)".
      case meta::kTypeDecimal:
        out += "Decimal" +
               std::to_string(type_param<std::int32_t>(f, meta::kDecimalBitWidth, 128)) + "(" +
               std::to_string(type_param<std::int32_t>(f, meta::kDecimalPrecision, 0)) + ", " +
               std::to_string(type_param<std::int32_t>(f, meta::kDecimalScale, 0)) + ")";
        return;
      case meta::kTypeDate:
        // An absent unit reads as 1 and gives Date64; only a stored 0 gives Date32.
        out += type_param<std::int16_t>(f, meta::kDateUnit, 1) == 0 ? "Date32" : "Date64";
        return;
      case meta::kTypeTime:
        // A Time table with no stored fields renders as "Time32(Millisecond)".
        out += "Time" + std::to_string(type_param<std::int32_t>(f, meta::kTimeBitWidth, 32)) + "(";
        unit(type_param<std::int16_t>(f, meta::kTimeUnit, 1));
        out += ")";
        return;
      case meta::kTypeTimestamp: {
        out += "Timestamp(";
        // The default here is 0, seconds, unlike Time and Duration, where it is 1.
        unit(type_param<std::int16_t>(f, meta::kTimestampUnit, 0));
        const Table* t = type_table(f);
        const flatbuffers::String* tz =
            t == nullptr ? nullptr : meta::string_field(t, meta::kTimestampTimezone);
        // An absent timezone and an empty one stay distinct: the first prints None, the second
        // Some with empty quotes. Unit 2 with UTC gives Timestamp(Microsecond, Some("UTC")).
        if (tz == nullptr) {
          out += ", None)";
        } else {
          out += ", Some(";
          quoted(tz);
          out += "))";
        }
        return;
      }
      case meta::kTypeInterval:
        switch (type_param<std::int16_t>(f, meta::kIntervalUnit, 0)) {
          case 0: out += "Interval(YearMonth)"; return;
          case 1: out += "Interval(DayTime)"; return;
          case 2: out += "Interval(MonthDayNano)"; return;
          default: out += "Interval(Unknown)"; return;
        }
      case meta::kTypeList:
      case meta::kTypeLargeList:
      case meta::kTypeListView:
      case meta::kTypeLargeListView:
        out += tag == meta::kTypeList        ? "List("
               : tag == meta::kTypeLargeList ? "LargeList("
               : tag == meta::kTypeListView  ? "ListView("
                                             : "LargeListView(";
        children(f, false);
        out += ")";
        return;
      case meta::kTypeStruct:
        out += "Struct(";
        children(f, true);
        out += ")";
        return;
      case meta::kTypeUnion:
        out += "Union(";
        children(f, true);
        // Any mode other than 1, including an absent one, is shown as Sparse.
        out += type_param<std::int16_t>(f, meta::kUnionMode, 0) == 1 ? ", Dense)" : ", Sparse)";
        return;
      case meta::kTypeFixedSizeBinary:
        out += "FixedSizeBinary(" +
               std::to_string(type_param<std::int32_t>(f, meta::kFixedSizeBinaryWidth, 0)) + ")";
        return;
      case meta::kTypeFixedSizeList:
        out += "FixedSizeList(";
        children(f, false);
        out +=
            ", " + std::to_string(type_param<std::int32_t>(f, meta::kFixedSizeListSize, 0)) + ")";
        return;
      case meta::kTypeMap:
        out += "Map(";
        children(f, false);
        out += type_param<std::uint8_t>(f, meta::kMapKeysSorted, 0) != 0 ? ", true)" : ", false)";
        return;
      case meta::kTypeDuration:
        out += "Duration(";
        unit(type_param<std::int16_t>(f, meta::kDurationUnit, 1));
        out += ")";
        return;
      case meta::kTypeLargeBinary: out += "LargeBinary"; return;
      case meta::kTypeLargeUtf8: out += "LargeUtf8"; return;
      case meta::kTypeRunEndEncoded:
        out += "RunEndEncoded(";
        children(f, false);
        out += ")";
        return;
      case meta::kTypeBinaryView: out += "BinaryView"; return;
      case meta::kTypeUtf8View: out += "Utf8View"; return;
      // Also reached for kTypeNone. The tag is promoted to int by to_string, so it prints as a
      // number and not as a character.
      default: out += "Unknown(" + std::to_string(tag) + ")"; return;
    }
  }
};

}  // namespace

// Absent parameters read as width 0 and unsigned, so an Int field without a stored width is
// refused here.
bool DataType::is_uint64() const {
  return !dictionary_encoded(field_) && type_tag(field_) == meta::kTypeInt &&
         type_param<std::int32_t>(field_, meta::kIntBitWidth, 0) == 64 &&
         type_param<std::uint8_t>(field_, meta::kIntSigned, 0) == 0;
}

// Precision 1 is single. An absent precision reads as 0, half, and does not match.
bool DataType::is_float32() const {
  return !dictionary_encoded(field_) && type_tag(field_) == meta::kTypeFloatingPoint &&
         type_param<std::int16_t>(field_, meta::kFloatPrecision, 0) == 1;
}

bool DataType::is_fixed_size_list() const {
  return !dictionary_encoded(field_) && type_tag(field_) == meta::kTypeFixedSizeList;
}

// Returns 0 for any other type. The stored number is passed on as it is, so a negative size
// reaches the caller.
std::int32_t DataType::list_size() const {
  if (!is_fixed_size_list()) return 0;
  return type_param<std::int32_t>(field_, meta::kFixedSizeListSize, 0);
}

// Call this only once is_fixed_size_list() has returned true, as check_schema does.
Field DataType::item_field() const {
  // The reader refuses a schema whose FixedSizeList lacks its one child.
  return Field(meta::table_vector(field_, meta::kFieldChildren)->Get(0));
}

std::string DataType::to_string() const {
  Renderer r;
  r.type(field_);
  return std::move(r.out);
}

}  // namespace lumora::arrow_ipc
