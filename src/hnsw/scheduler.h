// The maintenance scheduler that every index carries: the sending end of a
// channel of maintenance tasks (whose receiving end is dropped when the
// scheduler is built, so every submission is refused) and, for a capacity
// above 512, an empty partition table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/channel.h"
#include "platform/result.h"
#include "platform/types.h"

namespace lumora {

enum class MaintenanceKind : std::uint8_t {
  NewNode = 0,
  OverfullLayer0 = 1,
  Periodic = 2,
  HighDimension = 3,
};

struct MaintenanceTask {
  MaintenanceKind kind = MaintenanceKind::NewNode;
  // Payload by kind: NewNode {0.8, 0.88}; OverfullLayer0 {degree};
  // Periodic {10, 8, 16}; HighDimension {dimension}.
  float new_node_payload[2] = {0.0f, 0.0f};
  std::uint64_t degree = 0;
  std::uint64_t periodic_payload[3] = {0, 0, 0};
  std::uint64_t dimension = 0;
  u128 node_id = 0;
  std::uint64_t level = 0;
  std::uint64_t priority = 0;
};

MaintenanceTask new_node_task(u128 id, std::uint64_t level);
MaintenanceTask overfull_layer0_task(u128 id, std::uint64_t degree);
MaintenanceTask periodic_task(u128 id);
MaintenanceTask high_dimension_task(u128 id, std::uint64_t dimension);

struct PartitionTable {
  std::vector<std::vector<float>> centroids;  // reserved, never filled
  std::vector<std::vector<u128>> lists;       // partition_count empty lists
  std::uint64_t partition_count = 0;
};

PartitionTable partition_table_new(std::uint64_t capacity, std::uint64_t partition_count);

struct MaintenanceScheduler {
  platform::Sender<MaintenanceTask> sender;
  std::shared_ptr<std::atomic<bool>> enabled;
  std::shared_ptr<std::atomic<std::uint64_t>> pending;
  std::shared_ptr<PartitionTable> partitions;  // present when capacity > 512
};

MaintenanceScheduler scheduler_new(std::uint64_t workers, std::uint64_t capacity);

// The caller holds the scheduler's write lock.
Status scheduler_submit(MaintenanceScheduler& scheduler, MaintenanceTask task);

}  // namespace lumora
