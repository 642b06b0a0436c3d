// Append-only arrays whose elements never move.
//
// The storage is a short directory of chunks of doubling size: chunk k holds
// base << k elements and starts at element base * (2^k - 1). A chunk, once
// allocated, stays where it is until the array is destroyed, so a reader can
// keep using an element while a writer allocates further chunks. The
// directory entries are atomic pointers; the owner publishes its own length
// (with release) after it has written an element, and readers test it (with
// acquire) before they read.
//
// Writers that allocate chunks must be serialised by the owner.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#endif

#include "platform/fatal.h"
#include "platform/platform.h"

namespace lumora::platform {

inline constexpr unsigned kChunkDirectorySize = 64;

struct ChunkPosition {
  unsigned chunk;
  std::uint64_t offset;
};

// Position of element i for chunks of base 2^base_shift.
inline ChunkPosition chunk_position(std::uint64_t i, unsigned base_shift) noexcept {
  const std::uint64_t t = (i >> base_shift) + 1;
  const unsigned k = static_cast<unsigned>(std::bit_width(t)) - 1;
  const std::uint64_t start = ((std::uint64_t{1} << k) - 1) << base_shift;
  return {k, i - start};
}

inline std::uint64_t chunk_capacity(unsigned k, unsigned base_shift) noexcept {
  return std::uint64_t{1} << (base_shift + k);
}

// Chunks of at least this size are placed on huge-page boundaries and
// offered to the kernel for transparent huge pages: the large chunks of the
// vector arena and the node table are read at random by every search, and
// with 4 KiB pages nearly every vector read misses the TLB.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// From one whole huge page up: chunks of 2 to 4 MiB (the node table's for
// its entries 32 512 to 65 279, the node store's 2 MiB block) are read as
// randomly as the larger ones.
inline constexpr std::size_t kHugeChunkMin = kHugePageBytes;

// Allocates size bytes aligned to 64; ends the process when memory is exhausted.
inline void* chunk_alloc(std::size_t size) noexcept {
  std::size_t rounded = (size + 63) & ~std::size_t{63};
  if (rounded < size) fatal("allocation size overflow");
#if defined(_WIN32)
  // The Windows C runtime has no aligned_alloc; its aligned blocks are freed
  // by _aligned_free (chunk_free).
  void* p = _aligned_malloc(rounded == 0 ? 64 : rounded, 64);
#else
  if (rounded >= kHugeChunkMin) {
    // Only the whole huge pages inside the chunk are offered, so that the
    // last, partly used one is not filled beyond the chunk's end.
    void* h = nullptr;
    if (posix_memalign(&h, kHugePageBytes, rounded) != 0 || h == nullptr) fatal("out of memory");
    advise_huge_pages(h, rounded & ~(kHugePageBytes - 1));
    return h;
  }
  void* p = std::aligned_alloc(64, rounded == 0 ? 64 : rounded);
#endif
  if (p == nullptr) fatal("out of memory");
  return p;
}

// Frees a block of chunk_alloc (null is allowed).
inline void chunk_free(void* p) noexcept {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

template <class T, unsigned BaseShift = 8>
class ChunkedArray {
 public:
  ChunkedArray() noexcept {
    for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
  }
  ChunkedArray(const ChunkedArray&) = delete;
  ChunkedArray& operator=(const ChunkedArray&) = delete;
  ~ChunkedArray() {
    for (std::uint64_t i = 0; i < constructed_; ++i) (*this)[i].~T();
    for (unsigned k = 0; k < kChunkDirectorySize; ++k) {
      chunk_free(chunks_[k].load(std::memory_order_relaxed));
    }
  }

  // Makes elements [0, n) addressable and value-initialised. Elements are
  // constructed as they are first covered, not a whole chunk at a time, so
  // the unused end of the last chunk is never touched (nor made resident).
  // Callers serialise this among themselves.
  void cover(std::uint64_t n) {
    if (n <= constructed_) return;
    const ChunkPosition last = chunk_position(n - 1, BaseShift);
    for (unsigned k = 0; k <= last.chunk; ++k) {
      if (chunks_[k].load(std::memory_order_relaxed) != nullptr) continue;
      const std::uint64_t cap = chunk_capacity(k, BaseShift);
      if (cap > SIZE_MAX / sizeof(T)) fatal("allocation size overflow");
      T* c = static_cast<T*>(chunk_alloc(static_cast<std::size_t>(cap) * sizeof(T)));
      chunks_[k].store(c, std::memory_order_release);
    }
    for (; constructed_ < n; ++constructed_) new (&(*this)[constructed_]) T();
  }

  // Element i; its chunk must be covered.
  T& operator[](std::uint64_t i) noexcept {
    const ChunkPosition p = chunk_position(i, BaseShift);
    return chunks_[p.chunk].load(std::memory_order_acquire)[p.offset];
  }
  const T& operator[](std::uint64_t i) const noexcept {
    const ChunkPosition p = chunk_position(i, BaseShift);
    return chunks_[p.chunk].load(std::memory_order_acquire)[p.offset];
  }

 private:
  std::atomic<T*> chunks_[kChunkDirectorySize];
  std::uint64_t constructed_ = 0;  // elements [0, constructed_) exist; written by cover
};

// Fixed-stride byte records, each aligned to 64 bytes, in chunks of doubling
// size. The first chunk holds about 64 KiB of records.
class ByteArena {
 public:
  explicit ByteArena(std::size_t record_bytes) noexcept
      : stride_(record_bytes == 0 ? 64 : ((record_bytes + 63) & ~std::size_t{63})) {
    if (stride_ < record_bytes) fatal("allocation size overflow");
    std::size_t per = (std::size_t{1} << 16) / stride_;
    base_shift_ = per <= 1 ? 0u : static_cast<unsigned>(std::bit_width(per) - 1);
    for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
  }
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;
  ~ByteArena() {
    for (auto& c : chunks_) chunk_free(c.load(std::memory_order_relaxed));
  }

  std::size_t stride() const noexcept { return stride_; }

  void cover(std::uint64_t n) {
    if (n == 0) return;
    const ChunkPosition last = chunk_position(n - 1, base_shift_);
    for (unsigned k = 0; k <= last.chunk; ++k) {
      if (chunks_[k].load(std::memory_order_relaxed) != nullptr) continue;
      const std::uint64_t cap = chunk_capacity(k, base_shift_);
      if (cap > SIZE_MAX / stride_) fatal("allocation size overflow");
      auto* c = static_cast<std::byte*>(chunk_alloc(static_cast<std::size_t>(cap) * stride_));
      chunks_[k].store(c, std::memory_order_release);
    }
  }

  std::byte* record(std::uint64_t i) noexcept {
    const ChunkPosition p = chunk_position(i, base_shift_);
    return chunks_[p.chunk].load(std::memory_order_acquire) + p.offset * stride_;
  }
  const std::byte* record(std::uint64_t i) const noexcept {
    const ChunkPosition p = chunk_position(i, base_shift_);
    return chunks_[p.chunk].load(std::memory_order_acquire) + p.offset * stride_;
  }

 private:
  std::size_t stride_;
  unsigned base_shift_ = 0;
  std::atomic<std::byte*> chunks_[kChunkDirectorySize];
};

}  // namespace lumora::platform
