// The layer search and the neighbour selection against plain models of
// their steps, written here one step at a time as the algorithms read: heaps
// of whole IdCandidate records, one lookup per candidate, one distance per
// neighbour. On graphs built by insertion, with many equal distances, NaN
// distances and identifiers stored twice, every result must agree with the
// model record for record and bit for bit, tie order included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "graph_fixture.h"
#include "hnsw/index.h"

namespace lumora {
namespace {

using testing_support::bits_of;
using testing_support::config_with;
using testing_support::random_vector;

std::vector<IdCandidate> model_search_layer(const HnswIndex& index, const VectorRef& query,
                                            const std::vector<IdCandidate>& entries,
                                            std::uint64_t ef, std::uint64_t layer) {
  const VectorSlots& slots = index.vector_slots;
  std::vector<bool> visited;
  auto test_and_set = [&](std::uint32_t n) {
    if (n >= visited.size()) visited.resize(n + 1, false);
    const bool was = visited[n];
    visited[n] = true;
    return was;
  };
  // Each record carries the node it stands for: an entry's own node, or the
  // one the node map has under its identifier; a neighbour's node-table node.
  // That node is the one expanded.
  std::vector<IdCandidate> cand, res;
  for (const IdCandidate& e : entries) {
    const HnswNode* node = e.node_hint != nullptr ? e.node_hint : index.node_map.find(e.id);
    if (node != nullptr) test_and_set(node->dense_number);
    push_nearest(cand, IdCandidate(e.id, e.distance, node));
    push_farthest(res, IdCandidate(e.id, e.distance, node));
    if (res.size() > ef) (void)pop_farthest_id(res);
  }
  for (;;) {
    const std::optional<IdCandidate> c = pop_nearest_id(cand);
    if (!c) break;
    if (!res.empty() && res.size() >= ef && c->distance > res[0].distance) break;
    const HnswNode* node = c->node_hint;
    if (node == nullptr || layer > node->level) continue;
    LinkList links;
    node->layer(layer).copy_links(links);
    for (const std::uint32_t n : links) {
      if (test_and_set(n)) continue;
      const HnswNode* nb = index.node_table.get(n);
      if (nb == nullptr) continue;
      const float d = search_distance(index, query, stored_vector(slots, *nb));
      const IdCandidate r(nb->id, d, nb);
      if (res.size() < ef) {
        push_nearest(cand, r);
        push_farthest(res, r);
      } else if (!res.empty() && d < res[0].distance) {
        push_nearest(cand, r);
        (void)pop_farthest_id(res);
        push_farthest(res, r);
      }
    }
  }
  std::vector<IdCandidate> out;
  while (std::optional<IdCandidate> r = pop_farthest_id(res)) out.push_back(*r);
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<u128> model_select(const HnswIndex& index, const std::vector<IdCandidate>& cands,
                               std::uint64_t count) {
  std::vector<u128> out;
  const std::size_t n = cands.size();
  if (n <= count) {
    for (const IdCandidate& c : cands) out.push_back(c.id);
    return out;
  }
  std::vector<std::uint32_t> pos(n);
  for (std::size_t i = 0; i < n; ++i) pos[i] = static_cast<std::uint32_t>(i);
  auto by_distance = [&](std::uint32_t x, std::uint32_t y) {
    return cands[x].distance < cands[y].distance;
  };
  const bool any_nan = std::any_of(cands.begin(), cands.end(),
                                   [](const IdCandidate& c) { return std::isnan(c.distance); });
  if (n > 5 * count) {
    const std::size_t keep = static_cast<std::size_t>(5 * count);
    if (!any_nan) {
      std::nth_element(pos.begin(), pos.begin() + static_cast<std::ptrdiff_t>(keep), pos.end(),
                       by_distance);
    } else {
      std::stable_sort(pos.begin(), pos.end(), by_distance);
    }
    pos.resize(keep);
  }
  std::stable_sort(pos.begin(), pos.end(), by_distance);
  const VectorSlots& slots = index.vector_slots;
  std::vector<IdCandidate> accepted;
  for (const std::uint32_t p : pos) {
    const IdCandidate& x = cands[p];
    const HnswNode* xn = index.node_map.find(x.id);
    bool rejected = false;
    if (xn != nullptr) {
      for (const IdCandidate& s : accepted) {
        if (std::fabs(x.distance - s.distance) >= x.distance) continue;
        const HnswNode* sn = index.node_map.find(s.id);
        if (sn == nullptr) continue;
        if (x.distance > metric_distance(index, stored_vector(slots, *xn), stored_vector(slots, *sn))) {
          rejected = true;
          break;
        }
      }
    }
    if (rejected) continue;
    accepted.push_back(x);
    if (accepted.size() == count) break;
  }
  for (const IdCandidate& a : accepted) out.push_back(a.id);
  return out;
}

void expect_same(const std::vector<IdCandidate>& got, const std::vector<IdCandidate>& want,
                 const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].id == want[i].id) << what << " position " << i;
    ASSERT_EQ(got[i].node_hint, want[i].node_hint) << what << " position " << i;
    ASSERT_EQ(bits_of(got[i].distance), bits_of(want[i].distance)) << what << " position " << i;
  }
}

