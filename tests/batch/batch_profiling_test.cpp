// The profiling records of the parallel build. Each test runs the one-time
// environment read first and then sets the switch itself, so that the tests
// do not depend on the environment or on one another; the records are read
// as differences of two snapshots of the process-wide profiler.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "batch_support.h"
#include "profiling/profiler.h"

namespace lumora::batch_test {
namespace {

constexpr std::uint64_t kDim = 16;

constexpr std::array<const char*, 6> kPhases = {
    "hnsw.phase1.quantize_parallel", "hnsw.phase2.map_insert",      "hnsw.phase3.connect_total",
    "hnsw.phase3.search_layer",      "hnsw.phase3.neighbor_select", "hnsw.phase3.add_connections"};

// The operations whose statistics changed between two snapshots.
OpMap delta(const OpMap& before, const OpMap& after) {
  OpMap d;
  for (const auto& [name, s] : after) {
    OpStats b;
    if (auto it = before.find(name); it != before.end()) b = it->second;
    if (s.count == b.count) continue;
    d[name] =
        OpStats{s.count - b.count, s.total_ns - b.total_ns,    s.self_ns - b.self_ns, s.min_ns,
                s.max_ns,          s.item_count - b.item_count};
  }
  return d;
}

class BatchProfiling : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)is_profiling_enabled();  // the one-time read happens before the switch is set
    set_profiling_enabled(true);
  }
  void TearDown() override { set_profiling_enabled(false); }
  static OpMap now() { return snapshot_operations(profiler()); }
};

TEST_F(BatchProfiling, BuildRecordsSixPhasesWithItsRows) {
  auto index = hnsw_index_new(kDim, config_with(1));
  const std::vector<float> data = clustered(300, kDim, 1);
  set_profiling_enabled(false);
  ASSERT_EQ(batch(*index, data, 200), 200u);
  set_profiling_enabled(true);

  const OpMap before = now();
  ASSERT_EQ(batch(*index, data, 100, 200, 200), 100u);
  const OpMap d = delta(before, now());
  ASSERT_EQ(d.size(), kPhases.size());
  for (const char* name : kPhases) {
    auto it = d.find(name);
    ASSERT_NE(it, d.end()) << name;
    EXPECT_EQ(it->second.count, 1u) << name;
    EXPECT_EQ(it->second.item_count, 100u) << name;
    EXPECT_EQ(it->second.self_ns, it->second.total_ns) << name;
  }
  EXPECT_GT(d.at("hnsw.phase3.connect_total").total_ns, 0u);
  EXPECT_GT(d.at("hnsw.phase3.search_layer").total_ns, 0u);
  EXPECT_GT(d.at("hnsw.phase3.neighbor_select").total_ns, 0u);
  EXPECT_GT(d.at("hnsw.phase3.add_connections").total_ns, 0u);
}

TEST_F(BatchProfiling, SeededRowsAreNotCountedAsBuilt) {
  auto index = hnsw_index_new(kDim, config_with(1));
  const std::vector<float> data = clustered(210, kDim, 2);

  // Ten rows on an empty index are all seeded: no parallel build runs.
  OpMap before = now();
  ASSERT_EQ(batch(*index, data, 10), 10u);
  EXPECT_TRUE(delta(before, now()).empty());

  // 200 rows on a fresh index: 64 seeded, 136 built.
  auto fresh = hnsw_index_new(kDim, config_with(1));
  before = now();
  ASSERT_EQ(batch(*fresh, data, 200), 200u);
  const OpMap d = delta(before, now());
  ASSERT_EQ(d.size(), kPhases.size());
  for (const char* name : kPhases) EXPECT_EQ(d.at(name).item_count, 136u) << name;
}

TEST_F(BatchProfiling, NothingIsRecordedWhileProfilingIsOff) {
  auto index = hnsw_index_new(kDim, config_with(1));
  const std::vector<float> data = clustered(200, kDim, 3);
  set_profiling_enabled(false);
  const OpMap before = now();
  ASSERT_EQ(batch(*index, data, 200), 200u);
  EXPECT_TRUE(delta(before, now()).empty());
}

TEST_F(BatchProfiling, SwitchReadOncePerBuild) {
  // The switch flips continually while builds run; each build reads it once,
  // so it records all six phases or none of them.
  auto index = hnsw_index_new(kDim, config_with(1));
  const std::vector<float> data = clustered(64 + 40 * 30, kDim, 4);
  ASSERT_EQ(batch(*index, data, 64), 64u);
  const OpMap before = now();
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    bool on = false;
    while (!stop.load()) {
      set_profiling_enabled(on);
      on = !on;
      std::this_thread::yield();
    }
  });
  for (std::size_t b = 0; b < 40; ++b) {
    ASSERT_EQ(batch(*index, data, 30, 1000 + b * 30, 64 + b * 30), 30u);
  }
  stop.store(true);
  flipper.join();
  const OpMap d = delta(before, now());
  if (d.empty()) GTEST_SKIP() << "no build saw the switch on";
  ASSERT_EQ(d.size(), kPhases.size());
  const std::uint64_t builds = d.at(kPhases[0]).count;
  for (const char* name : kPhases) {
    EXPECT_EQ(d.at(name).count, builds) << name;
    EXPECT_EQ(d.at(name).item_count, builds * 30) << name;
  }
}

}  // namespace
}  // namespace lumora::batch_test
