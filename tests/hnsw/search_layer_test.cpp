// The layer search of insertion against a brute-force search, and its edge
// cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "graph_fixture.h"
#include "hnsw/index.h"

namespace lumora {
namespace {

using testing_support::Graph;

struct Expect {
  u128 id;
  float distance;
};

// Brute force over every node of the graph: distances by the independent
// stored-vector distance, ascending, larger id first on ties.
std::vector<Expect> brute_force(const std::vector<std::pair<u128, std::vector<float>>>& pts,
                                const std::vector<float>& query, std::size_t k) {
  std::vector<Expect> all;
  QuantizedVector q = quantize(F32Array(query), Precision::F32);
  for (const auto& [id, v] : pts) {
    all.push_back({id, quantized_euclidean_distance(q, quantize(F32Array(v), Precision::F32))});
  }
  std::sort(all.begin(), all.end(), [](const Expect& a, const Expect& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.id > b.id;
  });
  all.resize(std::min(k, all.size()));
  return all;
}

class SearchLayerGraph : public ::testing::Test {
 protected:
  // 40 random points in 3 dimensions; a ring on layer 0 (each node to its
  // next two) plus every fifth node linked to all.
  void SetUp() override {
    std::mt19937 rng(17);
    for (int i = 0; i < 40; ++i) {
      std::vector<float> v = testing_support::random_vector(rng, 3);
      pts.emplace_back(1000 + i, v);
      nodes.push_back(g.add(1000 + i, v));
    }
    for (int i = 0; i < 40; ++i) {
      std::vector<std::uint32_t> to{nodes[(i + 1) % 40]->dense_number,
                                    nodes[(i + 2) % 40]->dense_number};
      if (i % 5 == 0) {
        to.clear();
        for (int j = 0; j < 40; ++j) {
          if (j != i) to.push_back(nodes[j]->dense_number);
        }
      }
      g.link(nodes[i], 0, to);
    }
  }

  std::vector<IdCandidate> run(const std::vector<float>& query, std::vector<IdCandidate> entries,
                               std::uint64_t ef, std::uint64_t layer = 0) {
    q = quantize(F32Array(query), Precision::F32);
    return search_layer(*g.index, g.index->vector_slots, make_vector_ref(q), entries, ef, layer);
  }
  IdCandidate entry(int i, const std::vector<float>& query) {
    QuantizedVector qq = quantize(F32Array(query), Precision::F32);
    return IdCandidate(nodes[i]->id, metric_distance(*g.index, make_vector_ref(qq), g.vec(nodes[i])));
  }

  Graph g{3};
  std::vector<std::pair<u128, std::vector<float>>> pts;
  std::vector<HnswNode*> nodes;
  QuantizedVector q;
};

TEST_F(SearchLayerGraph, WideSearchEqualsBruteForce) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 30; ++trial) {
    std::vector<float> query = testing_support::random_vector(rng, 3);
    for (std::uint64_t ef : {1u, 5u, 10u, 40u, 64u}) {
      // Entering at a hub reaches every node in one expansion, so the result
      // is exactly the ef nearest.
      auto got = run(query, {entry(0, query)}, ef);
      auto want = brute_force(pts, query, ef);
      ASSERT_EQ(got.size(), want.size()) << ef;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "trial " << trial << " ef " << ef << " rank " << i;
        EXPECT_EQ(got[i].distance, want[i].distance);
      }
    }
    // From a ring node with ef = all nodes, every node is reached.
    auto got = run(query, {entry(3, query)}, 40);
    auto want = brute_force(pts, query, 40);
    ASSERT_EQ(got.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(got[i].id, want[i].id);
  }
}

TEST_F(SearchLayerGraph, EmptyEntriesAndZeroBreadth) {
  std::vector<float> query{1, 1, 1};
  EXPECT_TRUE(run(query, {}, 10).empty());
  EXPECT_TRUE(run(query, {entry(0, query), entry(3, query)}, 0).empty());
}

TEST_F(SearchLayerGraph, NodesBelowTheLayerContributeNothing) {
  std::vector<float> query{1, 1, 1};
  auto got = run(query, {entry(0, query)}, 10, 1);  // every node has level 0
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, nodes[0]->id);
}

