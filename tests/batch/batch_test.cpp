// Batch insertion: the size check, the seeding split, the single raise of the
// entry point, duplicate identifiers, and the recall of the graph it builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>

#include "batch_support.h"

namespace lumora::batch_test {
namespace {

constexpr std::uint64_t kDim = 8;

// ---------------------------------------------------------------------------
// Arguments

TEST(InsertBatchArguments, EmptyBatchSucceedsWithoutLookingAtTheFloats) {
  auto index = hnsw_index_new(kDim, config_with(1));
  const double total = insert_total();
  Result<std::uint64_t> r = insert_batch(*index, {}, 0, nullptr, 12345, kDim);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(node_count(*index), 0u);
  EXPECT_EQ(index->next_dense_number.load(), 0u);
  EXPECT_EQ(insert_total(), total);
}

struct SizeCase {
  const char* name;
  std::uint64_t count;
  std::uint64_t dim;
  std::uint64_t nfloats;
  const char* text;
};

class InsertBatchSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(InsertBatchSize, MismatchIsRejectedBeforeAnythingChanges) {
  const SizeCase& c = GetParam();
  auto index = hnsw_index_new(c.dim, config_with(1));
  const std::vector<float> floats(std::min<std::uint64_t>(c.nfloats, 64), 0.5f);
  const std::vector<u128> ids = iota_ids(std::min<std::uint64_t>(c.count, 64));
  const double total = insert_total();
  const std::uint64_t singles = single_insertions();
  Result<std::uint64_t> r = insert_batch(*index, ids, c.count, floats.data(), c.nfloats, c.dim);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), c.text);
  EXPECT_EQ(node_count(*index), 0u);
  EXPECT_EQ(index->next_dense_number.load(), 0u);
  EXPECT_EQ(insert_total(), total);
  EXPECT_EQ(single_insertions(), singles);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InsertBatchSize,
    ::testing::Values(
        SizeCase{"one_short", 3, 4, 11, "Vector data size mismatch: expected 12 floats, got 11"},
        SizeCase{"one_over", 3, 4, 13, "Vector data size mismatch: expected 12 floats, got 13"},
        // 2^61 rows of 8 floats: the product is 2^64, which wraps to 0.
        SizeCase{"product_wraps_to_zero", std::uint64_t{1} << 61, 8, 0,
                 "Vector data size mismatch: expected 18446744073709551616 floats, got 0"},
        // (2^64 - 1) x 3 wraps to 2^64 - 3.
        SizeCase{"product_wraps_to_given", ~std::uint64_t{0}, 3, ~std::uint64_t{0} - 2,
                 "Vector data size mismatch: expected 55340232221128654845 floats, got "
                 "18446744073709551613"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InsertBatchArguments, RowsOfAnotherLengthThanTheIndexAreRejected) {
  // The exports check this before they call in; the index must not store
  // rows it cannot hold when a caller does not.
  auto index = hnsw_index_new(kDim, config_with(1));
  const std::vector<float> floats(4 * 4, 1.0f);
  const std::vector<u128> ids = iota_ids(4);
  Result<std::uint64_t> r = insert_batch(*index, ids, 4, floats.data(), floats.size(), 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Vector dimension mismatch: expected 8, got 4");
  EXPECT_EQ(node_count(*index), 0u);
}

// ---------------------------------------------------------------------------
// Seeding

struct SeedCase {
  const char* name;
  std::uint64_t m0;
  std::uint64_t existing;  // nodes inserted one batch before
  std::uint64_t rows;
  std::uint64_t seeded;  // rows that go through the single insertion
};

class InsertBatchSeeding : public ::testing::TestWithParam<SeedCase> {};

TEST_P(InsertBatchSeeding, SmallIndexIsSeededThroughSingleInsertion) {
  const SeedCase& c = GetParam();
  HnswConfig cfg = config_with(1);
  cfg.m0 = c.m0;
  auto index = hnsw_index_new(kDim, cfg);
  const std::vector<float> data = clustered(c.existing + c.rows, kDim, 7);
  if (c.existing > 0) {
    ASSERT_EQ(batch(*index, data, c.existing), c.existing);
    ASSERT_EQ(node_count(*index), c.existing);
  }
  const double total = insert_total();
  const std::uint64_t singles = single_insertions();
  EXPECT_EQ(batch(*index, data, c.rows, c.existing, c.existing), c.rows);
  EXPECT_EQ(single_insertions() - singles, c.seeded);
  EXPECT_EQ(insert_total() - total, double(c.rows));
  EXPECT_EQ(node_count(*index), c.existing + c.rows);
  expect_sound_graph(*index, /*linked=*/c.existing + c.seeded > 0);
  // Seeded rows take the first dense numbers of the call, in row order.
  for (std::uint64_t i = 0; i < c.seeded; ++i) {
    EXPECT_EQ(index->node_map.find(c.existing + i)->dense_number, c.existing + i);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InsertBatchSeeding,
                         ::testing::Values(SeedCase{"empty_index_small_batch", 32, 0, 10, 10},
                                           SeedCase{"empty_index_200_rows", 32, 0, 200, 64},
                                           SeedCase{"sixty_nodes_ten_rows", 32, 60, 10, 4},
                                           SeedCase{"at_threshold", 32, 64, 10, 0},
                                           SeedCase{"above_threshold", 32, 100, 40, 0},
                                           // threshold 200: at most 128 rows are seeded by one call
                                           SeedCase{"seeding_cap", 100, 0, 300, 128},
                                           SeedCase{"seeding_cap_second_call", 100, 128, 100, 72}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Entry point and top level

struct RaiseCase {
  const char* name;
  std::uint64_t top_before;
  bool raised;
};

class ParallelBuildRaise : public ::testing::TestWithParam<RaiseCase> {};

TEST_P(ParallelBuildRaise, EntryPointIsTheLastOfTheHighestRows) {
  const RaiseCase& c = GetParam();
  HnswConfig cfg = config_with(1);
  cfg.level_factor = 0.0f;  // every drawn level is 0
  auto index = hnsw_index_new(kDim, cfg);
  const std::vector<float> data = clustered(120, kDim, 11);
  ASSERT_EQ(batch(*index, data, 64), 64u);
  // One more node raises the top level to top_before.
  const std::vector<u128> tall_id{1000};
  const std::vector<std::uint64_t> tall_level{c.top_before};
  parallel_build_with_levels(*index, tall_id, 1, &data[64 * kDim], kDim, kDim, tall_level);
  ASSERT_EQ(index->max_level, c.top_before);
  ASSERT_EQ(index->entry_point, std::optional<u128>(1000));

  // Rows 5 and 9 are the highest, at level 3.
  const std::vector<std::uint64_t> levels{0, 1, 2, 0, 1, 3, 2, 0, 1, 3, 2, 0};
  const std::vector<u128> ids = iota_ids(levels.size(), 2000);
  EXPECT_EQ(parallel_build_with_levels(*index, ids, levels.size(), &data[65 * kDim],
                                       levels.size() * kDim, kDim, levels),
            levels.size());
  EXPECT_EQ(index->max_level, 3u);
  EXPECT_EQ(index->entry_point, std::optional<u128>(c.raised ? 2009 : 1000));
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const HnswNode* n = index->node_map.find(ids[i]);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->level, levels[i]);
    EXPECT_GT(n->layer(0).degree(), 0u) << "row " << i;
  }
  expect_sound_graph(*index, true);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelBuildRaise,
                         ::testing::Values(RaiseCase{"top_level_below", 2, true},
                                           RaiseCase{"top_level_equal", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The entry point follows the batch chunk by chunk: a node above the seeded
// graph's top level becomes the entry point once its chunk is linked, so the
// next chunks' nodes find it on its upper layers, and no list of a layer
// names a node that is not on that layer.
TEST(ParallelBuildRaise, EachChunkRaisesTheEntryPointForTheNextOnes) {
  HnswConfig cfg = config_with(1);
  cfg.level_factor = 0.0f;
  auto index = hnsw_index_new(kDim, cfg);
  const std::vector<float> data = clustered(64 + 96, kDim, 12);
  ASSERT_EQ(batch(*index, data, 64), 64u);
  ASSERT_EQ(index->max_level, 0u);
  std::vector<std::uint64_t> levels(96, 0);
  for (std::size_t i = 32; i < 96; i += 4) levels[i] = 2;
  levels[3] = 4;   // chunk 0
  levels[70] = 6;  // chunk 2
  const std::vector<u128> ids = iota_ids(96, 3000);
  parallel_build_with_levels(*index, ids, 96, &data[64 * kDim], 96 * kDim, kDim, levels);
  EXPECT_EQ(index->entry_point, std::optional<u128>(3070));
  EXPECT_EQ(index->max_level, 6u);
  const HnswNode* tall = index->node_map.find(3003);
  std::size_t into_tall = 0;
  for (std::uint64_t d = 0; d < index->node_table.length(); ++d) {
    const HnswNode* n = index->node_table.get(d);
    for (std::uint64_t l = 1; l <= n->level; ++l) {
      for (const std::uint32_t x : n->layer(l).snapshot().links) {
        EXPECT_GE(index->node_table.get(x)->level, l) << "node " << d << " layer " << l;
        if (l == 2 && x == tall->dense_number) ++into_tall;
      }
    }
  }
  // Chunks 1 and 2 descend from the level-4 node and link to it on layer 2.
  EXPECT_GT(into_tall, 0u);
  expect_sound_graph(*index, true);
}

// After a batch every row has a layer-0 in-link and is reached by a walk of
// layer 0 from the entry point, and each row's nearest neighbour (the first
// of its links) links back to it, but for a few; the counted in-links never
// exceed the real ones.
TEST(BatchFindability, EveryRowHasAWayInAndIsReachable) {
  constexpr std::size_t kN = 8000, kD = 64;
  auto index = hnsw_index_new(kD, config_with(0));
  const std::vector<float> data = clustered(kN, kD, 21, 40);
  ASSERT_EQ(batch(*index, data, kN), kN);
  const std::uint64_t len = index->node_table.length();
  std::vector<std::uint32_t> in(len, 0);
  for (std::uint64_t d = 0; d < len; ++d) {
    for (const std::uint32_t x : index->node_table.get(d)->layer(0).snapshot().links) {
      if (x != d) ++in[x];
    }
  }
  std::vector<bool> seen(len, false);
  const HnswNode* e = index->node_map.find(*index->entry_point);
  std::vector<std::uint32_t> stack{e->dense_number};
  seen[e->dense_number] = true;
  while (!stack.empty()) {
    const std::uint32_t x = stack.back();
    stack.pop_back();
    for (const std::uint32_t y : index->node_table.get(x)->layer(0).snapshot().links) {
      if (!seen[y]) {
        seen[y] = true;
        stack.push_back(y);
      }
    }
  }
  std::size_t without = 0, unreached = 0, no_near_back = 0;
  for (std::uint64_t d = 0; d < len; ++d) {
    const HnswNode* n = index->node_table.get(d);
    if (n != e && in[d] == 0) ++without;
    if (!seen[d]) ++unreached;
    EXPECT_LE(n->layer0_in_links.load(), in[d]) << "node " << d;
    const LinkSnapshot own = n->layer(0).snapshot();
    if (!own.links.empty()) {
      const LinkSnapshot theirs = index->node_table.get(own.links[0])->layer(0).snapshot();
      if (std::find(theirs.links.begin(), theirs.links.end(), d) == theirs.links.end()) {
        ++no_near_back;
      }
    }
  }
  EXPECT_EQ(without, 0u);
  EXPECT_EQ(unreached, 0u);
  // Without the batch's check nearly two in a hundred rows here; a forced
  // back link may still take the place of another row's, and two rounds
  // leave a few.
  EXPECT_LE(no_near_back, kN / 200);
}

TEST(ParallelBuildRaise, BuildIntoAnEmptyIndexSetsTheEntryPoint) {
  auto index = hnsw_index_new(kDim, config_with(1));
  const std::vector<float> data = clustered(6, kDim, 3);
  const std::vector<std::uint64_t> levels{1, 0, 1, 0, 0, 0};
  const std::vector<u128> ids = iota_ids(6, 50);
  parallel_build_with_levels(*index, ids, 6, data.data(), data.size(), kDim, levels);
  EXPECT_EQ(index->entry_point, std::optional<u128>(52));
  EXPECT_EQ(index->max_level, 1u);
  EXPECT_EQ(node_count(*index), 6u);
}

// ---------------------------------------------------------------------------
// Duplicate identifiers

// A batch that stores the entry point's identifier again: its node under
// that identifier becomes the entry point's node, but it has no links until
// it is linked itself, so the chunks whose snapshot names the identifier are
// linked from the node it replaced. Linked from the new node instead, the
// batch's rows formed an island around it and no older row was found.
TEST(ParallelBuild, BatchThatReStoresTheEntryPointsIdentifierKeepsEveryRowFindable) {
  constexpr std::size_t kN = 3000, kNew = 100, kD = 16;
  auto index = hnsw_index_new(kD, config_with(0));
  const std::vector<float> data = clustered(kN + kNew, kD, 7, 20);
  ASSERT_EQ(batch(*index, data, kN), kN);
  const u128 ep = *index->entry_point;
  std::vector<u128> ids = iota_ids(kNew, 100000);
  ids[0] = ep;
  Result<std::uint64_t> r = insert_batch(*index, ids, kNew, &data[kN * kD], kNew * kD, kD);
  ASSERT_TRUE(r.ok());
  const HnswNode* now = index->node_map.find(ep);
  for (std::uint64_t l = 0; l <= now->level; ++l) {
    EXPECT_GT(now->layer(l).degree(), 0u) << "layer " << l;
  }
  std::size_t missed = 0;
  for (std::size_t i = 0; i < kN + kNew; ++i) {
    const u128 want = i < kN ? u128(i) : ids[i - kN];
    if (i < kN && want == ep) continue;  // stored again: its old vector is gone
    const auto g = graph_search(*index, &data[i * kD], 1, 64);
    missed += g.empty() || g[0].id != want ? 1 : 0;
  }
  EXPECT_LE(missed, (kN + kNew) / 500);
}

TEST(ParallelBuild, DuplicateIdentifiersInOneBatchBothBecomeNodes) {
  auto index = hnsw_index_new(kDim, config_with(1));  // Euclidean: rows stored as given
  const std::vector<float> data = clustered(200, kDim, 5);
  ASSERT_EQ(batch(*index, data, 100), 100u);

  // Rows 2 and 7 of the next batch carry the same new identifier.
  std::vector<u128> ids = iota_ids(10, 500);
  ids[7] = ids[2];
  const double total = insert_total();
  Result<std::uint64_t> r = insert_batch(*index, ids, 10, &data[100 * kDim], 10 * kDim, kDim);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 10u);
  EXPECT_EQ(insert_total() - total, 10.0);
  EXPECT_EQ(node_count(*index), 109u);
  EXPECT_EQ(index->node_table.length(), 110u);

  std::vector<const HnswNode*> twins;
  for (std::uint64_t d = 100; d < 110; ++d) {
    const HnswNode* n = index->node_table.get(d);
    if (n->id == ids[2]) twins.push_back(n);
  }
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_NE(twins[0]->dense_number, twins[1]->dense_number);
  // The node map holds the later row's node.
  const HnswNode* kept = index->node_map.find(ids[2]);
  ASSERT_NE(kept, nullptr);
  const VectorRef& kv = stored_vector(index->vector_slots, *kept);
  EXPECT_EQ(std::memcmp(kv.f32, &data[107 * kDim], kDim * sizeof(float)), 0);
  for (const HnswNode* t : twins) EXPECT_GT(t->layer(0).degree(), 0u);
  expect_sound_graph(*index, true);
}

// ---------------------------------------------------------------------------
// Prepared nodes

TEST(PrepareBatchNode, RegistersButDoesNotPublish) {
  HnswConfig cfg = config_with(0, /*precision=*/1);  // cosine, F16
  auto index = hnsw_index_new(4, cfg);
  const std::vector<float> rows{1, 0, 0, 0, 3, 4, 0, 0};
  const PreparedNode p =
      prepare_batch_node(*index, 1, 77, rows.data(), rows.size(), 4, index->precision);
  EXPECT_EQ(p.first, u128{77});
  ASSERT_NE(p.second, nullptr);
  EXPECT_EQ(p.second->id, u128{77});
  EXPECT_EQ(index->id_table.get(p.second->dense_number), std::optional<u128>(77));
  EXPECT_EQ(index->vector_slots.length(), 1u);
  EXPECT_EQ(index->node_map.find(77), nullptr);
  EXPECT_EQ(index->node_table.get(p.second->dense_number), nullptr);
  EXPECT_EQ(p.second->layer_count(), p.second->level + 1);
  // Row 1 scaled to unit length, in half precision: (0.6, 0.8, 0, 0).
  const VectorRef& v = stored_vector(index->vector_slots, *p.second);
  ASSERT_EQ(v.precision, Precision::F16);
  EXPECT_EQ(f16_to_f32(v.h[0]), f16_to_f32(f32_to_f16(0.6f)));
  EXPECT_EQ(f16_to_f32(v.h[1]), f16_to_f32(f32_to_f16(0.8f)));
  EXPECT_EQ(f16_to_f32(v.h[2]), 0.0f);
}

// ---------------------------------------------------------------------------
// Recall of the built graph

struct RecallCase {
  const char* name;
  std::size_t n;
  std::size_t dim;
  std::uint8_t metric;
  std::uint8_t precision;
  double floor;
};

class BatchRecall : public ::testing::TestWithParam<RecallCase> {};

// recall@10 of graph searches with breadth 100 against brute force.
double recall_of(const HnswIndex& index, const std::vector<float>& data, std::size_t n,
                 std::size_t queries, std::uint8_t metric) {
  constexpr std::size_t kK = 10, kEf = 100;
  const std::size_t dim = index.dimension;
  std::size_t hits = 0;
  for (std::size_t q = 0; q < queries; ++q) {
    const float* qv = &data[(n + q) * dim];
    const std::vector<std::uint64_t> truth = brute_force(metric, data, n, dim, qv, kK);
    const std::set<std::uint64_t> want(truth.begin(), truth.end());
    for (const IdCandidate& r : graph_search(index, qv, kK, kEf)) {
      hits += want.count(static_cast<std::uint64_t>(r.id));
    }
  }
  return double(hits) / double(queries * kK);
}

TEST_P(BatchRecall, BuiltGraphFindsTheTrueNeighbours) {
  const RecallCase& c = GetParam();
  constexpr std::size_t kQueries = 200;
  const HnswConfig cfg = config_with(c.metric, c.precision);
  const std::vector<float> data = clustered(c.n + kQueries, c.dim, 42, 100);

  auto index = hnsw_index_new(c.dim, cfg);
  // Two calls: the first seeds and builds, the second builds on a full index.
  const std::size_t half = c.n / 2;
  ASSERT_EQ(batch(*index, data, half), half);
  ASSERT_EQ(batch(*index, data, c.n - half, half, half), c.n - half);
  ASSERT_EQ(node_count(*index), c.n);
  expect_sound_graph(*index, true);
  const double recall = recall_of(*index, data, c.n, kQueries, c.metric);
  RecordProperty("recall", std::to_string(recall));
  EXPECT_GE(recall, c.floor);

  // The same rows inserted one at a time: the batch graph is about as good.
  auto serial = hnsw_index_new(c.dim, cfg);
  for (std::size_t i = 0; i < c.n; ++i) {
    ASSERT_TRUE(
        insert(*serial, i, std::vector<float>(&data[i * c.dim], &data[(i + 1) * c.dim])).ok());
  }
  const double serial_recall = recall_of(*serial, data, c.n, kQueries, c.metric);
  RecordProperty("serial_recall", std::to_string(serial_recall));
  EXPECT_GE(recall, serial_recall - 0.03);
}

// Self queries at a small breadth: every row of a batch searched for, a
// miss when its own identifier is not the first result. A chunk's search
// runs on a snapshot, blind to the chunk's other nodes, at the capped
// breadth, and about one list in three comes out with fewer than 7 tenths
// of the mean number of links, some to other clusters; once those are
// linked again from the finished graph, about half as many rows are missed
// (about 0.1 % of them here, against 0.2 % before). Builds differ with the workers' timing (from
// 14 to 28 misses in one build under a loaded machine), so eight are
// counted together against the bound of 0.15 %.
TEST(BatchFindability, RowsAreFoundAtASmallBreadth) {
  constexpr std::size_t kN = 20000, kD = 128, kEf = 16, kBuilds = 8;
  const std::vector<float> data = clustered(kN, kD, 43, 100);
  std::size_t missed = 0;
  for (std::size_t b = 0; b < kBuilds; ++b) {
    auto index = hnsw_index_new(kD, config_with(0));
    ASSERT_EQ(batch(*index, data, kN), kN);
    for (std::size_t i = 0; i < kN; ++i) {
      const auto r = graph_search(*index, &data[i * kD], 1, kEf);
      missed += r.empty() || r[0].id != u128(i) ? 1 : 0;
    }
  }
  EXPECT_LE(missed, kBuilds * kN * 3 / 2000);
}

// The relink threshold is seven tenths of the batch's mean list length, and
// never below 4 links.
TEST(BatchRelink, ShortListThresholdFollowsTheMeanLength) {
  struct Case {
    std::uint64_t links, nodes, want;
  };
  for (const Case& c : {Case{0, 0, 4}, Case{0, 100, 4}, Case{571, 100, 4}, Case{572, 100, 4},
                        Case{857, 100, 5}, Case{887, 100, 6}, Case{1142, 100, 7},
                        Case{1143, 100, 8}, Case{1715, 100, 12}, Case{1720, 100, 12},
                        Case{3200, 100, 22}, Case{7, 3, 4},
                        // No overflow for any count the node table can hold.
                        Case{std::uint64_t{32} << 32, std::uint64_t{1} << 32, 22},
                        Case{~std::uint64_t{0}, ~std::uint64_t{0}, 4}}) {
    EXPECT_EQ(short_batch_list(c.links, c.nodes), c.want) << c.links << " / " << c.nodes;
  }
}

// The batch computes the descents of its short nodes before it relinks any
// of them, and relinks them in the order of where the descents end: that is
// only sound while a relink leaves every descent where it was.
TEST(BatchRelink, RelinksDoNotMoveTheDescentsComputedBeforeThem) {
  constexpr std::size_t kN = 3000, kD = 32;
  auto index = hnsw_index_new(kD, config_with(0));
  const std::vector<float> data = clustered(kN, kD, 5, 30);
  ASSERT_EQ(batch(*index, data, kN), kN);
  ASSERT_GE(static_cast<std::uint64_t>(index->max_level), 2u);
  // Every third node but the entry point (which has no descent).
  const HnswNode* entry = index->node_map.find(*index->entry_point);
  std::vector<HnswNode*> nodes;
  for (std::uint64_t d = 0; d < index->node_table.length(); d += 3) {
    if (index->node_table.get(d) != entry) nodes.push_back(index->node_table.get(d));
  }
  std::vector<RelinkStart> before;
  for (HnswNode* n : nodes) before.push_back(relink_start(*index, *n));
  std::set<std::array<std::uint32_t, 3>> keys;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    relink_layer0_from(*index, *nodes[k], before[k], index->config.m);
    keys.insert(before[k].key);
  }
  // The keys tell regions apart.
  EXPECT_GT(keys.size(), 10u);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const RelinkStart after = relink_start(*index, *nodes[k]);
    ASSERT_TRUE(before[k].entry && after.entry);
    EXPECT_EQ(after.entry->id, before[k].entry->id) << "node " << nodes[k]->dense_number;
    EXPECT_EQ(after.entry->distance, before[k].entry->distance);
    EXPECT_EQ(after.key, before[k].key);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchRecall,
                         ::testing::Values(RecallCase{"cosine_10000x128", 10000, 128, 0, 0, 0.90},
                                           RecallCase{"euclidean_4000x100", 4000, 100, 1, 0, 0.90},
                                           RecallCase{"cosine_bf16_3000x37", 3000, 37, 0, 2, 0.90}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumora::batch_test
