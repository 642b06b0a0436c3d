// First use of the process-wide levels from many threads at once. Each test
// case runs in its own process under ctest, so the reads here are the first.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "distance/simd_level.h"

namespace lumora {
namespace {

void concurrent_first_reads(bool dispatch_first) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<SimdLevel> seen(2 * kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      // Half the threads read the dispatch copy first, half the base value.
      if ((t % 2 == 0) == dispatch_first) {
        seen[2 * t] = dispatch_simd_level();
        seen[2 * t + 1] = simd_level();
      } else {
        seen[2 * t] = simd_level();
        seen[2 * t + 1] = dispatch_simd_level();
      }
    });
  }
  for (auto& th : threads) th.join();
  const SimdLevel want = detect_simd_level();
  for (SimdLevel s : seen) EXPECT_EQ(s, want);
}

TEST(SimdLevelInit, ConcurrentFirstReadsAgreeDispatchFirst) { concurrent_first_reads(true); }
TEST(SimdLevelInit, ConcurrentFirstReadsAgreeBaseFirst) { concurrent_first_reads(false); }

}  // namespace
}  // namespace lumora