struct Case {
  std::uint64_t dim;
  std::uint8_t metric;
  int nodes;
  bool grid;  // small-integer coordinates: many equal distances
  bool nans;  // a few vectors near the float limit (refused with a NaN), and a NaN query
};

class ReferenceModel : public ::testing::TestWithParam<Case> {};

TEST_P(ReferenceModel, LayerSearchAndSelectionAgreeWithTheModels) {
  const Case tc = GetParam();
  HnswConfig cfg = config_with(tc.metric);
  cfg.normalize = false;
  auto idx = hnsw_index_new(tc.dim, cfg);
  std::mt19937 rng(1234 + static_cast<unsigned>(tc.dim));
  seed_level_rng(99);
  std::uniform_int_distribution<int> cell(-2, 2);
  auto point = [&] {
    std::vector<float> v = random_vector(rng, tc.dim);
    if (tc.grid) {
      for (float& x : v) x = static_cast<float>(cell(rng));
    }
    return v;
  };
  std::vector<std::vector<float>> data;
  for (int i = 0; i < tc.nodes; ++i) {
    data.push_back(point());
    // Identifiers in an order unrelated to the insertion order, so that tie
    // breaks by identifier are not also ties by dense number.
    const u128 id = make_u128(static_cast<std::uint64_t>((i * 7919) % 100003), i % 3);
    if (tc.nans && i % 97 == 5) {
      // A vector holding a NaN is refused; the same vector with an element
      // near the float limit is stored instead, so that some distances
      // overflow to infinity or come out unordered.
      data.back()[1] = std::numeric_limits<float>::quiet_NaN();
      ASSERT_FALSE(insert(*idx, id, data.back()).ok());
      data.back()[1] = (i % 2 == 0 ? 3e38f : -3e38f);
    }
    ASSERT_TRUE(insert(*idx, id, data.back()).ok());
  }
  // Some identifiers stored again with new vectors: their older nodes stay in
  // the graph with their links, and searches pass through both.
  for (int i = 0; i < tc.nodes; i += 9) {
    const u128 id = make_u128(static_cast<std::uint64_t>((i * 7919) % 100003), i % 3);
    ASSERT_TRUE(insert(*idx, id, point()).ok());
  }
  // Queries: fresh points, stored points (distance 0 to themselves, and
  // under the grid many exact ties), and a NaN query.
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 12; ++i) queries.push_back(point());
  for (int i = 0; i < 6; ++i) queries.push_back(data[static_cast<std::size_t>(i * 31 % tc.nodes)]);
  if (tc.nans) {
    queries.push_back(point());
    queries.back()[0] = std::numeric_limits<float>::quiet_NaN();
  }
  const HnswNode* entry = idx->node_map.find(*idx->entry_point);
  std::size_t compared = 0;
  for (const auto& qv : queries) {
    QuantizedVector q = quantize(F32Array(qv), Precision::F32);
    const VectorRef qr = make_vector_ref(q);
    for (std::uint64_t ef : {1u, 3u, 17u, 60u}) {
      std::vector<IdCandidate> e{
          IdCandidate(entry->id, metric_distance(*idx, qr, stored_vector(idx->vector_slots, *entry)))};
      for (std::uint64_t l = idx->max_level + 1; l-- > 0;) {
        const std::vector<IdCandidate> got = search_layer(*idx, idx->vector_slots, qr, e, ef, l);
        const std::vector<IdCandidate> want = model_search_layer(*idx, qr, e, ef, l);
        expect_same(got, want, "search_layer");
        for (std::uint64_t count : {2u, 5u, 16u}) {
          const SelectedList s = select_neighbors(*idx, idx->vector_slots, got, count);
          ASSERT_EQ(std::vector<u128>(s.begin(), s.end()), model_select(*idx, want, count))
              << "select_neighbors count " << count << " ef " << ef;
          // The form that also gives the nodes selects the same, and its
          // nodes stand for the same lookups.
          const Selection sel = select_neighbors_with_nodes(*idx, idx->vector_slots, got, count);
          ASSERT_TRUE(sel.ids == s);
          ASSERT_EQ(sel.nodes.size(), s.size());
          for (std::size_t i = 0; i < s.size(); ++i) {
            ASSERT_TRUE(sel.nodes[i] == nullptr || sel.nodes[i]->id == s[i]);
          }
          ASSERT_TRUE(collect_dense_numbers(*idx, sel) == collect_dense_numbers(*idx, s));
        }
        compared += got.size();
        e = got;
      }
    }
  }
  EXPECT_GT(compared, 1000u);  // the searches reached well beyond their entries
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, ReferenceModel,
    ::testing::Values(Case{3, 1, 700, true, true},      // fallback length, ties, NaN
                      Case{128, 0, 500, false, false},  // cosine kernels from cached sums
                      Case{128, 0, 300, true, false},   // cosine with exact ties
                      Case{768, 0, 250, false, true},   // fused kernels, parity-split sums
                      Case{256, 1, 300, false, false},  // four-accumulator Euclidean
                      Case{128, 2, 300, false, false}));  // negated dot product

}  // namespace
}  // namespace lumora
