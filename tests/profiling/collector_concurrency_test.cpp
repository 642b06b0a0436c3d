// The collector and spans under several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "profiling/profiler.h"
#include "profiling/span.h"

#include "thread_key.h"
#include "test_env.h"

namespace lumora {
namespace {

using test_support::is_thread_key;

// Checks that the collector's figures stay exact when several threads record at once, and that
// thread keys and span stacks belong to one thread each. The sampling test uses its own profiler
// from profiler_new, while the span test goes through the process-wide switch and profiler().
// Workers hand their keys back through slots of a pre-sized vector, and the main thread reads them
// only after join, so no lock is needed.
TEST(CollectorThreads, ThreadKeysAreUniqueAndNeverReused) {
  std::vector<std::string> keys(16);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&keys, i] { keys[i] = current_thread_key(); });
    for (auto& t : ts) t.join();
  }
  // Threads started after the first ones have exited get new numbers.
  for (int i = 8; i < 16; ++i) {
    std::thread t([&keys, i] { keys[i] = current_thread_key(); });
    t.join();
  }
  std::set<std::string> distinct(keys.begin(), keys.end());
  distinct.insert(current_thread_key());
  EXPECT_EQ(distinct.size(), 17u);
  for (const auto& k : distinct) {
    EXPECT_TRUE(is_thread_key(k)) << k;
  }
}

TEST(CollectorThreads, ConcurrentSamplesAddUpAndSnapshotsSeeWholeSamples) {
  auto p = profiler_new();
  constexpr int kThreads = 8;
  constexpr int kSamples = 4000;
  std::atomic<bool> done{false};
  std::atomic<int> snapshots{0};
  std::thread watcher([&] {
    while (!done.load()) {
      for (const auto& [name, s] : snapshot_operations(*p)) {
        // Every sample has self == total and one item: a snapshot taken in
        // the middle of a sample would break these.
        ASSERT_EQ(s.self_ns, s.total_ns);
        ASSERT_EQ(s.item_count, s.count);
      }
      (void)snapshot_threads(*p);
      snapshots.fetch_add(1);
    }
  });
  std::vector<std::string> keys(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      keys[i] = current_thread_key();
      // Thread i records only the total i + 1, so its own minimum and maximum must both equal i +
      // 1; a sample filed under the wrong thread would show up there.
      const auto t = static_cast<std::uint64_t>(i + 1);
      for (int k = 0; k < kSamples; ++k) record_operation_for(*p, "op", t, t, 1, true);
    });
  }
  for (auto& t : ts) t.join();
  // The watcher loops until it sees this flag, so it has to be set before the watcher is joined.
  done.store(true);
  watcher.join();
  EXPECT_GT(snapshots.load(), 0);

  const OpStats s = snapshot_operations(*p).at("op");
  EXPECT_EQ(s.count, std::uint64_t{kThreads} * kSamples);
  // The totals 1 to 8 add up to 8 * 9 / 2 = 36, so 4000 rounds give 144000 ns.
  EXPECT_EQ(s.total_ns, std::uint64_t{kSamples} * (kThreads * (kThreads + 1) / 2));
  EXPECT_EQ(s.min_ns, 1u);
  EXPECT_EQ(s.max_ns, std::uint64_t{kThreads});
  const ThreadMap threads = snapshot_threads(*p);
  ASSERT_EQ(threads.size(), std::size_t{kThreads});
  for (int i = 0; i < kThreads; ++i) {
    const OpStats& mine = threads.at(keys[i]).at("op");
    EXPECT_EQ(mine.count, std::uint64_t{kSamples});
    EXPECT_EQ(mine.min_ns, std::uint64_t(i + 1));
    EXPECT_EQ(mine.max_ns, std::uint64_t(i + 1));
  }
}

TEST(CollectorThreads, SpanStacksArePerThread) {
  // Cleared before the query below, so that a first read of the environment finds the switch
  // unset; the explicit enable comes after it.
  test::unset_env("LUMORA_PROFILING");
  (void)is_profiling_enabled();
  set_profiling_enabled(true);
  ProfileSpan mine = begin_span("threads.outer");
  std::thread other([] {
    EXPECT_EQ(span_stack_depth(), 0u);
    for (int i = 0; i < 100; ++i) {
      ProfileSpan a = begin_span("threads.other");
      end_span(std::move(a), 1);
    }
    EXPECT_EQ(span_stack_depth(), 0u);
  });
  other.join();
  // Nothing the other thread ended was charged to this thread's frame.
  ASSERT_EQ(span_stack_depth(), 1u);
  EXPECT_EQ(span_stack_top()->child_ns, 0u);
  end_span(std::move(mine), 0);
  // profiler() is shared by the process, so the exact count of 100 holds only while nothing else
  // records under this name.
  const OpMap ops = snapshot_operations(profiler());
  EXPECT_EQ(ops.at("threads.other").count, 100u);
  EXPECT_EQ(ops.at("threads.outer").self_ns, ops.at("threads.outer").total_ns);
}

}  // namespace
}  // namespace lumora
