// The maintenance scheduler: partition table sizes, submission texts and the
// task records.
#include <gtest/gtest.h>

#include "hnsw/index.h"

namespace lumora {
namespace {

TEST(Scheduler, PartitionTableExistsAboveCapacity512WithClampedCount) {
  // The expected counts follow capacity / 100 in whole numbers, held between 10 and 100: 513 gives
  // 5 and is raised to 10, 1099 gives 10, 1100 gives 11, and 50000 gives 500 and is cut to 100.
  // The pairs 512/513 and 1099/1100 sit on either side of a step.
  const struct {
    std::uint64_t capacity;
    std::uint64_t partitions;  // 0 = no table
  } cases[] = {{100, 0}, {512, 0}, {513, 10}, {1099, 10}, {1100, 11}, {5000, 50},
               {10099, 100}, {50000, 100}};
  for (const auto& c : cases) {
    MaintenanceScheduler s = scheduler_new(4, c.capacity);
    if (c.partitions == 0) {
      EXPECT_EQ(s.partitions, nullptr) << c.capacity;
      continue;
    }
    // This must be an assertion that ends the test, since the lines below dereference the pointer.
    ASSERT_NE(s.partitions, nullptr) << c.capacity;
    EXPECT_EQ(s.partitions->partition_count, c.partitions) << c.capacity;
    EXPECT_EQ(s.partitions->lists.size(), c.partitions);
    EXPECT_TRUE(s.partitions->centroids.empty());
    // Room for the centroids is reserved but none are stored yet; the check is >= because a vector
    // may reserve more than asked.
    EXPECT_GE(s.partitions->centroids.capacity(), c.partitions);
  }
}

TEST(Scheduler, EverySubmissionIsRefusedByTheClosedChannel) {
  MaintenanceScheduler s = scheduler_new(4, 100);
  for (int i = 0; i < 3; ++i) {
    Status st = scheduler_submit(s, new_node_task(7, 1));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Failed to send task: sending on a closed channel");
  }
  // Three refused sends leave no trace in the pending count, and a refusal does not switch the
  // scheduler off.
  EXPECT_EQ(s.pending->load(), 0u);
  EXPECT_TRUE(s.enabled->load());

  // The channel is still closed here, so the different error text shows that the enabled flag is
  // tested before the send.
  s.enabled->store(false);
  Status st = scheduler_submit(s, new_node_task(7, 1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Scheduler is disabled");
}

TEST(Scheduler, AnOpenChannelAcceptsAndCountsPending) {
  MaintenanceScheduler s = scheduler_new(4, 100);
  auto [tx, rx] = platform::make_channel<MaintenanceTask>();
  // Replacing the sender with one whose receiver the test holds lets the submission succeed and
  // the task be read back.
  s.sender = tx;
  EXPECT_TRUE(scheduler_submit(s, periodic_task(3)).ok());
  EXPECT_EQ(s.pending->load(), 1u);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, MaintenanceKind::Periodic);
}

TEST(Scheduler, TaskRecordsCarryTheirPayloadsAndPriorities) {
  const MaintenanceTask n = new_node_task(11, 3);
  EXPECT_EQ(n.kind, MaintenanceKind::NewNode);
  EXPECT_EQ(n.new_node_payload[0], 0.8f);
  EXPECT_EQ(n.new_node_payload[1], 0.88f);
  EXPECT_EQ(n.level, 3u);
  EXPECT_EQ(n.priority, 800u);
  EXPECT_EQ(n.node_id, 11u);

  // Priority is 1000000 / degree with the fraction dropped, so it falls as the degree grows: 33
  // gives 30303, and 1000001 is the first degree to reach 0.
  const struct {
    std::uint64_t degree, priority;
  } overfull[] = {{33, 30303}, {1000, 1000}, {1000000, 1}, {1000001, 0}};
  for (const auto& c : overfull) {
    const MaintenanceTask t = overfull_layer0_task(11, c.degree);
    EXPECT_EQ(t.kind, MaintenanceKind::OverfullLayer0);
    EXPECT_EQ(t.degree, c.degree);
    EXPECT_EQ(t.priority, c.priority) << c.degree;
    EXPECT_EQ(t.level, 0u);
  }

  const MaintenanceTask p = periodic_task(11);
  EXPECT_EQ(p.periodic_payload[0], 10u);
  EXPECT_EQ(p.periodic_payload[1], 8u);
  EXPECT_EQ(p.periodic_payload[2], 16u);
  // This equals the priority of an overfull task of degree 1000; the 500 below matches degree
  // 2000.
  EXPECT_EQ(p.priority, 1000u);

  const MaintenanceTask h = high_dimension_task(11, 513);
  EXPECT_EQ(h.dimension, 513u);
  EXPECT_EQ(h.priority, 500u);
}

}  // namespace
}  // namespace lumora
