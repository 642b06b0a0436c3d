// Neighbour selection, reverse links, the farthest-link replacement and the
// forced back link.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <optional>
#include <vector>

#include "graph_fixture.h"
#include "hnsw/index.h"

namespace lumora {
namespace {

using testing_support::Graph;

HnswConfig small_lists() {
  HnswConfig c = testing_support::config_with(1);
  c.m0 = 3;
  return c;
}

class Links : public ::testing::Test {
 protected:
  // Points on a line (Euclidean); the new node is at the origin unless a
  // test says otherwise.
  HnswNode* at(u128 id, float x, std::uint64_t level = 0) { return g.add(id, {x}, level); }
  IdCandidate cand(u128 id, float d) { return IdCandidate(id, d); }
  SelectedList select(std::vector<IdCandidate> c, std::uint64_t count) {
    return select_neighbors(*g.index, g.index->vector_slots, c, count);
  }
  std::vector<u128> ids(const SelectedList& s) { return {s.begin(), s.end()}; }
  LinkSnapshot snap(const HnswNode* n, std::uint64_t layer = 0) { return n->layer(layer).snapshot(); }
  // The new node's vector, or a stand-in for an identifier never stored.
  VectorRef vec_of(u128 id) {
    const HnswNode* n = g.index->node_map.find(id);
    return n != nullptr ? g.vec(n) : make_vector_ref(stand_in);
  }
  bool connect(u128 neighbour, u128 id, std::uint64_t layer, std::uint64_t k) {
    return add_connection(*g.index, g.index->vector_slots, neighbour, id, vec_of(id), layer, k);
  }
  void force(u128 id, u128 neighbour) {
    force_back_link(*g.index, g.index->vector_slots, id, neighbour, vec_of(id));
  }

  // Another counted layer-0 in-link for each node given, from a node far
  // away: a replacement takes a link only from a node that keeps one.
  void second_way_in(const std::vector<const HnswNode*>& to) {
    std::vector<std::uint32_t> d;
    for (const HnswNode* n : to) d.push_back(n->dense_number);
    g.link(at(next_hub++, 1000.0f), 0, d);
  }

  // Node 1 at 0 with a full list (version 1) of nodes 2, 3 and 4 at 1, 2
  // and 3, each of which has another way in, so that any of the links may
  // be replaced.
  struct FullList {
    HnswNode* b;
    HnswNode* l1;
    HnswNode* l2;
    HnswNode* l3;
  };
  FullList full_list_of_three() {
    FullList f{at(1, 0.0f), at(2, 1.0f), at(3, 2.0f), at(4, 3.0f)};
    g.link(f.b, 0, {f.l1->dense_number, f.l2->dense_number, f.l3->dense_number});
    second_way_in({f.l1, f.l2, f.l3});
    return f;
  }

