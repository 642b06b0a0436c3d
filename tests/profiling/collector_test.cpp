// The collector: samples, aggregates, snapshots and thread keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "profiling/profiler.h"

#include "thread_key.h"

namespace lumora {
namespace {

using test_support::is_thread_key;

// Pins down how samples are folded into OpStats and how they are filed by name and by thread. Most
// tests record into a fresh profiler from profiler_new and read it back through a snapshot, so
// their counts do not depend on other tests; two call apply_sample on a bare OpStats to reach the
// arithmetic directly. Minimum and maximum come from the total time, not the self time.
TEST(Collector, MinMaxFollowTotals) {
  auto p = profiler_new();
  record_operation_for(*p, "op", 100, 100, 1, false);
  record_operation_for(*p, "op", 300, 250, 2, false);
  const OpStats s = snapshot_operations(*p).at("op");
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.total_ns, 400u);
  EXPECT_EQ(s.self_ns, 350u);
  EXPECT_EQ(s.min_ns, 100u);
  EXPECT_EQ(s.max_ns, 300u);
  EXPECT_EQ(s.item_count, 3u);

  // A self time below the minimum does not move it.
  record_operation_for(*p, "op", 200, 1, 0, false);
  const OpStats t = snapshot_operations(*p).at("op");
  EXPECT_EQ(t.min_ns, 100u);
  EXPECT_EQ(t.max_ns, 300u);
  EXPECT_EQ(t.item_count, 3u);
}

// A minimum of 0 doubles as the unset mark. After 50 and then 0 the minimum is 0, so the sample of
// 70 is taken as if it were the first and the earlier 50 is lost; the count still includes all
// three.
TEST(Collector, ZeroMinimumMeansUnset) {
  OpStats s;
  apply_sample(s, 50, 50, 0);
  apply_sample(s, 0, 0, 0);
  EXPECT_EQ(s.min_ns, 0u);
  // The next sample sets the minimum to its own total, larger or not.
  apply_sample(s, 70, 70, 0);
  EXPECT_EQ(s.min_ns, 70u);
  EXPECT_EQ(s.max_ns, 70u);
  EXPECT_EQ(s.count, 3u);
}

TEST(Collector, SumsWrapAround) {
  // Twice 2^63 + 5 is 2^64 + 10, which leaves 10 in 64 bits. Minimum and maximum are compared
  // rather than summed, so they keep the full value.
  const std::uint64_t big = (std::uint64_t{1} << 63) + 5;
  OpStats s;
  apply_sample(s, big, big, big);
  apply_sample(s, big, big, big);
  EXPECT_EQ(s.total_ns, 10u);
  EXPECT_EQ(s.self_ns, 10u);
  EXPECT_EQ(s.item_count, 10u);
  EXPECT_EQ(s.min_ns, big);
  EXPECT_EQ(s.max_ns, big);
}

TEST(Collector, NamesAreComparedByteForByte) {
  auto p = profiler_new();
  record_operation_for(*p, "Op", 1, 1, 0, false);
  record_operation_for(*p, "op", 2, 2, 0, false);
  record_operation_for(*p, "", 3, 3, 0, false);
  // The explicit length 4 keeps the zero byte and the x after it; read as a C string, this name
  // would end early and merge with "op".
  record_operation_for(*p, std::string_view("op\0x", 4), 4, 4, 0, false);
  const OpMap ops = snapshot_operations(*p);
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops.at("Op").total_ns, 1u);
  EXPECT_EQ(ops.at("op").total_ns, 2u);
  EXPECT_EQ(ops.at("").total_ns, 3u);
  EXPECT_EQ(ops.at(std::string("op\0x", 4)).total_ns, 4u);
}

TEST(Collector, PerThreadMapOnlyWhenAsked) {
  auto p = profiler_new();
  record_operation_for(*p, "op", 10, 10, 1, false);
  EXPECT_TRUE(snapshot_threads(*p).empty());
  // The last argument adds the sample to the calling thread's map as well as the overall one, so
  // "op" ends with 1 sample there and 2 overall.
  record_operation_for(*p, "op", 20, 20, 1, true);
  record_operation_for(*p, "other", 5, 5, 0, true);
  const ThreadMap threads = snapshot_threads(*p);
  ASSERT_EQ(threads.size(), 1u);
  const OpMap& mine = threads.at(current_thread_key());
  EXPECT_EQ(mine.at("op").count, 1u);
  EXPECT_EQ(mine.at("op").total_ns, 20u);
  EXPECT_EQ(mine.at("other").count, 1u);
  EXPECT_EQ(snapshot_operations(*p).at("op").count, 2u);
}

TEST(Collector, SnapshotsAreCopies) {
  auto p = profiler_new();
  record_operation_for(*p, "op", 10, 10, 1, true);
  const OpMap ops = snapshot_operations(*p);
  const ThreadMap threads = snapshot_threads(*p);
  record_operation_for(*p, "op", 10, 10, 1, true);
  EXPECT_EQ(ops.at("op").count, 1u);
  EXPECT_EQ(threads.begin()->second.at("op").count, 1u);
  EXPECT_EQ(snapshot_operations(*p).at("op").count, 2u);
}

TEST(Collector, ThreadKeyFormat) {
  const std::string& key = current_thread_key();
  ASSERT_TRUE(is_thread_key(key)) << key;
  // The same address on a second call shows that the key is kept for the thread, not built anew.
  EXPECT_EQ(&current_thread_key(), &key);
  EXPECT_EQ(current_thread_key(), key);
}

TEST(Collector, GlobalProfilerIsBuiltOnceAndStarted) {
  const auto before = ProfileClock::now();
  Profiler& a = profiler();
  Profiler& b = profiler();
  EXPECT_EQ(&a, &b);
  EXPECT_TRUE(profiler_exists());
  // An earlier test may already have built the global profiler, so its start has only an upper
  // bound here; the fresh one must also start no earlier than before.
  EXPECT_LE(a.start(), ProfileClock::now());
  auto fresh = profiler_new();
  EXPECT_GE(fresh->start(), before);
  EXPECT_TRUE(snapshot_operations(*fresh).empty());
  EXPECT_TRUE(snapshot_threads(*fresh).empty());
}

}  // namespace
}  // namespace lumora
