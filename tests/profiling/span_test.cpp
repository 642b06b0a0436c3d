// Timing spans: frame matching and child-time charging.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "profiling/profiler.h"
#include "profiling/span.h"
#include "test_env.h"

namespace lumora {
namespace {

// Each test opens spans with begin_span, ends them with end_span and compares the statistics
// recorded under each name with the frames left on the span stack. A span that finds its own frame
// on top charges its total time to the frame below, and that time is later taken from the parent's
// self time. The remaining tests end spans out of order, toggle profiling midway or build a span
// by hand, so that no frame matches. Nothing here resets the statistics, so checks for exact
// counts rely on every test using span names of its own.
class Spans : public testing::Test {
 protected:
  void SetUp() override {
    // Whatever the environment says, run the one-time read and then switch
    // profiling on for the test.
    test::unset_env("LUMORA_PROFILING");
    test::unset_env("LUMORA_PROFILING_PER_THREAD");
    (void)is_profiling_enabled();
    // This has to follow the query above, so that the one-time read of the environment cannot undo
    // the switch later.
    set_profiling_enabled(true);
    base_depth_ = span_stack_depth();
  }
  // Some tests switch profiling off midway, and a failing ASSERT returns from the test at once;
  // this restores the switch on that path too.
  void TearDown() override { set_profiling_enabled(true); }

  static OpStats op(const std::string& name) {
    const OpMap ops = snapshot_operations(profiler());
    auto it = ops.find(name);
    // A name that was never recorded yields zeroed statistics, which the checks for a count of 0
    // rely on.
    return it == ops.end() ? OpStats{} : it->second;
  }

