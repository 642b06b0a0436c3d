// Per-thread reusable state of the layer searches.
//
// SCRATCH_BUFFERS is a thread-local slot holding one ScratchBuffers and an
// exclusive-borrow flag. The buffers are built on the thread's first borrow
// and freed when the thread exits. A layer search borrows them for its whole
// duration through ScratchBorrow (which resets them); a second borrow on a
// thread that already holds them is a broken invariant and ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scratch_buffers/candidates.h"

namespace lumora {

struct ScratchBuffers {
  // Visited set: dense number n is bit n % 64 of word n / 64.
  std::vector<std::uint64_t> visited;
  std::uint64_t visited_bits = 0;  // dense numbers covered (64 per word)
  std::vector<IdCandidate> candidates;  // candidate heap of search_layer / search_layer_ids
  std::vector<IdCandidate> output;      // the result list being built
  std::vector<IdCandidate> results;     // result heap of search_layer / search_layer_ids
  // Visited words marked since the last reset, while there are few of them
  // (marked_count can pass the list's length; the words are then not all
  // listed and a reset clears the whole set).
  std::vector<std::uint32_t> marked_words;
  std::size_t marked_count = 0;

  // Zeroes every visited word (the length stays) and empties the three lists
  // (their capacities stay).
  void reset() noexcept;

  // Marks n; returns whether it was already marked. Grows the set to
  // n / 64 + 1 words when n is not covered.
  bool test_and_set_visited(std::uint32_t n) {
    if (n >= visited_bits) grow_visited(n);
    std::uint64_t& w = visited[n >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (n & 63);
    const bool was = (w & bit) != 0;
    w |= bit;
    note_marked_word(n >> 6);
    return was;
  }
  // Records that word i of the visited set may now be non-zero; whoever sets
  // a bit of `visited` directly calls it. A search that marks few numbers
  // (a descent through an upper layer marks a few dozen) is then reset by
  // clearing those words instead of the whole set.
  void note_marked_word(std::size_t i) noexcept {
    if (marked_count < marked_words.size()) marked_words[marked_count] = static_cast<std::uint32_t>(i);
    ++marked_count;
  }
  bool is_visited(std::uint32_t n) const noexcept {
    return n < visited_bits && (visited[n >> 6] & (std::uint64_t{1} << (n & 63))) != 0;
  }

 private:
  void grow_visited(std::uint32_t n);
};

// 256 zero words covering 16384 dense numbers; empty lists with capacities
// 256 (candidates), 128 (output) and 256 (results).
ScratchBuffers scratch_buffers_new();

// Exclusive borrow of the calling thread's SCRATCH_BUFFERS, reset on entry.
class ScratchBorrow {
 public:
  ScratchBorrow();
  ~ScratchBorrow();
  ScratchBorrow(const ScratchBorrow&) = delete;
  ScratchBorrow& operator=(const ScratchBorrow&) = delete;

  ScratchBuffers& operator*() noexcept { return *buffers_; }
  ScratchBuffers* operator->() noexcept { return buffers_; }

 private:
  ScratchBuffers* buffers_;
};

// Whether the calling thread has built its scratch buffers.
bool scratch_buffers_exist() noexcept;

}  // namespace lumora