  Graph g{1, small_lists()};
  u128 next_hub = 9000;
  QuantizedVector stand_in = quantize(F32Array({0.0f}), Precision::F32);
};

TEST_F(Links, SelectionWithRoomReturnsEveryCandidateInOrder) {
  at(1, 1.0f);
  at(2, 1.001f);
  EXPECT_EQ(ids(select({cand(2, 1.001f), cand(1, 1.0f)}, 2)), (std::vector<u128>{2, 1}));
  EXPECT_TRUE(select({}, 5).empty());
  EXPECT_TRUE(select({cand(1, 1.0f), cand(2, 1.001f)}, 0).empty());
}

TEST_F(Links, DiversityRuleRejectsCandidatesCloserToAnAcceptedOne) {
  at(1, 1.0f);
  at(2, 1.1f);
  at(3, -1.5f);
  at(4, 3.0f);
  // Given out of order: the selection sorts by distance first.
  auto s = select({cand(4, 3.0f), cand(2, 1.1f), cand(1, 1.0f), cand(3, 1.5f)}, 2);
  EXPECT_EQ(ids(s), (std::vector<u128>{1, 3}));  // 2 is nearer to 1 than to the new node
  // Many mutual rejections leave fewer than count.
  EXPECT_EQ(ids(select({cand(1, 1.0f), cand(2, 1.1f), cand(4, 3.0f)}, 2)), (std::vector<u128>{1}));
}

TEST_F(Links, EqualDistanceDoesNotReject) {
  Graph g2(2, small_lists());
  g2.add(1, {1.0f, 0.0f});
  g2.add(2, {0.5f, 1.4142135f});  // as far from (1,0) as from the origin
  g2.add(3, {9.0f, 9.0f});
  QuantizedVector origin = quantize(F32Array({0.0f, 0.0f}), Precision::F32);
  const VectorRef o = make_vector_ref(origin);
  std::vector<IdCandidate> c;
  for (u128 id : {1, 2, 3}) {
    c.emplace_back(id, metric_distance(*g2.index, o, g2.vec(g2.index->node_map.find(id))));
  }
  auto s = select_neighbors(*g2.index, g2.index->vector_slots, c, 2);
  EXPECT_EQ(std::vector<u128>(s.begin(), s.end()), (std::vector<u128>{1, 2}));
}

TEST_F(Links, AcceptedCandidateAtDistanceZeroRejectsNobody) {
  at(1, 5.0f);
  at(2, 5.1f);
  at(3, 9.0f);
  // With its given distance 0, candidate 1 never tests later ones, although
  // 2 lies right next to it.
  auto s = select({cand(1, 0.0f), cand(2, 1.0f), cand(3, 4.0f)}, 2);
  EXPECT_EQ(ids(s), (std::vector<u128>{1, 2}));
}

TEST_F(Links, MissingIdentifiersAreAcceptedAndRejectNobody) {
  at(1, 1.0f);
  at(2, 1.1f);
  at(3, 1.2f);
  auto s = select({cand(77, 0.5f), cand(1, 1.0f), cand(2, 1.1f), cand(3, 1.2f)}, 3);
  EXPECT_EQ(ids(s), (std::vector<u128>{77, 1}));  // 77 tests nobody; 1 rejects 2 and 3
}

TEST_F(Links, PreselectionKeepsFiveTimesCountNearest) {
  at(1, 1.0f);
  std::vector<IdCandidate> c{cand(1, 1.0f)};
  for (int i = 0; i < 9; ++i) {
    at(10 + i, 1.01f + 0.01f * i);  // all rejected by 1
    c.push_back(cand(10 + i, 1.01f + 0.01f * i));
  }
  at(99, -5.0f);  // would be accepted, but is the eleventh of 11 > 5 * 2
  c.push_back(cand(99, 5.0f));
  EXPECT_EQ(ids(select(c, 2)), (std::vector<u128>{1}));
  c.pop_back();
  c.pop_back();  // 10 candidates: no preselection, 99 is gone anyway
  c.push_back(cand(99, 5.0f));
  EXPECT_EQ(ids(select(c, 2)), (std::vector<u128>{1, 99}));
}

TEST_F(Links, CollectDenseNumbersSkipsMissingIdentifiers) {
  HnswNode* a = at(1, 1.0f);
  HnswNode* b = at(2, 2.0f);
  std::vector<u128> in{2, 55, 1};
  DenseList d = collect_dense_numbers(*g.index, in);
  EXPECT_EQ(std::vector<std::uint32_t>(d.begin(), d.end()),
            (std::vector<std::uint32_t>{b->dense_number, a->dense_number}));
}

TEST_F(Links, AddConnectionAppendsWhileThereIsRoom) {
  HnswNode* b = at(1, 0.0f, 1);
  HnswNode* n = at(2, 1.0f);
  EXPECT_TRUE(connect(1, 2, 0, 3));
  EXPECT_EQ(snap(b).links.size(), 1u);
  EXPECT_EQ(snap(b).version, 1u);
  EXPECT_TRUE(connect(1, 2, 0, 3));  // already present: no change at all
  EXPECT_EQ(snap(b).version, 1u);
  EXPECT_FALSE(connect(1, 2, 1, 3));  // node 2 is not on layer 1
  EXPECT_TRUE(snap(b, 1).links.empty());
  HnswNode* up = at(3, 2.0f, 1);
  EXPECT_TRUE(connect(1, 3, 1, 3));
  EXPECT_EQ(snap(b, 1).links[0], up->dense_number);
  EXPECT_FALSE(connect(2, 1, 1, 3));  // node 2 has no layer 1
  EXPECT_EQ(snap(n).version, 0u);
  EXPECT_FALSE(connect(1, 404, 0, 3));
  EXPECT_FALSE(connect(404, 2, 0, 3));
}

// A node passed with an identifier stands for its lookup only while it is
// still the node registered under it: after the identifiers are stored again
// the reverse link goes to the newer neighbour and names the newer node,
// exactly as the lookups give them.
TEST_F(Links, KnownNodesStandForLookupsOnlyWhileRegistered) {
  HnswNode* old_b = at(1, 1.0f);
  HnswNode* old_a = at(2, 0.0f);
  EXPECT_TRUE(add_connection(*g.index, g.index->vector_slots, 1, 2, vec_of(2), 0, 3, old_b, old_a));
  EXPECT_EQ(snap(old_b).links.size(), 1u);
  EXPECT_EQ(snap(old_b).links[0], old_a->dense_number);
  HnswNode* new_b = at(1, 1.5f);
  HnswNode* new_a = at(2, 0.5f);
  EXPECT_TRUE(add_connection(*g.index, g.index->vector_slots, 1, 2, vec_of(2), 0, 3, old_b, old_a));
  EXPECT_EQ(snap(old_b).links.size(), 1u);  // the older node is left as it was
  ASSERT_EQ(snap(new_b).links.size(), 1u);
  EXPECT_EQ(snap(new_b).links[0], new_a->dense_number);
  // The selection's nodes map to the same dense numbers as lookups would.
  Selection sel;
  sel.ids = {2, 1, 77};
  sel.nodes = {old_a, new_b, nullptr};
  EXPECT_TRUE(collect_dense_numbers(*g.index, sel) ==
              collect_dense_numbers(*g.index, std::vector<u128>{2, 1, 77}));
}

// An identifier stored again while its older node is being linked resolves
// to the newer node, which may lie below the layer the older one links on:
// neither a reverse link nor the node's own list on that layer may name it.
TEST_F(Links, UpperListsNameOnlyNodesOnTheirLayer) {
  HnswNode* b = at(1, 0.0f, 2);
  HnswNode* old_a = at(2, 1.0f, 2);
  HnswNode* c = at(3, 2.0f, 2);
  HnswNode* new_a = at(2, 1.5f, 0);  // identifier 2 stored again, on layer 0 only
  EXPECT_FALSE(add_connection(*g.index, g.index->vector_slots, 1, 2, g.vec(old_a), 1, 3, b, old_a));
  EXPECT_TRUE(snap(b, 1).links.empty());
  // On layer 0 the newer node is linked as before.
  EXPECT_TRUE(add_connection(*g.index, g.index->vector_slots, 1, 2, g.vec(old_a), 0, 3, b, old_a));
  EXPECT_EQ(snap(b, 0).links, (LinkList{new_a->dense_number}));
  // The older node's own list on layer 1, from a selection of 3 and 2.
  Selection sel;
  sel.ids = {3, 2};
  sel.nodes = {c, old_a};
  set_layer_links(*g.index, *old_a, 1, collect_dense_numbers(*g.index, sel));
  EXPECT_EQ(snap(old_a, 1).links, (LinkList{c->dense_number}));
}

TEST_F(Links, FullListAboveLayerZeroRefuses) {
  HnswNode* b = at(1, 0.0f, 1);
  for (u128 id : {2, 3, 4}) {
    at(id, static_cast<float>(id), 1);
    ASSERT_TRUE(connect(1, id, 1, 3));
  }
  at(5, 0.5f, 1);
  EXPECT_FALSE(connect(1, 5, 1, 3));
  EXPECT_EQ(snap(b, 1).links.size(), 3u);
  EXPECT_EQ(snap(b, 1).version, 3u);
}

TEST_F(Links, FullLayerZeroListReplacesOnlyAStrictlyFartherLink) {
  auto [b, l1, l2, l3] = full_list_of_three();  // version 1
  at(5, -3.0f);  // exactly as far as the farthest link: nothing changes
  EXPECT_FALSE(connect(1, 5, 0, 3));
  EXPECT_EQ(snap(b).version, 1u);
  HnswNode* n = at(6, 2.5f);
  EXPECT_TRUE(connect(1, 6, 0, 3));
  LinkSnapshot s = snap(b);
  EXPECT_EQ(std::vector<std::uint32_t>(s.links.begin(), s.links.end()),
            (std::vector<std::uint32_t>{l1->dense_number, l2->dense_number, n->dense_number}));
  EXPECT_EQ(s.version, 2u);
}

// A full list remembers the largest distance to its links, so that a new
// node farther than all of them is turned away unmeasured. Every decision
// must still be the one the full measurement gives: after each replacement
// the bound covers the new link, and once an identifier the list leads to is
// stored again (its link now leads to the new vector) the bound is not used.
TEST_F(Links, RememberedLinkBoundGivesTheMeasuredDecisions) {
  auto [b, l1, l2, l3] = full_list_of_three();
  const NodeCell& cell = *g.index->node_table.cell(b->dense_number);
  struct Step {
    u128 id;
    float x;
    bool written;
  };
  // 7 replaces l3 (3 > 2.5); 9 is nearer than 7 only; 10, after id 2 is
  // stored again at 10, is nearer than that link only.
  const Step steps[] = {{5, -4.0f, false}, {6, -3.5f, false}, {7, 2.5f, true},
                        {8, 2.6f, false},  {9, 2.2f, true},   {10, 4.0f, true}};
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << "node " << static_cast<std::uint64_t>(st.id));
    if (st.id == 9) second_way_in({g.index->node_map.find(7)});
    if (st.id == 10) {
      at(2, 10.0f);  // id 2 stored again, far from b
      second_way_in({g.index->node_map.find(9)});
    }
    HnswNode* n = at(st.id, st.x);
    const LinkSnapshot before = snap(b);
    const std::optional<std::size_t> measured =
        replace_farthest_link(*g.index, g.index->vector_slots, *b, before, g.vec(n));
    EXPECT_EQ(measured.has_value(), st.written);
    EXPECT_EQ(connect(1, st.id, 0, 3), st.written);
    const LinkSnapshot after = snap(b);
    if (st.written) {
      ASSERT_TRUE(measured.has_value());
      EXPECT_EQ(after.links[*measured], n->dense_number);
    } else {
      EXPECT_EQ(after.version, before.version);
    }
    // 5 teaches the bound; 6 and 8 meet one that holds for their snapshot.
    if (st.id == 5 || st.id == 6 || st.id == 8) {
      EXPECT_EQ(cell.bound_version, before.version + 1);
    }
  }
  EXPECT_EQ(snap(b).links[0], g.index->node_map.find(10)->dense_number);
}

