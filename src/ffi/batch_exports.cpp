// The two batch insertion exports: 64-bit identifiers widened to 128 bits,
// rows handed to the parallel batch insertion, or inserted one at a time
// while the safe mode is on.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ffi/internal.h"
#include "ffi/safe_mode.h"
#include "hnsw/api.h"
#include "lumora_index.h"
#include "profiling/profiler.h"
#include "profiling/span.h"

namespace lumora::ffi {
namespace {

// Identifiers up to this many rows are widened on the stack.
constexpr std::size_t kStackIds = 256;

// Argument checks shared by both exports; on success *nfloats = count x dim.
bool batch_arguments_valid(const IndexHandle* handle, const std::uint64_t* ids,
                           const float* vectors, std::size_t count, std::size_t dim,
                           std::uint64_t* nfloats) noexcept {
  if (handle == nullptr || ids == nullptr || vectors == nullptr || count == 0) return false;
  return plausible_id_count(count) && checked_row_floats(count, dim, nfloats);
}

// Safe mode: each row through the single insertion, on this thread. Rows the
// insertion rejects are skipped; the result is the number inserted.
int safe_mode_insert(HnswIndex& index, const std::uint64_t* ids, const float* vectors,
                     std::size_t count, std::size_t dim) {
  std::uint64_t inserted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Status s = insert_copied(index, make_u128(ids[i], 0), vectors + i * dim, dim);
    if (s.ok()) ++inserted;
  }
  return count_to_int(inserted);
}

std::vector<u128> widen_ids(const std::uint64_t* ids, std::size_t count) {
  std::vector<u128> wide(count);
  for (std::size_t i = 0; i < count; ++i) wide[i] = ids[i];
  return wide;
}

std::uint64_t nanoseconds_since(MonoClock::time_point start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now() - start).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

int insert_batch_profiled(IndexHandle* handle, const std::uint64_t* ids, const float* vectors,
                          std::size_t count, std::size_t dim) {
  std::uint64_t nfloats = 0;
  if (!batch_arguments_valid(handle, ids, vectors, count, dim, &nfloats)) return -1;
  HnswIndex& index = *handle->index;

  const bool timed = is_profiling_enabled();
  const MonoClock::time_point start = timed ? MonoClock::now() : MonoClock::time_point{};

  if (is_profiling_enabled()) end_span(begin_span("ffi.slice_from_raw"), 1);

  if (batch_safe_mode_enabled()) return safe_mode_insert(index, ids, vectors, count, dim);

  std::vector<u128> wide;
  if (is_profiling_enabled()) {
    ProfileSpan span = begin_span("ffi.id_conversion");
    wide = widen_ids(ids, count);
    end_span(std::move(span), count);
  } else {
    wide = widen_ids(ids, count);
  }

  if (dim != index_dimension(index)) return -1;

  auto run = [&] {
    return insert_batch(index, std::span<const u128>(wide.data(), count), count, vectors,
                        nfloats, dim);
  };
  Result<std::uint64_t> result = [&]() -> Result<std::uint64_t> {
    if (is_profiling_enabled()) {
      ProfileSpan span = begin_span("ffi.insert_batch");
      Result<std::uint64_t> r = run();
      end_span(std::move(span), count);
      return r;
    }
    return run();
  }();

  if (timed) {
    const std::uint64_t ns = nanoseconds_since(start);
    record_operation(profiler(), "ffi.hnsw_insert_batch.total", ns, ns, count);
  }
  return result.ok() ? count_to_int(result.value()) : -1;
}

int insert_batch_untimed(IndexHandle* handle, const std::uint64_t* ids, const float* vectors,
                         std::size_t count, std::size_t dim) {
  std::uint64_t nfloats = 0;
  if (!batch_arguments_valid(handle, ids, vectors, count, dim, &nfloats)) return -1;
  HnswIndex& index = *handle->index;

  if (batch_safe_mode_enabled()) return safe_mode_insert(index, ids, vectors, count, dim);

  std::array<u128, kStackIds> stack_ids{};
  std::vector<u128> heap_ids;
  u128* wide = stack_ids.data();
  if (count > kStackIds) {
    heap_ids.resize(count);
    wide = heap_ids.data();
  }
  for (std::size_t i = 0; i < count; ++i) wide[i] = ids[i];

  const std::uint64_t index_dim = index_dimension(index);
  Result<std::uint64_t> result =
      dim != index_dim
          ? Result<std::uint64_t>(make_error("Dimension mismatch: index has " +
                                             std::to_string(index_dim) + ", got " +
                                             std::to_string(dim)))
          : insert_batch(index, std::span<const u128>(wide, count), count, vectors, nfloats,
                         dim);
  return result.ok() ? count_to_int(result.value()) : -1;
}

}  // namespace
}  // namespace lumora::ffi

extern "C" {

LUMORA_API int hnsw_insert_batch(IndexHandle* handle, const uint64_t* ids, const float* vectors,
                                 size_t count, size_t dim) {
  return lumora::ffi::guarded("hnsw_insert_batch", [&] {
    return lumora::ffi::insert_batch_profiled(handle, ids, vectors, count, dim);
  });
}

LUMORA_API int hnsw_insert_batch_flat(IndexHandle* handle, const uint64_t* ids,
                                      const float* vectors, size_t count, size_t dim) {
  return lumora::ffi::guarded("hnsw_insert_batch_flat", [&] {
    return lumora::ffi::insert_batch_untimed(handle, ids, vectors, count, dim);
  });
}

}  // extern "C"
