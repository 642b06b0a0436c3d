// The single-insertion paths: breadth, errors and metrics, entry point,
// duplicates, layer-0 repair, maintenance submissions and the quantizer
// trigger.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "hnsw/index.h"
#include "metrics/insert_metrics.h"

namespace lumora {
namespace {

using testing_support::config_with;
using testing_support::random_vector;

struct MetricsSnapshot {
  double inserts, errors;
  std::uint64_t timed;
  static MetricsSnapshot now() {
    return {metrics::insert_counter().get(), metrics::error_counter().get(),
            metrics::insert_latency_histogram().count()};
  }
};

// Opens the scheduler's channel so that submitted tasks can be read back.
platform::Receiver<MaintenanceTask> capture_tasks(HnswIndex& idx) {
  auto [tx, rx] = platform::make_channel<MaintenanceTask>();
  idx.scheduler.sender = tx;
  return std::move(rx);
}

std::vector<MaintenanceTask> drain(platform::Receiver<MaintenanceTask>& rx) {
  std::vector<MaintenanceTask> out;
  while (auto t = rx.try_recv()) out.push_back(*t);
  return out;
}

TEST(InsertionBreadth, GrowsWithTheSquareRootOfTheNodeCount) {
  HnswConfig c;
  const struct {
    std::uint64_t n, plain, capped;
  } cases[] = {{0, 16, 16}, {1, 16, 16},  {2, 16, 16},   {3, 17, 17},   {23, 47, 47},
               {24, 48, 48}, {50, 70, 48}, {99, 99, 48}, {100, 100, 48}, {1000000, 100, 48}};
  for (const auto& k : cases) {
    EXPECT_EQ(insertion_breadth(c, k.n, false), k.plain) << k.n;
    EXPECT_EQ(insertion_breadth(c, k.n, true), k.capped) << k.n;
  }
  c.m = 64;
  EXPECT_EQ(insertion_breadth(c, 3, true), 64u);
  EXPECT_EQ(insertion_breadth(c, 100000, true), 64u);
  c.m = 16;
  c.ef_construction = 1u << 30;
  EXPECT_EQ(insertion_breadth(c, std::uint64_t{1} << 40, false), 10485760u);  // 10 * 2^20
}

TEST(Insert, WrongLengthFailsAndTouchesOnlyTheMetrics) {
  auto idx = hnsw_index_new(4, config_with(1));
  seed_level_rng(99);
  const MetricsSnapshot before = MetricsSnapshot::now();
  Status st = insert(*idx, 1, {1.0f, 2.0f, 3.0f});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Vector dimension mismatch: expected 4, got 3");
  const MetricsSnapshot after = MetricsSnapshot::now();
  EXPECT_EQ(after.inserts, before.inserts + 1);
  EXPECT_EQ(after.errors, before.errors + 1);
  EXPECT_EQ(after.timed, before.timed + 1);
  EXPECT_EQ(idx->next_dense_number.load(), 0u);
  EXPECT_EQ(idx->id_table.length(), 0u);
  EXPECT_EQ(idx->vector_slots.length(), 0u);
  EXPECT_EQ(node_count(*idx), 0u);
  EXPECT_FALSE(idx->entry_point.has_value());
  // No level was drawn: the generator continues where the seed put it.
  const std::uint64_t next = random_level(*idx);
  seed_level_rng(99);
  EXPECT_EQ(random_level(*idx), next);

  auto rx = capture_tasks(*idx);
  (void)insert(*idx, 1, {1.0f});
  EXPECT_TRUE(drain(rx).empty());  // a failed insertion submits nothing
}

TEST(InsertFlat, ErrorsChangeNothingAndSuccessCountsOnce) {
  auto idx = hnsw_index_new(128, config_with(1));
  std::vector<float> v(128, 1.0f);
  MetricsSnapshot before = MetricsSnapshot::now();
  Status st = insert_flat(*idx, 1, v.data(), 127);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Dimension mismatch: expected 128, got 127");
  MetricsSnapshot after = MetricsSnapshot::now();
  EXPECT_EQ(after.inserts, before.inserts);
  EXPECT_EQ(after.errors, before.errors);
  EXPECT_EQ(after.timed, before.timed);

  const u128 big = make_u128(1, 1);  // 2^64 + 1
  ASSERT_TRUE(insert_flat(*idx, big, v.data(), 128).ok());
  EXPECT_EQ(MetricsSnapshot::now().inserts, before.inserts + 1);
  EXPECT_EQ(MetricsSnapshot::now().timed, before.timed);  // not timed
  EXPECT_EQ(idx->entry_point, big);
  EXPECT_TRUE(idx->node_map.find(big)->layer(0).snapshot().links.empty());

  before = MetricsSnapshot::now();
  st = insert_flat(*idx, big, v.data(), 128);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Duplicate ID: 18446744073709551617");
  ASSERT_TRUE(insert(*idx, 5, v).ok());
  st = insert_flat(*idx, 5, v.data(), 128);  // stored by the other path
  EXPECT_EQ(st.error(), "Duplicate ID: 5");
  EXPECT_EQ(MetricsSnapshot::now().inserts, before.inserts + 1);  // only the insert
  EXPECT_EQ(node_count(*idx), 2u);
  EXPECT_EQ(idx->next_dense_number.load(), 2u);
}

TEST(Insert, FirstInsertionBecomesTheEntryPointWithoutLinks) {
  auto idx = hnsw_index_new(513, config_with(1));
  auto rx = capture_tasks(*idx);
  std::vector<float> v(513, 0.5f);
  ASSERT_TRUE(insert(*idx, 42, v).ok());
  const HnswNode* n = idx->node_map.find(42);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(idx->entry_point, u128{42});
  EXPECT_EQ(idx->max_level, n->level);
  for (const LayerLinks& l : n->layers()) EXPECT_TRUE(l.snapshot().links.empty());
  const auto tasks = drain(rx);
  ASSERT_EQ(tasks.size(), 2u);  // NewNode, HighDimension
  EXPECT_EQ(tasks[0].kind, MaintenanceKind::NewNode);
  EXPECT_EQ(tasks[0].level, n->level);
  EXPECT_EQ(tasks[0].node_id, u128{42});
  EXPECT_EQ(tasks[1].kind, MaintenanceKind::HighDimension);
  EXPECT_EQ(tasks[1].dimension, 513u);
  EXPECT_EQ(tasks[1].priority, 500u);
}

TEST(Insert, DimensionFiveHundredTwelveSubmitsNoHighDimensionTask) {
  auto idx = hnsw_index_new(512, config_with(1));
  auto rx = capture_tasks(*idx);
  std::mt19937 rng(1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert(*idx, i, random_vector(rng, 512)).ok());
  for (const auto& t : drain(rx)) EXPECT_EQ(t.kind, MaintenanceKind::NewNode);
}

TEST(Insert, SubmissionStepReportsAnOverfullLayerZero) {
  testing_support::Graph g(2, config_with(1));
  HnswNode* n = g.add(8, {0, 0});
  std::vector<std::uint32_t> links(33, 0);
  g.link(n, 0, links);
  auto rx = capture_tasks(*g.index);
  submit_maintenance(*g.index, 8, 0);
  auto tasks = drain(rx);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1].kind, MaintenanceKind::OverfullLayer0);
  EXPECT_EQ(tasks[1].degree, 33u);
  EXPECT_EQ(tasks[1].priority, 30303u);
  links.pop_back();
  g.link(n, 0, links);
  submit_maintenance(*g.index, 8, 0);
  EXPECT_EQ(drain(rx).size(), 1u);  // 32 is not more than m0
  // With the channel closed every submission fails, and insertion succeeds.
  g.index->scheduler = scheduler_new(4, 100);
  EXPECT_TRUE(insert(*g.index, 9, {1, 1}).ok());
}