// A list that a replacement has measured also keeps the distances to its
// links, position for position, so that the next replacement measures only
// the new node. Whenever the list's bound holds, they must be the distances
// to the links the list holds now: after replacements taught by a
// measurement or by kept distances, after other writers, and after an
// identifier is stored again.
TEST_F(Links, KeptDistancesAreThoseOfTheLinksNow) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(-10.0f, 10.0f);
  constexpr u128 kNodes = 30;
  std::vector<HnswNode*> nodes;
  for (u128 id = 1; id <= kNodes; ++id) nodes.push_back(at(id, pos(rng)));
  second_way_in(std::vector<const HnswNode*>(nodes.begin(), nodes.end()));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    g.link(nodes[i], 0, {nodes[(i + 1) % kNodes]->dense_number,
                         nodes[(i + 7) % kNodes]->dense_number,
                         nodes[(i + 13) % kNodes]->dense_number});
  }
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    int checked = 0;
    const NodeTable& table = g.index->node_table;
    for (std::uint32_t d = 0; d < table.length(); ++d) {
      const HnswNode* b = table.get(d);
      const NodeCell& cell = *table.cell(d);
      const LinkSnapshot s = snap(b);
      if (cell.bound_version != s.version + 1 ||
          cell.bound_replacements != g.index->node_map.replacements()) {
        continue;
      }
      const LinkDistances* kept = table.kept_distances(b->layer(0).kept_distances.load());
      ASSERT_NE(kept, nullptr);
      float largest = -1.0f;
      for (std::size_t i = 0; i < s.links.size(); ++i) {
        const float now = search_distance(*g.index, g.vec(b), g.vec(table.get(s.links[i])));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(kept->d[i]), std::bit_cast<std::uint32_t>(now))
            << "node " << d << " link " << i;
        largest = std::max(largest, now);
      }
      EXPECT_EQ(cell.link_bound, largest);
      ++checked;
    }
    EXPECT_GT(checked, 5);
  };
  std::uniform_int_distribution<std::uint64_t> draw(1, static_cast<std::uint64_t>(kNodes));
  auto pick = [&](std::mt19937& r) { return u128{draw(r)}; };
  u128 next = kNodes + 1;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 150; ++i) {
      const u128 a = next++;
      second_way_in({at(a, pos(rng))});
      (void)connect(pick(rng), a, 0, 3);
      (void)connect(pick(rng), a, 0, 3);
    }
    if (round == 0) check("after replacements");
    if (round == 1) {
      force(next - 1, 5);  // a forced link grows the list past its bound
      g.link(nodes[6], 0, {nodes[8]->dense_number});
      check("after other writers");
    }
    if (round == 2) {
      at(3, 50.0f);  // stored again: every kept bound lapses
      for (int i = 0; i < 150; ++i) (void)connect(pick(rng), next - 1 - i, 0, 3);
      check("after an identifier is stored again");
    }
  }
}