TEST(SearchLayer, GreedyWithBreadthOneWalksToTheNearest) {
  Graph g(1);
  std::vector<HnswNode*> n;
  for (int i = 0; i < 6; ++i) n.push_back(g.add(i, {static_cast<float>(i)}));
  for (int i = 0; i < 6; ++i) {
    std::vector<std::uint32_t> to;
    if (i > 0) to.push_back(n[i - 1]->dense_number);
    if (i < 5) to.push_back(n[i + 1]->dense_number);
    g.link(n[i], 0, to);
  }
  QuantizedVector q = quantize(F32Array({4.2f}), Precision::F32);
  auto got = search_layer(*g.index, g.index->vector_slots, make_vector_ref(q),
                          std::vector<IdCandidate>{IdCandidate(0, 4.2f)}, 1, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 4u);
  // The entry itself when no neighbour is nearer.
  QuantizedVector q0 = quantize(F32Array({-1.0f}), Precision::F32);
  got = search_layer(*g.index, g.index->vector_slots, make_vector_ref(q0),
                     std::vector<IdCandidate>{IdCandidate(0, 1.0f)}, 1, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 0u);
}

TEST(SearchLayer, EntriesBeyondBreadthAreCutButStillExpanded) {
  Graph g(1);
  HnswNode* a = g.add(1, {10.0f});
  g.add(2, {-10.0f});
  HnswNode* near = g.add(3, {0.5f});
  // Both entries are at 10; with ef 1 entry 1 (the smaller id) is cut from
  // the results at once, yet it is still expanded and leads to `near`.
  g.link(a, 0, {near->dense_number});
  QuantizedVector q = quantize(F32Array({0.0f}), Precision::F32);
  std::vector<IdCandidate> entries{IdCandidate(1, 10.0f), IdCandidate(2, 10.0f)};
  auto got = search_layer(*g.index, g.index->vector_slots, make_vector_ref(q), entries, 1, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 3u);
  EXPECT_EQ(got[0].distance, 0.5f);
}

TEST(SearchLayer, UnknownEntryIsKeptButNeitherMarkedNorExpanded) {
  Graph g(1);
  HnswNode* a = g.add(1, {2.0f});
  HnswNode* b = g.add(2, {3.0f});
  g.link(a, 0, {b->dense_number});
  QuantizedVector q = quantize(F32Array({0.0f}), Precision::F32);
  std::vector<IdCandidate> entries{IdCandidate(99, 0.25f), IdCandidate(1, 2.0f)};
  auto got = search_layer(*g.index, g.index->vector_slots, make_vector_ref(q), entries, 3, 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 99u);
  EXPECT_EQ(got[0].distance, 0.25f);
  EXPECT_EQ(got[1].id, 1u);
  EXPECT_EQ(got[2].id, 2u);
}

TEST(SearchLayer, MissingTableEntriesAreSkipped) {
  Graph g(1);
  HnswNode* a = g.add(1, {1.0f});
  HnswNode* b = g.add(2, {2.0f});
  // Dense 20 is beyond the table, dense 7 an empty slot below its length.
  node_table_set(*g.index, 8, b);
  g.link(a, 0, {20, 7, b->dense_number});
  QuantizedVector q = quantize(F32Array({0.0f}), Precision::F32);
  auto got = search_layer(*g.index, g.index->vector_slots, make_vector_ref(q),
                          std::vector<IdCandidate>{IdCandidate(1, 1.0f)}, 10, 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].id, 2u);
}

TEST(SearchLayer, TiesComeOutLargerIdFirstAndFullHeapRefusesEqualDistance) {
  Graph g(1);
  HnswNode* hub = g.add(50, {0.0f});
  std::vector<std::uint32_t> to;
  for (u128 id : {7, 3, 9, 5}) to.push_back(g.add(id, {1.0f})->dense_number);  // all at 1.0
  g.link(hub, 0, to);
  QuantizedVector q = quantize(F32Array({0.0f}), Precision::F32);
  auto got = search_layer(*g.index, g.index->vector_slots, make_vector_ref(q),
                          std::vector<IdCandidate>{IdCandidate(50, 0.0f)}, 10, 0);
  ASSERT_EQ(got.size(), 5u);
  const u128 order[] = {50, 9, 7, 5, 3};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].id, order[i]);
  // ef 2: the hub and the first neighbour in list order (7); the later ones
  // at the same distance are not taken.
  got = search_layer(*g.index, g.index->vector_slots, make_vector_ref(q),
                     std::vector<IdCandidate>{IdCandidate(50, 0.0f)}, 2, 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].id, 7u);
}

