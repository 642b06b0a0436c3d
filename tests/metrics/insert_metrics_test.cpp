// The three insertion metrics in the default registry.
#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "metrics/insert_metrics.h"

namespace lumora::metrics {
namespace {

// Checks the insertion metrics along two routes: the accessor functions, which hand out
// references, and lookup by name in the default registry. The helper joins them by turning a
// registry entry into a raw pointer, null when the name is missing or holds another kind of
// metric, so one pointer comparison covers presence, type and identity. The metrics are shared by
// the whole process, so the accumulation test compares with readings taken beforehand instead of
// assuming zero.
template <class M>
M* registered(const std::string& name) {
  auto found = default_registry().find(name);
  if (!found || !std::holds_alternative<std::shared_ptr<M>>(*found)) return nullptr;
  // The pointer outlives the local copy because the registry keeps its own shared reference.
  return std::get<std::shared_ptr<M>>(*found).get();
}

TEST(InsertMetrics, NamesHelpAndBounds) {
  Histogram& h = insert_latency_histogram();
  EXPECT_EQ(h.name(), "hnsw_insert_duration_seconds");
  EXPECT_EQ(h.help(), "Insert latency in seconds");
  EXPECT_EQ(h.upper_bounds(),
            (std::vector<double>{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0}));
  // Eight finite bounds plus the unbounded bucket make nine counts.
  EXPECT_EQ(h.bucket_counts().size(), 9u);
  EXPECT_EQ(insert_counter().name(), "hnsw_insert_total");
  EXPECT_EQ(insert_counter().help(), "Total number of vector insertions");
  EXPECT_EQ(error_counter().name(), "hnsw_errors_total");
  EXPECT_EQ(error_counter().help(), "Total number of errors encountered");
}

TEST(InsertMetrics, RegistryHoldsTheSameMetrics) {
  // The metrics register on first use: take them before looking them up (the
  // two arguments of one comparison are evaluated in either order).
  Histogram* const latency = &insert_latency_histogram();
  Counter* const inserts = &insert_counter();
  Counter* const errors = &error_counter();
  EXPECT_EQ(registered<Histogram>("hnsw_insert_duration_seconds"), latency);
  EXPECT_EQ(registered<Counter>("hnsw_insert_total"), inserts);
  EXPECT_EQ(registered<Counter>("hnsw_errors_total"), errors);
  EXPECT_EQ(&insert_counter(), inserts);
}

TEST(InsertMetrics, UpdatesAccumulate) {
  const double inserts = insert_counter().get();
  const double errors = error_counter().get();
  const std::uint64_t observed = insert_latency_histogram().count();
  {
    // The timer records when this inner block ends; without the block the count would be read
    // before the observation.
    auto timer = insert_latency_histogram().start_timer();
    insert_counter().inc();
    error_counter().inc();
  }
  insert_counter().inc_by(static_cast<double>(std::uint64_t{40}));
  EXPECT_EQ(insert_counter().get(), inserts + 41.0);
  EXPECT_EQ(error_counter().get(), errors + 1.0);
  EXPECT_EQ(insert_latency_histogram().count(), observed + 1);
  // An observation above 5 seconds lands only in the unbounded bucket.
  const auto before = insert_latency_histogram().bucket_counts();
  insert_latency_histogram().observe(6.0);
  auto after = insert_latency_histogram().bucket_counts();
  EXPECT_EQ(after.back(), before.back() + 1);
  // With the last count put back, whole-vector equality proves that no finite bucket moved.
  after.back() = before.back();
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace lumora::metrics