TEST(Insert, PeriodicTaskAtMultiplesOfOneHundredAboveOneThousand) {
  auto idx = hnsw_index_new(2, config_with(1));
  auto rx = capture_tasks(*idx);
  std::mt19937 rng(2);
  std::set<std::uint64_t> periodic_at;
  for (std::uint64_t i = 1; i <= 1200; ++i) {
    ASSERT_TRUE(insert(*idx, i, random_vector(rng, 2)).ok());
    for (const auto& t : drain(rx)) {
      if (t.kind == MaintenanceKind::Periodic) {
        periodic_at.insert(i);
        EXPECT_EQ(t.priority, 1000u);
        EXPECT_EQ(t.level, 0u);
      }
    }
  }
  EXPECT_EQ(periodic_at, (std::set<std::uint64_t>{1100, 1200}));
}

TEST(Insert, ReinsertingAnIdentifierReplacesTheMapEntry) {
  auto idx = hnsw_index_new(2, config_with(1));
  ASSERT_TRUE(insert(*idx, 1, {0, 0}).ok());
  ASSERT_TRUE(insert(*idx, 2, {1, 0}).ok());
  const HnswNode* old = idx->node_map.find(2);
  ASSERT_TRUE(insert(*idx, 2, {0, 1}).ok());
  const HnswNode* fresh = idx->node_map.find(2);
  EXPECT_NE(old, fresh);
  EXPECT_EQ(node_count(*idx), 2u);
  EXPECT_EQ(fresh->dense_number, 2u);
  EXPECT_EQ(idx->node_table.get(old->dense_number), old);
  EXPECT_EQ(idx->id_table.get(old->dense_number), u128{2});
  EXPECT_FALSE(old->layer(0).snapshot().links.empty());
}

