// The per-thread pseudo-random generator: xoshiro256** seeded through
// splitmix64, one instance per thread, seeded from the operating system's
// random source on the thread's first draw.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace lumora::platform {

class ThreadRng {
 public:
  explicit ThreadRng(std::uint64_t seed) noexcept {
    for (auto& w : s_) {
      seed += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
  }

  std::uint64_t next_u64() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // The upper 32 bits of the next 64-bit output.
  std::uint32_t next_u32() noexcept { return static_cast<std::uint32_t>(next_u64() >> 32); }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept {
    return (x << k) | (x >> (64 - k));
  }
  std::uint64_t s_[4];
};

// The calling thread's generator; seeded from os_random_u64() on first use.
ThreadRng& this_thread_rng() noexcept;

// Reseeds the calling thread's generator (deterministic tests).
void seed_this_thread_rng(std::uint64_t seed) noexcept;

}  // namespace lumora::platform