TEST(SearchLayer, NaNDistanceTakenOnlyWhileThereIsRoom) {
  Graph g(1);
  HnswNode* hub = g.add(1, {0.0f});
  HnswNode* bad = g.add(2, {std::numeric_limits<float>::quiet_NaN()});
  HnswNode* ok = g.add(3, {2.0f});
  g.link(hub, 0, {bad->dense_number, ok->dense_number});
  QuantizedVector q = quantize(F32Array({0.0f}), Precision::F32);
  auto got = search_layer(*g.index, g.index->vector_slots, make_vector_ref(q),
                          std::vector<IdCandidate>{IdCandidate(1, 0.0f)}, 3, 0);
  ASSERT_EQ(got.size(), 3u);
  bool has_nan = false;
  for (auto& c : got) has_nan |= std::isnan(c.distance);
  EXPECT_TRUE(has_nan);
  got = search_layer(*g.index, g.index->vector_slots, make_vector_ref(q),
                     std::vector<IdCandidate>{IdCandidate(1, 0.0f)}, 1, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 1u);
}

// A candidate is expanded as the node it was measured at. After 7 is stored
// again, the older node keeps its links, and x can be reached only through
// them: following the node registered under 7 instead would lose x.
TEST(SearchLayer, CandidatesExpandAsTheNodeTheyWereMeasuredAt) {
  Graph g(1);
  HnswNode* entry = g.add(1, {5.0f});
  HnswNode* old7 = g.add(7, {4.0f});
  HnswNode* x = g.add(100, {0.0f});
  HnswNode* y = g.add(200, {1.0f});
  g.link(entry, 0, {old7->dense_number});
  g.link(old7, 0, {x->dense_number});
  HnswNode* new7 = g.add(7, {9.0f});  // replaces the map entry of 7
  g.link(new7, 0, {y->dense_number});
  QuantizedVector q = quantize(F32Array({0.0f}), Precision::F32);
  auto got = search_layer(*g.index, g.index->vector_slots, make_vector_ref(q),
                          std::vector<IdCandidate>{IdCandidate(1, 5.0f)}, 10, 0);
  // 7 is measured at the old node (4.0) and expanded as that node: x, not y.
  std::vector<u128> ids;
  for (auto& c : got) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<u128>{100, 7, 1}));
  EXPECT_EQ(got[1].distance, 4.0f);
  // An entry given without its node is looked up in the node map.
  auto from_new = search_layer(*g.index, g.index->vector_slots, make_vector_ref(q),
                               std::vector<IdCandidate>{IdCandidate(7, 9.0f)}, 10, 0);
  std::vector<u128> ids2;
  for (auto& c : from_new) ids2.push_back(c.id);
  EXPECT_EQ(ids2, (std::vector<u128>{200, 7}));
}

TEST(SearchLayer, LargeDenseNumbersGrowTheVisitedSet) {
  std::thread([] {
    Graph g(1);
    HnswNode* a = g.add(1, {1.0f});
    HnswNode* far = g.index->nodes.create(0);
    // A node stored at dense number 20000 by hand.
    QuantizedVector v = quantize(F32Array({2.0f}), Precision::F32);
    const std::uint32_t slot = g.index->vector_slots.append(v);
    far->id = 2;
    far->vector_slot = slot;
    far->dense_number = 20000;
    g.index->node_map.insert(2, far);
    node_table_set(*g.index, 20000, far);
    g.link(a, 0, {20000});
    EXPECT_FALSE(scratch_buffers_exist());
    QuantizedVector q = quantize(F32Array({0.0f}), Precision::F32);
    auto got = search_layer(*g.index, g.index->vector_slots, make_vector_ref(q),
                            std::vector<IdCandidate>{IdCandidate(1, 1.0f)}, 4, 0);
    EXPECT_TRUE(scratch_buffers_exist());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].id, 2u);
    ScratchBorrow s;
    EXPECT_EQ(s->visited_bits, (20000u / 64 + 1) * 64);
  }).join();
}

}  // namespace
}  // namespace lumora