// insert_flat takes its snapshot after it publishes its node. When an
// insertion stores the same identifier in between and raises the entry
// point to it, the snapshot names this node's own identifier while the map
// holds the other node: this node is then linked from that one, not left
// without links.
TEST(ConnectNode, NodeWhoseIdentifierBecameTheEntryPointMeanwhileIsLinked) {
  auto idx = hnsw_index_new(8, testing_support::config_with(1));
  std::mt19937 rng(4);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(insert(*idx, i, testing_support::random_vector(rng, 8)).ok());
  }
  const u128 ep = *idx->entry_point;
  HnswNode* entry = idx->node_map.find(ep);
  const QuantizedVector q =
      quantize(F32Array(testing_support::random_vector(rng, 8)), idx->precision);
  HnswNode* late = register_node(*idx, ep, q, 0);
  publish_node(*idx, late);
  (void)idx->node_map.insert(ep, entry);  // the other insertion's node, registered after it
  connect_node(*idx, ep, *late, read_entry_point_snapshot(*idx));
  EXPECT_GT(late->layer(0).degree(), 0u);
  // The entry point's own node is still never linked from itself.
  const std::uint64_t before = entry->layer(0).version.load();
  connect_node(*idx, ep, *entry, read_entry_point_snapshot(*idx));
  EXPECT_EQ(entry->layer(0).version.load(), before);
}

TEST(Insert, AllOnesIdentifierIsAccepted) {
  auto idx = hnsw_index_new(2, config_with(1));
  ASSERT_TRUE(insert(*idx, 1, {0, 0}).ok());
  ASSERT_TRUE(insert(*idx, kU128Max, {1, 0}).ok());
  EXPECT_EQ(node_count(*idx), 2u);
  EXPECT_EQ(idx->id_table.get(idx->node_map.find(kU128Max)->dense_number), kU128Max);
}

// Seeds whose first two draws are level 0 then a level of at least 2.
std::uint64_t seed_for_levels(const HnswIndex& idx, std::uint64_t* second) {
  for (std::uint64_t s = 1;; ++s) {
    seed_level_rng(s);
    const std::uint64_t a = random_level(idx);
    const std::uint64_t b = random_level(idx);
    if (a == 0 && b >= 2) {
      *second = b;
      return s;
    }
  }
}

