// The parallel build asks the profiling switch through the one-time
// environment read. Each case runs in a fresh process (see CMakeLists.txt):
// LUMORA_TEST_EXPECT_RECORDS says whether the build should record its phases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "batch_support.h"
#include "profiling/profiler.h"

namespace lumora::batch_test {
namespace {

TEST(BatchProfilingEnvironment, FirstBuildRunsTheOneTimeRead) {
  const char* expect = std::getenv("LUMORA_TEST_EXPECT_RECORDS");
  ASSERT_NE(expect, nullptr);
  const bool want = std::string(expect) == "yes";
  // When the test sets the switch before anything has read it, that setting
  // holds; otherwise the build's own first read takes the environment's
  // verdict.
  if (const char* first = std::getenv("LUMORA_TEST_SET_FIRST")) {
    set_profiling_enabled(std::string(first) == "on");
  }

  auto index = hnsw_index_new(8, config_with(1));
  const std::vector<float> data = clustered(164, 8, 9);
  ASSERT_EQ(batch(*index, data, 64), 64u);  // seeded only: no build, no read
  ASSERT_FALSE(profiler_exists());
  ASSERT_EQ(batch(*index, data, 100, 64, 64), 100u);

  if (!want) {
    EXPECT_FALSE(is_profiling_enabled());
    EXPECT_FALSE(profiler_exists());
    return;
  }
  ASSERT_TRUE(profiler_exists());
  const OpMap ops = snapshot_operations(profiler());
  for (const char* name :
       {"hnsw.phase1.quantize_parallel", "hnsw.phase2.map_insert", "hnsw.phase3.connect_total",
        "hnsw.phase3.search_layer", "hnsw.phase3.neighbor_select", "hnsw.phase3.add_connections"}) {
    auto it = ops.find(name);
    ASSERT_NE(it, ops.end()) << name;
    EXPECT_EQ(it->second.count, 1u);
    EXPECT_EQ(it->second.item_count, 100u);
  }
  EXPECT_EQ(ops.size(), 6u);
}

}  // namespace
}  // namespace lumora::batch_test