  // At least 200 us by the steady clock (a sleep shorter than the system's
  // timer tick may return at once, as on Windows).
  static void pause() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Depth on entry to the test. Checks compare against it instead of 0, so frames left by a failed
  // test do not disturb them.
  std::size_t base_depth_ = 0;
};

TEST_F(Spans, NestedSpanChargesItsParent) {
  ProfileSpan a = begin_span("nest.a");
  pause();
  ProfileSpan b = begin_span("nest.b");
  pause();
  end_span(std::move(b), 3);
  pause();
  end_span(std::move(a), 1);

  const OpStats sa = op("nest.a");
  const OpStats sb = op("nest.b");
  ASSERT_EQ(sa.count, 1u);
  ASSERT_EQ(sb.count, 1u);
  EXPECT_EQ(sb.self_ns, sb.total_ns);
  EXPECT_GE(sb.total_ns, 200000u);
  // Strictly greater, because a also pauses before b begins and after it ends.
  EXPECT_GT(sa.total_ns, sb.total_ns);
  // Exact equality is possible because the parent is charged the very number recorded as the
  // child's total, not a second clock reading.
  EXPECT_EQ(sa.self_ns, sa.total_ns - sb.total_ns);
  EXPECT_EQ(sb.item_count, 3u);
  EXPECT_EQ(sa.item_count, 1u);
  EXPECT_EQ(span_stack_depth(), base_depth_);
}

TEST_F(Spans, TwoChildrenInARow) {
  ProfileSpan a = begin_span("seq.a");
  ProfileSpan b = begin_span("seq.b");
  pause();
  end_span(std::move(b), 0);
  ProfileSpan c = begin_span("seq.c");
  pause();
  end_span(std::move(c), 0);
  end_span(std::move(a), 0);
  const OpStats sa = op("seq.a");
  const OpStats sb = op("seq.b");
  const OpStats sc = op("seq.c");
  // Charges add up: with children of 200 us and 210 us, a total of 415 us leaves 5 us of self
  // time.
  EXPECT_EQ(sa.self_ns, sa.total_ns - sb.total_ns - sc.total_ns);
  EXPECT_EQ(sa.item_count, 0u);
  EXPECT_EQ(span_stack_depth(), base_depth_);
}

TEST_F(Spans, CrossedEndsDiscardFramesAndChargeNothing) {
  ProfileSpan outer = begin_span("cross.outer");
  ProfileSpan a = begin_span("cross.a");
  ProfileSpan b = begin_span("cross.b");
  pause();
  end_span(std::move(a), 0);  // pops b's frame: different name
  end_span(std::move(b), 0);  // pops a's frame: different name
  // Neither span found its own frame, so no child time was subtracted from it and none was passed
  // on.
  EXPECT_EQ(op("cross.a").self_ns, op("cross.a").total_ns);
  EXPECT_EQ(op("cross.b").self_ns, op("cross.b").total_ns);
  // The outer frame is back on top and was not charged.
  ASSERT_EQ(span_stack_depth(), base_depth_ + 1);
  EXPECT_EQ(span_stack_top()->name, "cross.outer");
  EXPECT_EQ(span_stack_top()->child_ns, 0u);
  end_span(std::move(outer), 0);
  EXPECT_EQ(op("cross.outer").self_ns, op("cross.outer").total_ns);
  EXPECT_EQ(span_stack_depth(), base_depth_);
}

TEST_F(Spans, EndedWhileOffRecordsNothingAndKeepsItsFrame) {
  ProfileSpan a = begin_span("off.a");
  set_profiling_enabled(false);
  end_span(std::move(a), 5);
  EXPECT_EQ(op("off.a").count, 0u);
  // The end recorded nothing and also left the frame pushed by begin_span in place.
  ASSERT_EQ(span_stack_depth(), base_depth_ + 1);
  EXPECT_EQ(span_stack_top()->name, "off.a");

  // The stale frame is charged by a span that ends right above it...
  set_profiling_enabled(true);
  ProfileSpan b = begin_span("off.b");
  pause();
  end_span(std::move(b), 0);
  ASSERT_EQ(span_stack_depth(), base_depth_ + 1);
  // Ending off.b popped its own frame by name and charged the one now on top, although off.a has
  // already ended.
  EXPECT_EQ(span_stack_top()->child_ns, op("off.b").total_ns);
  // ...and discarded by the next span that finds it on top with another name.
  end_span(ProfileSpan{"off.f", MonoClock::now()}, 0);
  EXPECT_EQ(span_stack_depth(), base_depth_);
  EXPECT_EQ(op("off.f").count, 1u);
  EXPECT_EQ(op("off.f").self_ns, op("off.f").total_ns);
}

TEST_F(Spans, BegunWhileOffPopsTheEnclosingFrame) {
  ProfileSpan outer = begin_span("late.outer");
  set_profiling_enabled(false);
  // Begun while off, this span gets a name and a start time but pushes no frame, so late.outer
  // stays on top.
  ProfileSpan inner = begin_span("late.inner");
  set_profiling_enabled(true);
  pause();
  end_span(std::move(inner), 2);
  const OpStats si = op("late.inner");
  EXPECT_EQ(si.count, 1u);
  EXPECT_EQ(si.self_ns, si.total_ns);
  EXPECT_GE(si.total_ns, 200000u);
  EXPECT_EQ(si.item_count, 2u);
  // The enclosing frame was popped and discarded.
  EXPECT_EQ(span_stack_depth(), base_depth_);
  // Its frame is already gone, so the time spent in late.inner is not subtracted and self equals
  // total.
  end_span(std::move(outer), 0);
  EXPECT_EQ(op("late.outer").self_ns, op("late.outer").total_ns);
}

TEST_F(Spans, EmptyStackRecordsTotalAsSelf) {
  ASSERT_EQ(span_stack_depth(), 0u);
  // The span is built by hand, so no frame is pushed. Setting the start 3 ms back guarantees at
  // least 3,000,000 ns without sleeping.
  end_span(ProfileSpan{"empty.a", MonoClock::now() - std::chrono::milliseconds(3)}, 4);
  const OpStats s = op("empty.a");
  EXPECT_EQ(s.self_ns, s.total_ns);
  EXPECT_GE(s.total_ns, 3000000u);
  EXPECT_EQ(s.item_count, 4u);
}

TEST_F(Spans, SameNameNestedToldApartByPosition) {
  ProfileSpan outer = begin_span("same");
  pause();
  ProfileSpan inner = begin_span("same");
  pause();
  end_span(std::move(inner), 0);
  // Taken before the outer span ends, so it holds the inner one alone; subtracting it from the
  // later snapshot isolates the outer span's share.
  const OpStats first = op("same");
  ASSERT_EQ(first.count, 1u);
  EXPECT_EQ(first.self_ns, first.total_ns);
  end_span(std::move(outer), 0);
  const OpStats both = op("same");
  ASSERT_EQ(both.count, 2u);
  const std::uint64_t outer_total = both.total_ns - first.total_ns;
  const std::uint64_t outer_self = both.self_ns - first.self_ns;
  EXPECT_GT(outer_total, first.total_ns);
  EXPECT_EQ(outer_self, outer_total - first.total_ns);
  EXPECT_EQ(span_stack_depth(), base_depth_);
}

TEST_F(Spans, ChildTimeSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  ProfileSpan a = begin_span("sat.a");
  // Leaves room for 5 ns only. Adding a child of 200,000 ns would wrap round to 199,994, so the
  // sum has to stop at the maximum.
  set_span_stack_top_child_ns(kMax - 5);
  ProfileSpan b = begin_span("sat.b");
  pause();
  end_span(std::move(b), 0);
  ASSERT_EQ(span_stack_depth(), base_depth_ + 1);
  EXPECT_EQ(span_stack_top()->child_ns, kMax);
  end_span(std::move(a), 0);
  // More child time than total: self time 0.
  EXPECT_EQ(op("sat.a").self_ns, 0u);
  // Shows that the self time of 0 comes from clamping, not from an empty record.
  EXPECT_GT(op("sat.a").total_ns, 0u);
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add(2, 3), 5u);
}

TEST_F(Spans, OffSpansTouchNothing) {
  set_profiling_enabled(false);
  ProfileSpan a = begin_span("quiet");
  EXPECT_EQ(span_stack_depth(), base_depth_);
  EXPECT_EQ(a.name, "quiet");
  EXPECT_LE(a.start, MonoClock::now());
  end_span(std::move(a), 1);
  set_profiling_enabled(true);
  EXPECT_EQ(op("quiet").count, 0u);
}

TEST(SpanClock, ElapsedNanoseconds) {
  const auto t0 = MonoClock::now();
  EXPECT_EQ(elapsed_ns(t0, t0 + std::chrono::seconds(2) + std::chrono::nanoseconds(7)),
            2000000007u);
  // An end before the start gives 0 rather than a huge unsigned number.
  EXPECT_EQ(elapsed_ns(t0 + std::chrono::seconds(1), t0), 0u);
}

}  // namespace
}  // namespace lumora