TEST(Insert, HigherLevelNodeLinksToTheOldEntryAndBecomesTheEntry) {
  auto idx = hnsw_index_new(2, config_with(1));
  std::uint64_t level = 0;
  seed_level_rng(seed_for_levels(*idx, &level));
  ASSERT_TRUE(insert(*idx, 1, {0, 0}).ok());
  ASSERT_TRUE(insert(*idx, 2, {1, 1}).ok());
  const HnswNode* a = idx->node_map.find(1);
  const HnswNode* b = idx->node_map.find(2);
  ASSERT_EQ(b->level, level);
  EXPECT_EQ(idx->entry_point, u128{2});
  EXPECT_EQ(idx->max_level, level);
  // Layer 0 links the two; on the layers above a's level a is not present,
  // so b's lists there stay empty (a list names only nodes of its layer).
  ASSERT_GT(level, a->level);
  for (std::uint64_t l = 0; l <= level; ++l) {
    const LinkSnapshot s = b->layer(l).snapshot();
    if (l > a->level) {
      EXPECT_TRUE(s.links.empty()) << l;
      continue;
    }
    ASSERT_EQ(s.links.size(), 1u) << l;
    EXPECT_EQ(s.links[0], a->dense_number);
  }
  EXPECT_EQ(a->layer(0).snapshot().links[0], b->dense_number);
}

// With m0 = 0 the selection at layer 0 is always empty, so the repair links
// each new node to its nearest layer-0 result and forces the back link.
TEST(Insert, RepairLinksANodeWithoutLayerZeroLinksToItsNearestResult) {
  HnswConfig cfg = config_with(1);
  cfg.m0 = 0;
  cfg.level_factor = 0.0f;
  auto idx = hnsw_index_new(1, cfg);
  ASSERT_TRUE(insert(*idx, 1, {0.0f}).ok());
  ASSERT_TRUE(insert(*idx, 2, {10.0f}).ok());
  ASSERT_TRUE(insert(*idx, 3, {8.0f}).ok());
  auto links = [&](u128 id) {
    const LinkSnapshot s = idx->node_map.find(id)->layer(0).snapshot();
    std::vector<u128> out;
    for (std::uint32_t d : s.links) out.push_back(*idx->id_table.get(d));
    return std::make_pair(out, s.version);
  };
  // Node 3's results are 2 (distance 2) and 1 (distance 8): it links to 2.
  EXPECT_EQ(links(3).first, (std::vector<u128>{2}));
  EXPECT_EQ(links(3).second, 2u);  // the empty list written, then the repair's append
  // 2's link to 1 is farther from 2 (10) than 3 is (2), but it is 1's only
  // way in: the forced back link is appended instead of replacing it.
  EXPECT_EQ(links(2).first, (std::vector<u128>{1, 3}));
  EXPECT_EQ(links(1).first, (std::vector<u128>{2}));
}

TEST(Insert, NormalisationFollowsMetricAndSwitch) {
  HnswConfig on = config_with(0);
  HnswConfig off = config_with(0);
  off.normalize = false;
  auto a = hnsw_index_new(2, on), b = hnsw_index_new(2, off), c = hnsw_index_new(2, config_with(1));
  for (auto* idx : {a.get(), b.get(), c.get()}) ASSERT_TRUE(insert(*idx, 1, {3, 4}).ok());
  ASSERT_TRUE(insert_flat(*b, 2, std::vector<float>{3, 4}.data(), 2).ok());
  auto first = [](const HnswIndex& i, u128 id) { return i.node_map.find(id)->vector(i.vector_slots).f32[0]; };
  EXPECT_EQ(first(*a, 1), 3.0f / 5.0f);
  EXPECT_EQ(first(*b, 1), 3.0f);          // insert honours normalize = off
  EXPECT_EQ(first(*b, 2), 3.0f / 5.0f);   // insert_flat always scales under cosine
  EXPECT_EQ(first(*c, 1), 3.0f);
}

