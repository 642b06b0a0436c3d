// Ingestion of an Arrow IPC stream into an index: the schema checks, one
// batch insertion per record batch, and the error of the ingestion.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "arrow_ipc/reader.h"
#include "hnsw/api.h"

namespace lumora::arrow_ipc {

// The error of the ingestion, one alternative per variant.
struct ArrowError {
  ReaderError error;
};
struct InvalidSchemaError {
  std::string text;
};
struct DimensionMismatchError {
  std::uint64_t expected;
  std::uint64_t got;
};
struct EmptyBatchError {};
struct InsertError {
  std::string text;
};
using ArrowIpcError = std::variant<ArrowError, InvalidSchemaError, DimensionMismatchError,
                                   EmptyBatchError, InsertError>;

// The error's text, as printed after the "[Lumora Arrow IPC Error] " prefix.
std::string display_arrow_ipc_error(const ArrowIpcError& error);

// A row count or an ingestion error.
class IngestResult {
 public:
  IngestResult(std::uint64_t rows) : v_(rows) {}  // NOLINT
  template <class E, class = std::enable_if_t<std::is_constructible_v<ArrowIpcError, E>>>
  IngestResult(E e) : v_(std::in_place_index<1>, ArrowIpcError(std::move(e))) {}  // NOLINT
  bool ok() const noexcept { return v_.index() == 0; }
  std::uint64_t value() const { return std::get<0>(v_); }
  const ArrowIpcError& error() const { return std::get<1>(v_); }

 private:
  std::variant<std::uint64_t, ArrowIpcError> v_;
};

// Reads the stream in `bytes`, checks its schema against the index and
// inserts every record batch through insert_batch. Returns the total number
// of rows inserted. Rows of batches inserted before an error stay inserted.
IngestResult insert_arrow_ipc_stream(HnswIndex& index, std::span<const std::uint8_t> bytes);

}  // namespace lumora::arrow_ipc
