// Arrow IPC stream ingestion.
#include "arrow_ipc/ingest.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace lumora::arrow_ipc {
namespace {

// Merges the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the alternative's type. An alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

InvalidSchemaError invalid_schema(std::string text) { return {std::move(text)}; }

// The schema checks, in order; the first that fails is the error.
std::optional<ArrowIpcError> check_schema(const StreamReader& reader, std::uint64_t dimension) {
  // The count comes first because field(0) and field(1) below rely on it. Columns are told apart
  // by position alone; their names are not compared.
  if (reader.num_fields() != 2) {
    return invalid_schema("expected 2 columns (id, vector), got " +
                          std::to_string(reader.num_fields()));
  }
  const DataType id_type = reader.field(0).type();
  if (!id_type.is_uint64())
    return invalid_schema("id column must be UInt64, got " + id_type.to_string());
  const DataType vector_type = reader.field(1).type();
  if (!vector_type.is_fixed_size_list()) {
    return invalid_schema("vector column must be FixedSizeList<Float32>, got " +
                          vector_type.to_string());
  }
  // item_field() needs a FixedSizeList, so this has to follow the check above.
  const DataType item_type = vector_type.item_field().type();
  if (!item_type.is_float32()) {
    return invalid_schema("vector inner type must be Float32, got " + item_type.to_string());
  }
  // The size is sign-extended: a list size of -1 becomes 18446744073709551615 and is reported as a
  // mismatch with any smaller dimension.
  const auto got = static_cast<std::uint64_t>(static_cast<std::int64_t>(vector_type.list_size()));
  if (got != dimension) return DimensionMismatchError{dimension, got};
  return std::nullopt;
}

// Inserts one record batch of `rows` > 0 rows; returns the rows inserted.
IngestResult insert_record_batch(HnswIndex& index, const RecordBatchView& batch,
                                 std::uint64_t size) {
  const std::uint64_t rows = batch.rows;
  // The fixed positions rest on check_schema: column 0 holds the identifiers, and child 0 of
  // column 1 holds the floats of all rows end to end.
  const ArrayView& id_column = batch.columns[0];
  const ArrayView& values = batch.columns[1].children[0];

  // Identifiers are widened to 128 bits; the reader checked that the column
  // holds rows values. They may lie at any address.
  std::vector<u128> ids(rows);
  for (std::uint64_t i = 0; i < rows; ++i) {
    std::uint64_t id = 0;
    std::memcpy(&id, id_column.values + i * sizeof id, sizeof id);
    ids[i] = id;
  }

  std::uint64_t expected = 0;
  // With 3 rows and dimension 4 the child must hold exactly 12 floats. The overflow test keeps a
  // wrapped product from matching the length by chance.
  if (__builtin_mul_overflow(rows, size, &expected) || values.length != expected) {
    return InsertError{"Vector data size mismatch: expected " + std::to_string(expected) +
                       " floats, got " + std::to_string(values.length)};
  }

  // The vectors go to the batch insertion straight from the host's buffer;
  // only a column that is not 4-byte aligned in memory is copied first.
  const float* floats = nullptr;
  // Declared outside the branch because floats may point into it until insert_batch returns.
  std::vector<float> aligned;
  if (reinterpret_cast<std::uintptr_t>(values.values) % alignof(float) == 0) {
    floats = reinterpret_cast<const float*>(values.values);
  } else {
    aligned.resize(values.length);
    std::memcpy(aligned.data(), values.values, values.length * sizeof(float));
    floats = aligned.data();
  }

  Result<std::uint64_t> r = insert_batch(index, std::span<const u128>(ids.data(), ids.size()), rows,
                                         floats, values.length, size);
  if (!r.ok()) return InsertError{r.error()};
  return r.value();
}

}  // namespace

std::string display_arrow_ipc_error(const ArrowIpcError& error) {
  // All the lambdas must return the same type for std::visit, hence the explicit std::string for
  // the empty batch.
  return std::visit(
      Overloaded{
          [](const ArrowError& e) { return "Arrow error: " + e.error.text(); },
          [](const InvalidSchemaError& e) {
            return "Invalid schema: expected 'id' (UInt64) and 'vector' "
                   "(FixedSizeList<Float32>), got: " +
                   e.text;
          },
          [](const DimensionMismatchError& e) {
            return "Dimension mismatch: index expects " + std::to_string(e.expected) + ", got " +
                   std::to_string(e.got);
          },
          [](const EmptyBatchError&) { return std::string("Empty batch: no vectors to insert"); },
          [](const InsertError& e) { return "HNSW insert error: " + e.text; },
      },
      error);
}

IngestResult insert_arrow_ipc_stream(HnswIndex& index, std::span<const std::uint8_t> bytes) {
  ReadResult<StreamReader> opened = StreamReader::open(bytes);
  if (!opened.ok()) return ArrowError{opened.error()};
  StreamReader& reader = opened.value();

  const std::uint64_t dimension = index_dimension(index);
  // Runs before the first record batch is read, so a stream with an unfit schema inserts nothing.
  if (std::optional<ArrowIpcError> bad = check_schema(reader, dimension)) return std::move(*bad);

  std::uint64_t total = 0;
  // Each pass reads and inserts one batch before the next is read. A fault late in the stream is
  // thus found only after the earlier batches are in the index, and the error does not carry their
  // count.
  for (;;) {
    ReadResult<std::optional<RecordBatchView>> item = reader.next();
    if (!item.ok()) return ArrowError{item.error()};
    if (!item.value().has_value()) {
      // Reached both when the stream has no record batches and when all of them have zero rows.
      if (total == 0) return EmptyBatchError{};
      return total;
    }
    const RecordBatchView& batch = *item.value();
    // insert_record_batch requires at least one row, so empty batches are skipped and do not end
    // the stream.
    if (batch.rows == 0) continue;
    IngestResult inserted = insert_record_batch(index, batch, dimension);
    if (!inserted.ok()) return inserted;
    total += inserted.value();
  }
}

}  // namespace lumora::arrow_ipc