// Every node of a graph built by insert has a layer-0 neighbour that links
// back (the repair), and the layer search from the entry point finds the
// true nearest neighbours of stored vectors.
TEST(Insert, BuiltGraphIsRepairedAndSearchable) {
  HnswConfig cfg = config_with(1);
  auto idx = hnsw_index_new(8, cfg);
  std::mt19937 rng(11);
  std::vector<std::vector<float>> data;
  for (int i = 0; i < 1500; ++i) {
    data.push_back(random_vector(rng, 8));
    ASSERT_TRUE(insert(*idx, i, data.back()).ok());
  }
  EXPECT_EQ(node_count(*idx), 1500u);
  for (int i = 0; i < 1500; ++i) {
    const HnswNode* n = idx->node_map.find(i);
    const LinkSnapshot s = n->layer(0).snapshot();
    ASSERT_FALSE(s.links.empty()) << i;
    bool back = false;
    for (std::uint32_t d : s.links) {
      const LinkSnapshot t = idx->node_table.get(d)->layer(0).snapshot();
      back |= std::find(t.links.begin(), t.links.end(), n->dense_number) != t.links.end();
    }
    EXPECT_TRUE(back) << i;
  }
  // Self queries: each stored vector is its own nearest neighbour.
  int found = 0;
  for (int i = 0; i < 200; ++i) {
    const HnswNode* entry = idx->node_map.find(*idx->entry_point);
    QuantizedVector q = quantize(F32Array(data[i]), Precision::F32);
    const VectorRef qr = make_vector_ref(q);
    std::vector<IdCandidate> e{IdCandidate(entry->id, metric_distance(*idx, qr, entry->vector(idx->vector_slots)))};
    for (std::uint64_t l = idx->max_level; l > 0; --l) {
      e = search_layer(*idx, idx->vector_slots, qr, e, 1, l);
    }
    auto r = search_layer(*idx, idx->vector_slots, qr, e, 50, 0);
    found += (!r.empty() && r[0].id == static_cast<u128>(i));
  }
  EXPECT_GE(found, 198);
}

// Nodes reached on layer 0 from the entry point (the walk of a search).
std::vector<bool> reached_on_layer0(const HnswIndex& idx) {
  std::vector<bool> seen(idx.node_table.length(), false);
  std::vector<std::uint32_t> stack{idx.node_map.find(*idx.entry_point)->dense_number};
  seen[stack.back()] = true;
  while (!stack.empty()) {
    const std::uint32_t x = stack.back();
    stack.pop_back();
    for (const std::uint32_t y : idx.node_table.get(x)->layer(0).snapshot().links) {
      if (!seen[y]) {
        seen[y] = true;
        stack.push_back(y);
      }
    }
  }
  return seen;
}

// A small group of nodes that link only to each other, with in-links of
// their own but none from outside, is invisible to the in-link counts: the
// walk of layer 0 links it in, once the index has grown enough for a walk
// to fall due, and a search from the entry point then finds its members.
TEST(Insert, ClosedGroupsOnLayerZeroAreLinkedIn) {
  HnswConfig cfg = config_with(1);
  auto idx = hnsw_index_new(8, cfg);
  std::mt19937 rng(12);
  u128 next_id = 0;
  auto insert_rows = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(insert(*idx, next_id++, random_vector(rng, 8)).ok());
  };
  insert_rows(300);
  // Right after a check, so that the group's three nodes do not make the
  // next one due.
  while (idx->reachability_due.load() <= node_count(*idx) + 3) insert_rows(1);
  // Three nodes far from the rest, each linking to the other two only.
  std::vector<HnswNode*> group;
  for (int i = 0; i < 3; ++i) {
    std::vector<float> v(8, 40.0f);
    v[i] += 1.0f;
    QuantizedVector q = quantize(F32Array(std::move(v)), Precision::F32);
    HnswNode* n = register_node(*idx, 1000 + i, q, 0);
    publish_node(*idx, n);
    group.push_back(n);
  }
  for (int i = 0; i < 3; ++i) {
    DenseList to;
    for (int j = 0; j < 3; ++j) {
      if (j != i) to.push_back(group[j]->dense_number);
    }
    set_layer_links(*idx, *group[i], 0, to);
  }
  for (const HnswNode* n : group) ASSERT_EQ(n->layer0_in_links.load(), 2u);
  for (const HnswNode* n : group) ASSERT_FALSE(reached_on_layer0(*idx)[n->dense_number]);

  // Insertions up to the count at which the next walk is due.
  const std::uint64_t due = idx->reachability_due.load();
  ASSERT_GT(due, node_count(*idx));
  insert_rows(due - node_count(*idx) - 1);
  for (const HnswNode* n : group) EXPECT_FALSE(reached_on_layer0(*idx)[n->dense_number]);
  insert_rows(1);
  const std::vector<bool> reached = reached_on_layer0(*idx);
  for (const HnswNode* n : group) EXPECT_TRUE(reached[n->dense_number]) << n->dense_number;
  EXPECT_GT(idx->reachability_due.load(), node_count(*idx));

  // Each member is found by its own query.
  for (const HnswNode* n : group) {
    const HnswNode* entry = idx->node_map.find(*idx->entry_point);
    const VectorRef nv = n->vector(idx->vector_slots);
    std::vector<IdCandidate> e{
        IdCandidate(entry->id, metric_distance(*idx, nv, entry->vector(idx->vector_slots)))};
    for (std::uint64_t l = idx->max_level; l > 0; --l) {
      e = search_layer(*idx, idx->vector_slots, nv, e, 1, l);
    }
    const auto r = search_layer(*idx, idx->vector_slots, nv, e, 10, 0);
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(r[0].id == n->id);
  }
  // Nothing is left to link in.
  EXPECT_EQ(link_in_unreachable(*idx), 0u);
}