TEST_F(Links, FirstOfEqualFarthestLinksIsReplaced) {
  HnswNode* b = at(1, 0.0f);
  HnswNode* near = at(2, 1.0f);
  HnswNode* far_a = at(3, -3.0f);
  HnswNode* far_b = at(4, 3.0f);
  g.link(b, 0, {near->dense_number, far_a->dense_number, far_b->dense_number});
  second_way_in({near, far_a, far_b});
  LinkSnapshot s = snap(b);
  at(5, 1.5f);
  auto p = replace_farthest_link(*g.index, g.index->vector_slots, *b, s,
                                 g.vec(g.index->node_map.find(5)));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, 1u);
  g.link(b, 0, {far_b->dense_number, far_a->dense_number, near->dense_number});
  p = replace_farthest_link(*g.index, g.index->vector_slots, *b, snap(b),
                            g.vec(g.index->node_map.find(5)));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, 0u);
}

// A link that is the only counted way into its node is never replaced: the
// farthest link that may go is taken instead, when it is farther than the
// new node, and otherwise nothing (the forced back link then appends).
TEST_F(Links, OnlyWayIntoANodeIsNeverReplaced) {
  HnswNode* b = at(1, 0.0f);
  HnswNode* l1 = at(2, 1.0f);
  HnswNode* l2 = at(3, 2.0f);
  HnswNode* l3 = at(4, 3.0f);  // b's list is its only way in
  g.link(b, 0, {l1->dense_number, l2->dense_number, l3->dense_number});
  second_way_in({l1, l2});
  EXPECT_EQ(l3->layer0_in_links.load(), 1u);
  EXPECT_EQ(l2->layer0_in_links.load(), 2u);
  HnswNode* x = at(5, 2.5f);  // nearer than l3, not than l2
  EXPECT_FALSE(connect(1, 5, 0, 3));
  force(5, 1);
  LinkSnapshot s = snap(b);
  EXPECT_EQ(std::vector<std::uint32_t>(s.links.begin(), s.links.end()),
            (std::vector<std::uint32_t>{l1->dense_number, l2->dense_number, l3->dense_number,
                                        x->dense_number}));
  EXPECT_EQ(x->layer0_in_links.load(), 1u);
  HnswNode* y = at(6, 1.5f);  // nearer than l2, which has another way in
  EXPECT_TRUE(connect(1, 6, 0, 4));
  s = snap(b);
  EXPECT_EQ(s.links[1], y->dense_number);
  EXPECT_EQ(s.links[2], l3->dense_number);
  EXPECT_EQ(l2->layer0_in_links.load(), 1u);
  EXPECT_EQ(y->layer0_in_links.load(), 1u);
}

