// Counters, histograms, timers and the registry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "metrics/metrics.h"

namespace lumora::metrics {
namespace {

// Exercises the metric types on local objects, so the cases do not depend on one another. Values
// go into counters and histograms directly or through a scoped timer, and are read back as totals,
// sums and per-bucket counts. The later cases cover the checks on names, help texts and bounds,
// and the registry, which shares ownership of its metrics and refuses a name already held.
TEST(Counter, AddsDoubles) {
  Counter c("c_total", "help");
  EXPECT_EQ(c.get(), 0.0);
  c.inc();
  c.inc_by(2.5);
  c.inc_by(0.0);
  EXPECT_EQ(c.get(), 3.5);
  // Additions are of doubles, in order: 2^53 + 1 is not representable.
  Counter big("big_total", "help");
  big.inc_by(9007199254740992.0);
  // The exact result lies midway between two doubles and rounds to the even one, so this increment
  // leaves the value unchanged.
  big.inc();
  EXPECT_EQ(big.get(), 9007199254740992.0);
  EXPECT_EQ(c.name(), "c_total");
  EXPECT_EQ(c.help(), "help");
}

TEST(Histogram, BucketsAreUpperBoundInclusive) {
  Histogram h("h_seconds", "help", {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0});
  const double values[] = {0.0, 0.001, 0.0010001, 0.005, 0.03, 0.1, 0.75, 1.0, 5.0,
                           5.0000001, 60.0, std::numeric_limits<double>::infinity()};
  for (double v : values) h.observe(v);
  // Counts are per bucket, not cumulative. 0.0 and 0.001 fall in the first, 0.0010001 and 0.005 in
  // the second, 0.03 under 0.05, 0.1 under its own bound, 0.75 and 1.0 under 1.0, 5.0 under 5.0,
  // and the last three values above every bound.
  const std::vector<std::uint64_t> want = {2, 2, 0, 1, 1, 0, 2, 1, 3};
  EXPECT_EQ(h.bucket_counts(), want);
  EXPECT_EQ(h.count(), 12u);
  EXPECT_TRUE(std::isinf(h.sum()));

  Histogram g("g_seconds", "help", {1.0, 2.0});
  g.observe(0.5);
  g.observe(1.5);
  g.observe(7.0);  // only in the unbounded bucket
  EXPECT_EQ(g.bucket_counts(), (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_EQ(g.sum(), 9.0);
  EXPECT_EQ(g.count(), 3u);
  // NaN is not less than or equal to any bound, so it is counted in the unbounded bucket.
  g.observe(std::nan(""));
  EXPECT_EQ(g.bucket_counts(), (std::vector<std::uint64_t>{1, 1, 2}));
}

// Leaves by early return, by exception or after a sleep; the timer's destructor runs in each case,
// so every call adds one observation.
int timed_function(Histogram& h, int path) {
  auto timer = h.start_timer();
  if (path == 0) return 0;
  if (path == 1) throw std::runtime_error("failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return 2;
}

TEST(Histogram, TimerObservesOnceOnEveryPath) {
  Histogram h("t_seconds", "help", {0.001, 1.0});
  EXPECT_EQ(timed_function(h, 0), 0);
  EXPECT_EQ(h.count(), 1u);
  EXPECT_THROW(timed_function(h, 1), std::runtime_error);
  EXPECT_EQ(h.count(), 2u);
  EXPECT_EQ(timed_function(h, 2), 2);
  EXPECT_EQ(h.count(), 3u);
  EXPECT_GE(h.sum(), 0.002);
  // The 2 ms sleep exceeds the 0.001 bound. The check is a minimum because a slow machine could
  // push the other two calls past that bound as well.
  EXPECT_GE(h.bucket_counts()[1], 1u);

  {
    auto t = h.start_timer();
    t.observe_now();
    EXPECT_EQ(h.count(), 4u);
    t.observe_now();  // already observed
    EXPECT_EQ(h.count(), 4u);
  }
  EXPECT_EQ(h.count(), 4u);  // nor again at the end of the scope

  {
    auto a = h.start_timer();
    // Both timers are destroyed at the closing brace, but only b still has an observation to make,
    // so the count goes from 4 to 5.
    Histogram::Timer b(std::move(a));
  }
  EXPECT_EQ(h.count(), 5u);  // the moved-from timer does not observe
}

TEST(Options, Validation) {
  EXPECT_TRUE(is_valid_metric_name("hnsw_insert_total"));
  EXPECT_TRUE(is_valid_metric_name("_a:b9"));
  EXPECT_FALSE(is_valid_metric_name(""));
  EXPECT_FALSE(is_valid_metric_name("9lives"));
  EXPECT_FALSE(is_valid_metric_name("with space"));
  EXPECT_FALSE(is_valid_metric_name("dash-ed"));

  EXPECT_TRUE(validate_bounds({0.5}).ok());
  EXPECT_FALSE(validate_bounds({}).ok());
  // Bounds must strictly increase; equal neighbours are refused as well as descending ones.
  EXPECT_FALSE(validate_bounds({1.0, 1.0}).ok());
  EXPECT_FALSE(validate_bounds({2.0, 1.0}).ok());
  // The unbounded bucket is implicit, and an infinite bound in the list is refused.
  EXPECT_FALSE(validate_bounds({1.0, std::numeric_limits<double>::infinity()}).ok());
  EXPECT_FALSE(validate_bounds({std::nan("")}).ok());

  EXPECT_TRUE(new_counter({"ok_total", "help"}).ok());
  EXPECT_FALSE(new_counter({"bad name", "help"}).ok());
  EXPECT_FALSE(new_counter({"ok_total", ""}).ok());
  auto h = new_histogram({"h_seconds", "help", {0.1, 1.0}});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)->upper_bounds(), (std::vector<double>{0.1, 1.0}));
  EXPECT_FALSE(new_histogram({"h_seconds", "help", {1.0, 0.1}}).ok());
}

TEST(Registry, HoldsSharedReferencesByName) {
  Registry r;
  auto c = std::make_shared<Counter>("a_total", "help");
  auto h = std::make_shared<Histogram>("b_seconds", "help", std::vector<double>{1.0});
  ASSERT_TRUE(r.register_counter(c).ok());
  ASSERT_TRUE(r.register_histogram(h).ok());
  // One reference is held here and the other by the registry.
  EXPECT_EQ(c.use_count(), 2);

  // Duplicate names fail, whatever the kind.
  EXPECT_FALSE(r.register_counter(std::make_shared<Counter>("a_total", "other")).ok());
  // This name belongs to a histogram: counters and histograms share one set of names.
  EXPECT_FALSE(r.register_counter(std::make_shared<Counter>("b_seconds", "other")).ok());
  // A null metric gives a failed status.
  EXPECT_FALSE(r.register_counter(nullptr).ok());

  // The refused registrations left no names behind.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"a_total", "b_seconds"}));
  auto found = r.find("a_total");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Counter>>(*found));
  // Pointer identity shows that the refused duplicate did not replace the first counter.
  EXPECT_EQ(std::get<std::shared_ptr<Counter>>(*found).get(), c.get());
  EXPECT_FALSE(r.find("missing").has_value());
  EXPECT_EQ(&default_registry(), &default_registry());
}

}  // namespace
}  // namespace lumora::metrics