// A node whose nearest neighbour's full list does not lead back to it gets
// that link; a node whose nearest neighbour links back, a node without
// links and a replaced node are left as they are.
TEST(Insert, NearestNeighbourIsMadeToLinkBack) {
  testing_support::Graph g(2);
  HnswNode* q = g.add(1, {0.0f, 0.0f});
  HnswNode* t = g.add(2, {1.0f, 0.0f});
  std::vector<std::uint32_t> full;
  for (int i = 0; i < 32; ++i) full.push_back(g.add(10 + i, {1.0f, 0.01f * float(i + 1)})->dense_number);
  HnswNode* lone = g.add(100, {-5.0f, -5.0f});     // no links
  HnswNode* mutual = g.add(101, {1.0f, -0.5f});    // its nearest links back
  HnswNode* old = g.add(102, {0.5f, 0.5f});
  g.add(102, {0.5f, 0.5f});                         // replaces `old` in the node map
  g.link(q, 0, {t->dense_number});
  g.link(old, 0, {t->dense_number});
  g.link(mutual, 0, {full[0]});
  g.link(g.index->node_table.get(full[0]), 0, {mutual->dense_number, t->dense_number});
  g.link(t, 0, full);
  (void)lone;
  EXPECT_EQ(link_back_from_nearest(*g.index, 0, g.index->node_table.length()), 1u);
  const LinkSnapshot after = t->layer(0).snapshot();
  EXPECT_NE(std::find(after.links.begin(), after.links.end(), q->dense_number), after.links.end());
  EXPECT_EQ(std::find(after.links.begin(), after.links.end(), old->dense_number), after.links.end());
  EXPECT_EQ(link_back_from_nearest(*g.index, 0, g.index->node_table.length()), 0u);
  // A range leaves the nodes outside it alone.
  HnswNode* r = g.add(103, {2.0f, 2.0f});
  g.link(r, 0, {q->dense_number});
  EXPECT_EQ(link_back_from_nearest(*g.index, 0, r->dense_number), 0u);
  EXPECT_EQ(link_back_from_nearest(*g.index, r->dense_number, r->dense_number + 1), 1u);
}

