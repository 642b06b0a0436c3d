#include "ffi/internal.h"

#include <cstdio>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/fatal.h"

namespace lumora::ffi {

void fail_export(const char* export_name, const char* what) noexcept {
  // Formatted on the stack: the heap may be what ran out.
  char message[256];
  std::snprintf(message, sizeof message, "%s: %s", export_name, what);
  fatal(message);
}

namespace {
// No buffer of the host can be larger than the user address space of an
// x86-64 process, which is at most 2^56 bytes (five-level paging). A count
// that claims more is a wrong count, not a large batch.
constexpr std::uint64_t kMaxObjectBytes = std::uint64_t{1} << 56;
static_assert(kMaxObjectBytes <= static_cast<std::uint64_t>(PTRDIFF_MAX));
}  // namespace

bool checked_row_floats(std::size_t count, std::size_t dim, std::uint64_t* nfloats) noexcept {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(count),
                             static_cast<std::uint64_t>(dim), &product)) {
    return false;
  }
  if (product > kMaxObjectBytes / sizeof(float)) return false;
  *nfloats = product;
  return true;
}

bool plausible_id_count(std::size_t count) noexcept {
  return static_cast<std::uint64_t>(count) <= kMaxObjectBytes / sizeof(u128);
}

Status insert_copied(HnswIndex& index, u128 id, const float* vector, std::size_t len) {
  const std::uint64_t dim = index_dimension(index);
  if (static_cast<std::uint64_t>(len) == dim) {
    return insert(index, id, std::vector<float>(vector, vector + len));
  }
  // Any list of another length than the dimension gets the same rejection;
  // the empty list does unless the dimension is 0, where one float does.
  return insert(index, id, std::vector<float>(dim == 0 ? 1 : 0, 0.0f));
}

}  // namespace lumora::ffi