// A link back to a node with a short list (fewer than four links) from the
// first link of that list (its nearest neighbour when the list was set) is
// never replaced, even when the node has other ways in: a search that
// reaches the nearest neighbour must still lead to the node. The next
// farther link goes instead, or nothing. Longer lists, and lists that do not
// start with the neighbour, leave the link replaceable.
TEST(LinksBack, LinkBackToAShortListFromItsNearestIsKept) {
  struct Case {
    const char* name;
    std::vector<int> l3_list;  // indices into {b, l1, l2, far}
    bool kept;
  };
  for (const Case& c : {Case{"short, b first", {0, 2}, true},
                        Case{"short, b second", {2, 0}, false},
                        Case{"four links, b first", {0, 2, 1, 3}, false}}) {
    SCOPED_TRACE(c.name);
    Graph g(1, small_lists());
    HnswNode* b = g.add(1, {0.0f});
    HnswNode* l1 = g.add(2, {1.0f});
    HnswNode* l2 = g.add(3, {2.0f});
    HnswNode* l3 = g.add(4, {3.0f});
    HnswNode* far = g.add(7, {40.0f});
    g.link(b, 0, {l1->dense_number, l2->dense_number, l3->dense_number});
    g.link(far, 0, {l1->dense_number, l2->dense_number, l3->dense_number});  // second ways in
    const HnswNode* pick[] = {b, l1, l2, far};
    std::vector<std::uint32_t> list;
    for (int k : c.l3_list) list.push_back(pick[k]->dense_number);
    g.link(l3, 0, list);
    ASSERT_EQ(l3->layer0_in_links.load(), 2u);
    HnswNode* x = g.add(5, {2.5f});  // nearer to b than l3 only
    const bool written = add_connection(*g.index, g.index->vector_slots, 1, 5, g.vec(x), 0, 3);
    const LinkSnapshot s = b->layer(0).snapshot();
    EXPECT_EQ(written, !c.kept);
    EXPECT_EQ(s.links[2], c.kept ? l3->dense_number : x->dense_number);
    if (!c.kept) continue;
    HnswNode* y = g.add(6, {1.5f});  // nearer than l2 and l3: l2 goes
    EXPECT_TRUE(add_connection(*g.index, g.index->vector_slots, 1, 6, g.vec(y), 0, 3));
    const LinkSnapshot t = b->layer(0).snapshot();
    EXPECT_EQ(std::vector<std::uint32_t>(t.links.begin(), t.links.end()),
              (std::vector<std::uint32_t>{l1->dense_number, y->dense_number, l3->dense_number}));
  }
}