// A node linked while the index held an eighth of its nodes or fewer takes
// the nearest link of its list, moved to the front, as its nearest
// neighbour, once per eightfold growth; later nodes keep the first link of
// their list.
TEST(Insert, EarlyNodesTakeTheNearestLinkOfTheirList) {
  struct Due {
    std::uint64_t i, prev, len;
    bool due;
  };
  for (const Due& c : {Due{1, 0, 8, true}, Due{1, 0, 7, false}, Due{1, 8, 63, false},
                       Due{1, 63, 64, true}, Due{0, 0, 8, true}, Due{3, 20, 30, true},
                       Due{3, 24, 30, false}, Due{3, 100, 191, false}, Due{3, 100, 192, true}}) {
    EXPECT_EQ(early_refresh_due(c.i, c.prev, c.len), c.due) << c.i << " " << c.prev << " " << c.len;
  }
  testing_support::Graph g(2);
  HnswNode* early = g.add(1, {0.0f, 0.0f});
  HnswNode* far = g.add(2, {5.0f, 0.0f});
  HnswNode* near = g.add(3, {0.5f, 0.0f});
  for (int i = 0; i < 21; ++i) g.add(10 + i, {-50.0f, float(i)});
  HnswNode* late = g.add(4, {0.0f, 1.0f});
  ASSERT_EQ(g.index->node_table.length() / kEarlyNodeDiv, 3u);
  g.link(early, 0, {far->dense_number, near->dense_number});
  g.link(late, 0, {far->dense_number, near->dense_number});
  auto holds = [](const HnswNode* n, const HnswNode* x) {
    const LinkSnapshot s = n->layer(0).snapshot();
    return std::find(s.links.begin(), s.links.end(), x->dense_number) != s.links.end();
  };
  const std::uint64_t len = g.index->node_table.length();
  refresh_early_nodes(*g.index, 0, len, 0, len);
  EXPECT_EQ(link_back_from_nearest(*g.index, 0, len), 2u);
  EXPECT_EQ(early->layer(0).first(0), near->dense_number);
  EXPECT_TRUE(holds(near, early));
  EXPECT_FALSE(holds(far, early));
  EXPECT_EQ(late->layer(0).first(0), far->dense_number);
  EXPECT_TRUE(holds(far, late));
  EXPECT_FALSE(holds(near, late));
}

// Single insertion gives each node the link back from the first link of its
// list as it is linked, once the index holds 64 nodes, without waiting for
// the next layer-0 check; for a node with a short list the link then stays
// (one thread, no check due).
TEST(Insert, NodesLinkedBetweenChecksHaveTheirNearestLinkBack) {
  // 64 dimensions, ten clusters: without the link at insertion some 25
  // nodes' nearest neighbours refuse their reverse link.
  const std::size_t dim = 64;
  auto index = hnsw_index_new(dim, config_with(1));
  index->reachability_due.store(std::numeric_limits<std::uint64_t>::max());
  std::mt19937 rng(11);
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 10; ++c) centres.push_back(random_vector(rng, dim));
  for (int i = 0; i < 3000; ++i) {
    std::vector<float> v = random_vector(rng, dim);
    for (std::size_t k = 0; k < dim; ++k) v[k] += centres[i % 10][k];
    ASSERT_TRUE(insert(*index, i, std::move(v)).ok());
  }
  int missing = 0, short_lists = 0;
  for (std::uint64_t i = kFirstReachabilityWalk; i < index->node_table.length(); ++i) {
    const HnswNode* x = index->node_table.get(i);
    if (x->layer(0).degree() >= kShortLayer0List) continue;
    ++short_lists;
    const std::uint32_t b = x->layer(0).first(x->dense_number);
    if (b == x->dense_number) continue;
    const LinkSnapshot s = index->node_table.get(b)->layer(0).snapshot();
    if (std::find(s.links.begin(), s.links.end(), x->dense_number) == s.links.end()) ++missing;
  }
  EXPECT_GT(short_lists, 0);
  EXPECT_EQ(missing, 0);
}

