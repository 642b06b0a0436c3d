// Lock-free updates from several threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace lumora::metrics {
namespace {

// Updates one counter, then one histogram, from eight threads at once and compares the totals
// exactly, so a single lost update fails the test. The totals are read only after every thread is
// joined. All inputs are multiples of 0.5, so the sums do not depend on the order in which threads
// interleave.
TEST(MetricsThreads, CounterAdditionsAreNotLost) {
  Counter c("c_total", "help");
  constexpr int kThreads = 8;
  constexpr int kAdds = 20000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&c, i] {
      // Small integers and halves: every partial sum is exact.
      for (int k = 0; k < kAdds; ++k) c.inc_by(i % 2 == 0 ? 1.0 : 0.5);
    });
  }
  for (auto& t : ts) t.join();
  // Four even threads add 1.0 and four odd ones 0.5: 20000 * 6 = 120000.
  EXPECT_EQ(c.get(), kAdds * (4 * 1.0 + 4 * 0.5));
}

TEST(MetricsThreads, HistogramObservationsAreNotLost) {
  Histogram h("h_seconds", "help", {1.0, 2.0});
  constexpr int kThreads = 8;
  constexpr int kObs = 20000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&h, i] {
      const double v = 0.5 + (i % 3);  // 0.5, 1.5 or 2.5
      for (int k = 0; k < kObs; ++k) h.observe(v);
    });
  }
  for (auto& t : ts) t.join();
  // Threads 0,3,6 -> bucket 0; 1,4,7 -> bucket 1; 2,5 -> unbounded.
  EXPECT_EQ(h.bucket_counts(), (std::vector<std::uint64_t>{3 * kObs, 3 * kObs, 2 * kObs}));
  EXPECT_EQ(h.count(), std::uint64_t{kThreads} * kObs);
  // 20000 * (1.5 + 4.5 + 5.0) = 220000.
  EXPECT_EQ(h.sum(), kObs * (3 * 0.5 + 3 * 1.5 + 2 * 2.5));
}

}  // namespace
}  // namespace lumora::metrics