// Copies of one vector: a copy of the neighbour's vector, or of a vector its
// list already leads to, replaces no link, so the links to other vectors
// stay; the forced back link appends instead.
TEST_F(Links, IdenticalVectorsReplaceNothing) {
  auto [b, l1, l2, l3] = full_list_of_three();
  at(5, 0.0f);  // b's own vector
  EXPECT_FALSE(connect(1, 5, 0, 3));
  at(6, 1.0f);  // l1's vector
  EXPECT_FALSE(connect(1, 6, 0, 3));
  EXPECT_EQ(snap(b).version, 1u);
  force(5, 1);
  EXPECT_EQ(snap(b).links.size(), 4u);
  at(7, 1.5f);  // a distinct vector still replaces the farthest link
  EXPECT_TRUE(connect(1, 7, 0, 4));
  EXPECT_EQ(snap(b).links[2], g.index->node_map.find(7)->dense_number);
}

TEST_F(Links, UnresolvableLinksRefuseReplacementButForcedLinkAppends) {
  HnswNode* b = at(1, 0.0f);
  HnswNode* n = at(2, 5.0f);
  g.link(b, 0, {900, 901, 902});  // dense numbers the id table does not hold
  EXPECT_FALSE(connect(1, 2, 0, 3));
  EXPECT_EQ(snap(b).links.size(), 3u);
  force(2, 1);
  LinkSnapshot s = snap(b);
  ASSERT_EQ(s.links.size(), 4u);
  EXPECT_EQ(s.links[3], n->dense_number);
  EXPECT_EQ(s.version, 2u);
}

