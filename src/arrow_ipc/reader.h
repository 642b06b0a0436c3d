// A small reader of the Arrow IPC streaming format over an in-memory buffer.
//
// Messages are framed with or without the 0xFFFFFFFF continuation marker;
// their FlatBuffers metadata is verified in full before any field of it is
// read, and every length, offset and count a message announces is checked
// against the bytes that are there. Record-batch columns are views into the
// caller's buffer: nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace flatbuffers {
class Table;
}

namespace lumora::arrow_ipc {

// A failure of the reader: a kind, rendered as a fixed prefix, and a detail.
struct ReaderError {
  enum class Kind { Io, Parser, Ipc, InvalidArgument, NotYetImplemented };
  Kind kind;
  std::string detail;

  std::string text() const;
};

// A value or a reader error.
template <class T>
class ReadResult {
 public:
  ReadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT
  ReadResult(ReaderError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ReaderError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ReaderError> v_;
};

class Field;

// The data type of a schema field: a view into the verified schema metadata,
// valid while the reader that produced it lives.
class DataType {
 public:
  explicit DataType(const flatbuffers::Table* field) : field_(field) {}

  bool is_uint64() const;
  bool is_float32() const;
  bool is_fixed_size_list() const;
  // The list size of a FixedSizeList (0 for other types).
  std::int32_t list_size() const;
  // The item field of a FixedSizeList; only for is_fixed_size_list().
  Field item_field() const;

  // The debug rendering: the type's name ("Int64", "Utf8"), followed for
  // parameterised types by their parameters in parentheses.
  std::string to_string() const;

 private:
  friend class BatchDecoder;
  const flatbuffers::Table* field_;
};

class Field {
 public:
  explicit Field(const flatbuffers::Table* table) : table_(table) {}
  DataType type() const { return DataType(table_); }

 private:
  const flatbuffers::Table* table_;
};

// One decoded column of a record batch. The values point into the caller's
// buffer and may be at any address.
struct ArrayView {
  DataType type;
  std::uint64_t length = 0;
  std::uint64_t null_count = 0;
  const std::uint8_t* values = nullptr;  // fixed-width values, length elements
  std::vector<ArrayView> children;
};

struct RecordBatchView {
  std::uint64_t rows = 0;
  std::vector<ArrayView> columns;
};

// The reader over one stream. open() reads the schema message; next() reads
// on to the next record batch (dictionary batches are passed over) or the end
// of the stream (an empty optional).
class StreamReader {
 public:
  static ReadResult<StreamReader> open(std::span<const std::uint8_t> bytes);

  std::size_t num_fields() const { return fields_.size(); }
  Field field(std::size_t i) const { return Field(fields_[i]); }

  ReadResult<std::optional<RecordBatchView>> next();

  StreamReader(StreamReader&&) noexcept = default;
  StreamReader& operator=(StreamReader&&) noexcept = default;
  ~StreamReader();

 private:
  StreamReader() = default;

  struct Message;
  ReadResult<std::optional<Message>> read_message(bool first);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool finished_ = false;
  // The schema metadata, copied to 8-byte aligned storage: the field views
  // point into it.
  std::unique_ptr<std::uint64_t[]> schema_meta_;
  std::vector<const flatbuffers::Table*> fields_;
  // Aligned copy of a record batch's metadata when it lies misaligned in the
  // caller's buffer.
  std::vector<std::uint64_t> scratch_;
};

}  // namespace lumora::arrow_ipc
