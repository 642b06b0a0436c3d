// Batch insertion: seeding a small index through the single insertion, and
// the parallel build (node preparation and connection on the process-wide
// work-stealing pool, publication in row order on the caller's thread).
//
// insert_batch itself is declared in hnsw/api.h; this header exposes the
// pieces of the parallel build to the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "hnsw/index.h"

namespace lumora {

// Below this many nodes (2 x m0) a batch seeds the index one row at a time.
inline std::uint64_t batch_seeding_threshold(const HnswConfig& config) noexcept {
  return 2 * config.m0;
}
// Most rows one batch seeds.
inline constexpr std::uint64_t kBatchSeedingCap = 128;
// Nodes linked between two entry-point snapshots.
inline constexpr std::uint64_t kBatchChunkSize = 32;

// Nanoseconds spent in the three timed steps of one node's connection; all
// zero when the build's timing flag is off.
struct ConnectTimings {
  std::uint64_t search_ns = 0;  // search_layer, the greedy descent included
  std::uint64_t select_ns = 0;  // select_neighbors
  std::uint64_t link_ns = 0;    // add_connection over the selection
};

// One prepared row: its identifier and its registered (not yet published) node.
using PreparedNode = std::pair<u128, HnswNode*>;

// Builds the node of row i: draws its level from the calling thread's level
// generator, converts a copy of the row to `precision` (normalised first under
// the cosine metric with normalize on), takes its dense number, writes the id
// table and appends its vector slot. The row must lie within the nfloats
// floats.
PreparedNode prepare_batch_node(HnswIndex& index, std::uint64_t i, u128 id, const float* floats,
                                std::uint64_t nfloats, std::uint64_t dim, Precision precision);

// Links a published node from the chunk's snapshot (and entry node, as
// connect_node takes it). With the timing flag off this is connect_node;
// with it on, the same steps with their times summed.
ConnectTimings connect_batch_node(HnswIndex& index, bool timing, const EntryPointSnapshot& snapshot,
                                  u128 id, HnswNode& node, const HnswNode* entry_node = nullptr);

// Prepares, publishes and connects every row (count rows of dim floats; the
// caller has checked nfloats = count x dim), raises the entry point once and
// adds the rows to the insertion counter. Returns count.
std::uint64_t parallel_build(HnswIndex& index, std::span<const u128> ids, std::uint64_t count,
                             const float* floats, std::uint64_t nfloats, std::uint64_t dim);

// parallel_build with the level of each row given instead of drawn (one
// level per row, each at most 16). For tests that need a known level layout.
std::uint64_t parallel_build_with_levels(HnswIndex& index, std::span<const u128> ids,
                                         std::uint64_t count, const float* floats,
                                         std::uint64_t nfloats, std::uint64_t dim,
                                         std::span<const std::uint64_t> levels);

// The row whose node becomes the entry-point candidate: the highest level,
// the last in row order among equal levels. The list must not be empty.
std::size_t entry_point_candidate(std::span<HnswNode* const> prepared) noexcept;

}  // namespace lumora
