// Shared pieces of the exported index functions: the handle cell, the guard
// that keeps exceptions from crossing the C boundary, and the size checks for
// host-supplied counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <exception>

#include "hnsw/api.h"
#include "lumora_index.h"
#include "platform/types.h"

// The cell behind the host's opaque pointer: the one owning reference to the
// index. Resolving a handle reads this pointer; no export takes another.
struct IndexHandle {
  lumora::HnswIndex* index;
};
static_assert(sizeof(IndexHandle) == 8, "the handle cell is 8 bytes");

namespace lumora::ffi {

// Ends the process after "<export>: <what>" on standard error. Never returns.
[[noreturn]] void fail_export(const char* export_name, const char* what) noexcept;

// Runs one export's body. Nothing unwinds across the C boundary: an exhausted
// allocation or any other exception ends the process with a message.
template <class Body>
auto guarded(const char* export_name, Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    fail_export(export_name, "memory allocation failed");
  } catch (const std::exception& e) {
    fail_export(export_name, e.what());
  } catch (...) {
    fail_export(export_name, "unexpected exception");
  }
}

// count x dim, when the product fits in 64 bits and a float buffer of that
// many elements could exist in an address space at all; false otherwise. A
// host count whose product wraps around is rejected instead of reaching the
// size check.
bool checked_row_floats(std::size_t count, std::size_t dim, std::uint64_t* nfloats) noexcept;

// Whether count identifiers (64-bit in, 128-bit widened) could exist in memory.
bool plausible_id_count(std::size_t count) noexcept;

// Inserts a copy of the host's `len` floats under `id` through `insert`.
// When `len` differs from the index dimension the insertion is rejected by
// `insert` as usual (its metrics move), but the host's buffer is not read:
// a wrong length says nothing reliable about how much memory is there.
Status insert_copied(HnswIndex& index, u128 id, const float* vector, std::size_t len);

// The low 32 bits of a row count, read as a signed 32-bit integer.
inline int count_to_int(std::uint64_t n) noexcept {
  return static_cast<int>(static_cast<std::uint32_t>(n));
}

}  // namespace lumora::ffi