// A node strayed when its nearest link is more than six times as far from
// it as that neighbour lies on average from the first four links of its own
// list; links to the node itself take no part.
TEST(Insert, StrayedComparesTheNearestLinkWithItsNeighbourhood) {
  testing_support::Graph g(1);
  HnswNode* f = g.add(1, {0.0f});
  std::vector<std::uint32_t> around;
  for (int i = 0; i < 6; ++i) around.push_back(g.add(10 + i, {1.0f + float(i)})->dense_number);
  // f's first four links lie at 1, 2, 3 and 4: on average 2.5 away.
  g.link(f, 0, around);
  struct Case {
    float at;
    bool strayed;
  };
  for (const Case& c : {Case{-14.9f, false}, Case{-15.1f, true}, Case{-60.0f, true}}) {
    HnswNode* q = g.add(100, {c.at});
    g.link(q, 0, {f->dense_number});
    EXPECT_EQ(strayed(*g.index, *q), c.strayed) << c.at;
  }
  // The node's own place in f's list is skipped: still 1, 2, 3, 4.
  HnswNode* q = g.add(101, {-15.1f});
  std::vector<std::uint32_t> with_q{q->dense_number};
  with_q.insert(with_q.end(), around.begin(), around.end());
  g.link(f, 0, with_q);
  g.link(q, 0, {f->dense_number});
  EXPECT_TRUE(strayed(*g.index, *q));
  // No list, or a first link without links of its own: not strayed.
  EXPECT_FALSE(strayed(*g.index, *g.add(102, {-50.0f})));
  HnswNode* lone = g.add(103, {500.0f});
  HnswNode* r = g.add(104, {-500.0f});
  g.link(r, 0, {lone->dense_number});
  EXPECT_FALSE(strayed(*g.index, *r));
}

TEST(QuantizerTraining, TextsAndThresholds) {
  HnswConfig cfg = config_with(1);
  auto off = hnsw_index_new(8, cfg);
  EXPECT_TRUE(train_pq_from_index(*off).ok());  // enable_pq off: nothing at all

  cfg.enable_pq = true;
  cfg.pq_training_threshold = 10;
  auto small = hnsw_index_new(8, cfg);
  std::mt19937 rng(3);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(insert(*small, i, random_vector(rng, 8)).ok());
  Status st = train_pq_from_index(*small);
  EXPECT_EQ(st.error(), "Insufficient training vectors: 10 < 1000");
  EXPECT_FALSE(small->quantizer.published.load());

  cfg.pq_training_threshold = 1000;
  cfg.precision = 1;  // F16 nodes gather nothing
  auto half = hnsw_index_new(8, cfg);
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(insert(*half, i, random_vector(rng, 8)).ok());
  EXPECT_EQ(train_pq_from_index(*half).error(), "Insufficient training vectors: 0 < 1000");

  cfg.precision = 0;
  auto odd = hnsw_index_new(10, cfg);
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(insert(*odd, i, random_vector(rng, 10)).ok());
  EXPECT_EQ(train_pq_from_index(*odd).error(), "Dimension 10 not divisible by segments 8");
  EXPECT_FALSE(odd->quantizer.published.load());
}

TEST(QuantizerTraining, InsertionReachingTheThresholdTrainsAndPrints) {
  HnswConfig cfg = config_with(1);
  cfg.enable_pq = true;
  cfg.pq_training_threshold = 1000;
  auto idx = hnsw_index_new(8, cfg);
  std::mt19937 rng(4);
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(insert(*idx, i, random_vector(rng, 8)).ok());
  EXPECT_FALSE(idx->quantizer.published.load());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(insert(*idx, 999, random_vector(rng, 8)).ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "PQ codebook trained: 8 segments, 8 bits, 1000 training vectors\n");
  ASSERT_TRUE(idx->quantizer.published.load());
  // From now on layer searches measure approximately.
  QuantizedVector a = quantize(F32Array(random_vector(rng, 8)), Precision::F32);
  QuantizedVector b = quantize(F32Array(random_vector(rng, 8)), Precision::F32);
  EXPECT_NE(search_distance(*idx, a, b), metric_distance(*idx, a, b));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(insert(*idx, 1000, random_vector(rng, 8)).ok());  // no second training
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace lumora

namespace lumora {
namespace {

TEST(InsertDeathTest, ExhaustedDenseNumbersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto idx = hnsw_index_new(1, testing_support::config_with(1));
  idx->next_dense_number.store(std::uint64_t{1} << 32);
  EXPECT_DEATH((void)insert(*idx, 1, {1.0f}), "too many nodes");
}

}  // namespace
}  // namespace lumora
