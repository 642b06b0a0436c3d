// Lazy, once-only creation of the insertion metrics. Each case runs in a
// fresh process (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "metrics/insert_metrics.h"

namespace lumora::metrics {
namespace {

// Follows the insertion metrics from an empty default registry: an accessor's first call registers
// its metric, and later calls return the same object. The registry is process-wide state, so the
// expected names and counts hold only if nothing earlier in the process has used these metrics.
TEST(Once, RegistrationFollowsFirstUse) {
  EXPECT_TRUE(default_registry().names().empty());
  insert_latency_histogram().observe(0.002);
  EXPECT_EQ(default_registry().names(),
            (std::vector<std::string>{"hnsw_insert_duration_seconds"}));
  insert_counter().inc();
  EXPECT_EQ(default_registry().names(),
            (std::vector<std::string>{"hnsw_insert_duration_seconds", "hnsw_insert_total"}));
  error_counter().inc();
  EXPECT_EQ(default_registry().names().size(), 3u);
  // Later uses register nothing more.
  insert_counter().inc();
  EXPECT_EQ(default_registry().names().size(), 3u);
  EXPECT_EQ(insert_counter().get(), 2.0);
}

TEST(Once, DuplicateNameEndsTheProcess) {
  // This style starts the test program anew for the child instead of continuing from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The name is claimed first, so the accessor's own registration is the one that collides. Both
  // happen in the child, leaving the parent's registry untouched.
  EXPECT_DEATH(
      {
        (void)default_registry().register_counter(
            std::make_shared<Counter>("hnsw_insert_total", "taken"));
        insert_counter().inc();
      },
      "\\[LUMORA\\] fatal: .*hnsw_insert_total.*already registered");
}

TEST(Once, ConcurrentFirstUse) {
  constexpr int kThreads = 8;
  std::vector<Counter*> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      ready.fetch_add(1);
      // Spin until all eight threads have arrived, so that their first calls overlap as closely as
      // possible.
      while (ready.load() < kThreads) {
      }
      // Each thread writes only its own preallocated element, so the vector needs no lock.
      seen[i] = &insert_counter();
      for (int k = 0; k < 1000; ++k) seen[i]->inc();
    });
  }
  for (auto& t : ts) t.join();
  for (Counter* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(default_registry().names(), (std::vector<std::string>{"hnsw_insert_total"}));
  EXPECT_EQ(insert_counter().get(), kThreads * 1000.0);
}

}  // namespace
}  // namespace lumora::metrics
