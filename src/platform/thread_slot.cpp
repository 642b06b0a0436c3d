/*
 * Gives each calling thread a fixed slot number and its own random generator, both set up on first
 * use.
 */
#include <atomic>

#include "platform/rw_lock.h"
#include "platform/thread_rng.h"

namespace lumora::platform {

std::size_t this_thread_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  // Slots are shared once more than kDistributedSlots threads have asked, as the count wraps to 0.
  thread_local const std::size_t slot =
      next.fetch_add(1, std::memory_order_relaxed) % kDistributedSlots;
  return slot;
}

namespace {
struct ThreadRngSlot {
  bool seeded = false;
  ThreadRng rng{0};
};
thread_local ThreadRngSlot t_rng;
}  // namespace

ThreadRng& this_thread_rng() noexcept {
  if (!t_rng.seeded) {
    t_rng.rng = ThreadRng(os_random_u64());
    t_rng.seeded = true;
  }
  return t_rng.rng;
}

void seed_this_thread_rng(std::uint64_t seed) noexcept {
  t_rng.rng = ThreadRng(seed);
  // Without the flag, the next this_thread_rng() would replace this seed with a random one.
  t_rng.seeded = true;
}

}  // namespace lumora::platform
