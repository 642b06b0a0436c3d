/*
 * Keeps one set of search buffers per thread and lends it to one borrower at a time. Each borrow
 * resets the buffers on entry, so a search's contents stay in place after its borrow ends, until
 * the next one. The reset cost follows the number of marks as long as the list of marked words has
 * not overflowed.
 */
#include "scratch_buffers/scratch_buffers.h"

#include <algorithm>
#include <memory>

#include "platform/fatal.h"
#include "platform/thread_state.h"

namespace lumora {

void ScratchBuffers::reset() noexcept {
  if (marked_count <= marked_words.size()) {
    for (std::size_t i = 0; i < marked_count; ++i) visited[marked_words[i]] = 0;
  } else {
    std::fill(visited.begin(), visited.end(), std::uint64_t{0});
  }
  marked_count = 0;
  candidates.clear();
  output.clear();
  results.clear();
}

void ScratchBuffers::grow_visited(std::uint32_t n) {
  // For n = 20000 this gives 313 words covering 20032 numbers, and the list below grows to 78
  // entries.
  const std::size_t words = static_cast<std::size_t>(n / 64) + 1;
  if (visited.size() < words) visited.resize(words, 0);
  visited_bits = static_cast<std::uint64_t>(words) * 64;
  // Clearing listed words beats clearing the set while they are fewer than
  // about a quarter of it.
  if (marked_words.size() < words / 4) {
    const std::size_t listed = std::min(marked_count, marked_words.size());
    std::vector<std::uint32_t> longer(words / 4);
    std::copy(marked_words.begin(), marked_words.begin() + static_cast<std::ptrdiff_t>(listed),
              longer.begin());
    marked_words = std::move(longer);
    // A count of 70 against an old list of 64 would otherwise fit the new 78, and reset would miss
    // six marks.
    if (marked_count > listed) marked_count = marked_words.size() + 1;  // some were not listed
  }
}

ScratchBuffers scratch_buffers_new() {
  ScratchBuffers s;
  s.visited.assign(256, 0);
  s.visited_bits = 16384;
  s.marked_words.assign(64, 0);
  s.candidates.reserve(256);
  s.output.reserve(128);
  s.results.reserve(256);
  return s;
}

namespace {
struct ScratchSlot {
  std::unique_ptr<ScratchBuffers> buffers;
  bool borrowed = false;
};
LUMORA_THREAD_STATE(ScratchSlot, t_scratch)
}  // namespace

ScratchBorrow::ScratchBorrow() {
  ScratchSlot& slot = t_scratch();
  if (slot.borrowed) fatal("scratch buffers borrowed twice on one thread");
  if (!slot.buffers) slot.buffers = std::make_unique<ScratchBuffers>(scratch_buffers_new());
  // Set after the allocation, so a throw there leaves the slot free.
  slot.borrowed = true;
  buffers_ = slot.buffers.get();
  buffers_->reset();
}

ScratchBorrow::~ScratchBorrow() { t_scratch().borrowed = false; }

bool scratch_buffers_exist() noexcept { return t_scratch().buffers != nullptr; }

}  // namespace lumora
