/*
 * Builds maintenance tasks and the scheduler they are submitted to. Each task builder starts from
 * a zeroed task and fills in the payload of its own kind, so the other payloads stay zero.
 * scheduler_new creates the shared flag and counter that scheduler_submit dereferences, so a
 * scheduler must come from it before a task is submitted.
 */
#include <algorithm>
#include <string>

#include "hnsw/scheduler.h"

namespace lumora {

MaintenanceTask new_node_task(u128 id, std::uint64_t level) {
  MaintenanceTask t;
  t.kind = MaintenanceKind::NewNode;
  t.new_node_payload[0] = 0.8f;
  t.new_node_payload[1] = 0.88f;
  t.node_id = id;
  t.level = level;
  t.priority = 800;
  return t;
}

MaintenanceTask overfull_layer0_task(u128 id, std::uint64_t degree) {
  MaintenanceTask t;
  t.kind = MaintenanceKind::OverfullLayer0;
  t.degree = degree;
  t.node_id = id;
  // Integer division: a degree of 64 gives 15625, and one above 1000000 gives 0. Degree 0 is
  // handled apart to avoid dividing by zero.
  t.priority = degree == 0 ? 0 : 1000000 / degree;
  return t;
}

MaintenanceTask periodic_task(u128 id) {
  MaintenanceTask t;
  t.kind = MaintenanceKind::Periodic;
  t.periodic_payload[0] = 10;
  t.periodic_payload[1] = 8;
  t.periodic_payload[2] = 16;
  t.node_id = id;
  t.priority = 1000;
  return t;
}

MaintenanceTask high_dimension_task(u128 id, std::uint64_t dimension) {
  MaintenanceTask t;
  t.kind = MaintenanceKind::HighDimension;
  t.dimension = dimension;
  t.node_id = id;
  t.priority = 500;
  return t;
}

PartitionTable partition_table_new(std::uint64_t /*capacity*/, std::uint64_t partition_count) {
  PartitionTable t;
  t.centroids.reserve(static_cast<std::size_t>(partition_count));
  t.lists.resize(static_cast<std::size_t>(partition_count));
  t.partition_count = partition_count;
  return t;
}

MaintenanceScheduler scheduler_new(std::uint64_t /*workers*/, std::uint64_t capacity) {
  MaintenanceScheduler s;
  auto [sender, receiver] = platform::make_channel<MaintenanceTask>();
  s.sender = std::move(sender);
  s.pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.enabled = std::make_shared<std::atomic<bool>>(true);
  if (capacity > 512) {
    // One partition per 100 of capacity, held within 10 to 100: 513 gives 5, raised to 10; 5000
    // gives 50; 20000 gives 200, cut to 100.
    const std::uint64_t count = std::clamp<std::uint64_t>(capacity / 100, 10, 100);
    s.partitions = std::make_shared<PartitionTable>(partition_table_new(capacity, count));
  }
  // The receiving end goes out of scope here: the channel is closed from now on.
  return s;
}

Status scheduler_submit(MaintenanceScheduler& scheduler, MaintenanceTask task) {
  if (!scheduler.enabled->load(std::memory_order_relaxed)) {
    return make_error("Scheduler is disabled");
  }
  if (auto err = scheduler.sender.send(std::move(task))) {
    return make_error("Failed to send task: " + *err);
  }
  // Counted only after a successful send, so a refused task leaves the count unchanged.
  scheduler.pending->fetch_add(1, std::memory_order_relaxed);
  return Status::Ok();
}

}  // namespace lumora
