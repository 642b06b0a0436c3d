#include "scratch_buffers/scratch_buffers.h"

#include <algorithm>
#include <memory>

#include "platform/fatal.h"
#include "platform/thread_state.h"

namespace lumora {

void ScratchBuffers::reset() noexcept {
  std::fill(visited.begin(), visited.end(), std::uint64_t{0});
  candidates.clear();
  output.clear();
  results.clear();
}

void ScratchBuffers::grow_visited(std::uint32_t n) {
  const std::size_t words = static_cast<std::size_t>(n / 64) + 1;
  if (visited.size() < words) visited.resize(words, 0);
  visited_bits = static_cast<std::uint64_t>(words) * 64;
}

ScratchBuffers scratch_buffers_new() {
  ScratchBuffers s;
  s.visited.assign(256, 0);
  s.visited_bits = 16384;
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
  slot.borrowed = true;
  buffers_ = slot.buffers.get();
  buffers_->reset();
}

ScratchBorrow::~ScratchBorrow() { t_scratch().borrowed = false; }

bool scratch_buffers_exist() noexcept { return t_scratch().buffers != nullptr; }

}  // namespace lumora