TEST_F(Links, ForcedBackLinkReplacesOrGrowsPastTheLimit) {
  HnswNode* b = at(1, 0.0f);
  std::vector<std::uint32_t> full;
  std::vector<const HnswNode*> nodes;
  for (u128 id : {2, 3, 4}) {
    nodes.push_back(at(id, static_cast<float>(id - 1)));
    full.push_back(nodes.back()->dense_number);
  }
  g.link(b, 0, full);  // links at 1, 2, 3; version 1
  second_way_in(nodes);
  HnswNode* x = at(5, 2.5f);
  force(5, 1);  // strictly nearer than the farthest: replaces it
  EXPECT_EQ(snap(b).links.size(), 3u);
  EXPECT_EQ(snap(b).links[2], x->dense_number);
  EXPECT_EQ(snap(b).version, 2u);
  at(6, 9.0f);
  force(6, 1);  // farther than every link: appended beyond m0
  EXPECT_EQ(snap(b).links.size(), 4u);
  at(7, -9.5f);
  force(7, 1);
  EXPECT_EQ(snap(b).links.size(), 5u);
  EXPECT_EQ(snap(b).version, 4u);
  force(7, 1);  // present already: nothing changes
  EXPECT_EQ(snap(b).version, 4u);
  force(404, 1);
  force(7, 404);
  EXPECT_EQ(snap(b).version, 4u);
}

// A published node can receive reverse links before it is linked itself
// (another insertion selected it). Setting its own list afterwards keeps
// them after the selection; otherwise the nodes that wrote them would lose
// their only in-link and could become unreachable.
TEST_F(Links, OwnListKeepsReverseLinksAddedBeforeIt) {
  auto links_of = [&](const HnswNode* n) {
    const LinkSnapshot sn = snap(n);
    return std::vector<std::uint32_t>(sn.links.begin(), sn.links.end());
  };
  HnswNode* y = at(1, 0.0f);
  HnswNode* x = at(2, 1.0f);
  HnswNode* a = at(3, 2.0f);
  HnswNode* b = at(4, 3.0f);
  EXPECT_TRUE(connect(1, 2, 0, 3));  // x's reverse link into y's empty list
  set_layer_links(*y, 0, DenseList{a->dense_number, b->dense_number, x->dense_number});
  EXPECT_EQ(links_of(y), (std::vector<std::uint32_t>{a->dense_number, b->dense_number, x->dense_number}));
  EXPECT_EQ(snap(y).version, 2u);
  set_layer_links(*a, 0, DenseList{b->dense_number});
  EXPECT_TRUE(connect(3, 1, 0, 3));
  EXPECT_TRUE(connect(3, 2, 0, 3));
  // A fresh selection goes first; links written before it follow in order.
  HnswNode* c = at(5, 4.0f);
  EXPECT_TRUE(connect(5, 2, 0, 3));
  EXPECT_TRUE(connect(5, 1, 0, 3));
  set_layer_links(*c, 0, DenseList{b->dense_number, y->dense_number});
  EXPECT_EQ(links_of(c), (std::vector<std::uint32_t>{b->dense_number, y->dense_number, x->dense_number}));
}

}  // namespace
}  // namespace lumora
