// The standard search: the query converted like an inserted vector, a greedy
// descent through the upper layers and a best-first search of layer 0, all
// by identifier with the quantizer-aware search distance.
#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/container/small_vector.hpp>

#include "hnsw/search.h"

namespace lumora {

Error query_dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
  return make_error("Query dimension mismatch: expected " + std::to_string(expected) + ", got " +
                    std::to_string(got));
}

namespace {

// Hint to fetch the first 128 bytes (two lines) of the stored vector of
// dense number n, when the node table holds a node there whose vector slot
// is within the vector slots. Changes nothing else.
inline void prefetch_slot_vector(const VectorSlots& slots, const NodeTable& table,
                                 std::uint32_t n) noexcept {
  const HnswNode* node = table.get(n);
  if (node == nullptr || node->vector_slot >= slots.length()) return;
  const VectorRef& v = slots.get(node->vector_slot);
  const char* p = v.is_f32() ? reinterpret_cast<const char*>(v.f32)
                             : reinterpret_cast<const char*>(v.h);
  if (p == nullptr) return;
  __builtin_prefetch(p);
  __builtin_prefetch(p + 64);
}

}  // namespace

// The neighbours of one expanded candidate are handled in three passes that
// give the result of handling them one at a time: visited marks and
// node-table lookups in list order, then the distances of the neighbours
// that passed (evaluated together by search_distance_many, bit for bit what
// search_distance returns), then the heap decisions in list order. Marking,
// looking up and measuring do not depend on the decisions, so only the
// decisions need the list order.
std::vector<IdCandidate> search_layer_ids(const HnswIndex& index, const VectorSlots& slots,
                                          const NodeTable& table, const VectorRef& query,
                                          std::span<const IdCandidate> entries, std::uint64_t ef,
                                          std::uint64_t layer) {
  ScratchBorrow scratch;
  std::vector<IdCandidate>& cand = scratch->candidates;
  std::vector<IdCandidate>& res = scratch->results;
  const NodeMap& map = index.node_map;

  for (const IdCandidate& e : entries) {
    HnswNode* node = resolve_candidate(map, e);
    if (node != nullptr) scratch->test_and_set_visited(node->dense_number);
    const IdCandidate c(e.id, e.distance, node);
    push_nearest(cand, c);
    push_farthest(res, c);
    if (res.size() > ef) (void)pop_farthest_id(res);
  }

  boost::container::small_vector<std::uint32_t, 64> links;
  boost::container::small_vector<const HnswNode*, 64> found;
  boost::container::small_vector<const VectorRef*, 64> vecs;
  boost::container::small_vector<float, 64> dists;

  for (;;) {
    std::optional<IdCandidate> top = pop_nearest_id(cand);
    if (!top) break;
    const IdCandidate c = *top;
    if (!res.empty() && res.size() >= ef && c.distance > res[0].distance) break;
    HnswNode* node = resolve_candidate(map, c);
    if (node == nullptr || layer > node->level) continue;
    node->layer(layer).copy_links(links);

    found.clear();
    vecs.clear();
    const std::size_t count = links.size();
    for (std::size_t j = 0; j < count; ++j) {
      if (j + 4 < count) prefetch_slot_vector(slots, table, links[j + 4]);
      const std::uint32_t n = links[j];
      if (scratch->test_and_set_visited(n)) continue;
      const HnswNode* nb = table.get(n);
      if (nb == nullptr) continue;
      found.push_back(nb);
      vecs.push_back(&stored_vector(slots, *nb));
    }
    if (found.empty()) continue;
    dists.resize(found.size());
    search_distance_many(index, query, vecs.data(), vecs.size(), dists.data());

    for (std::size_t j = 0; j < found.size(); ++j) {
      const float d = dists[j];
      const IdCandidate nc(found[j]->id, d, found[j]);
      if (res.size() < ef) {
        push_nearest(cand, nc);
        push_farthest(res, nc);
      } else if (!res.empty() && d < res[0].distance) {
        push_nearest(cand, nc);
        (void)pop_farthest_id(res);
        push_farthest(res, nc);
      }
    }
  }

  std::vector<IdCandidate>& out = scratch->output;
  out.reserve(res.size());
  while (std::optional<IdCandidate> r = pop_farthest_id(res)) out.push_back(*r);
  std::reverse(out.begin(), out.end());
  std::vector<IdCandidate> result = std::move(out);
  out = std::vector<IdCandidate>();
  return result;
}

std::vector<std::uint64_t> probe_partitions(const PartitionTable& table, const float* query,
                                            std::size_t len) {
  std::vector<std::uint64_t> found;
  if (table.centroids.empty()) return found;
  std::optional<std::uint64_t> best;
  float best_d = 0.0f;
  for (std::size_t p = 0; p < table.centroids.size(); ++p) {
    const std::vector<float>& c = table.centroids[p];
    if (c.size() != len) continue;
    const float d = inorder_l2_squared(query, c.data(), len);
    if (!best || d < best_d) {
      best = p;
      best_d = d;
    }
  }
  if (best) found.push_back(*best);
  return found;
}

Result<std::vector<SearchResult>> search(const HnswIndex& index, const float* query,
                                         std::size_t len, std::size_t k) {
  if (len != index.dimension) return query_dimension_mismatch(index.dimension, len);

  std::optional<u128> entry_id;
  std::uint64_t top_level = 0;
  {
    std::shared_lock ge(index.entry_point_lock);
    {
      std::shared_lock gl(index.max_level_lock);
      top_level = index.max_level;
    }
    entry_id = index.entry_point;
  }
  if (!entry_id) return std::vector<SearchResult>{};

  // The vector slots and the node table are read without their locks (see
  // index.h): every value read is one a read lock held for the whole query
  // would also show.
  const VectorSlots& slots = index.vector_slots;
  const NodeTable& table = index.node_table;

  const HnswNode* entry = index.node_map.find(*entry_id);
  if (entry == nullptr) return make_error("Entry point not found");
  const VectorRef& entry_vector = stored_vector(slots, *entry);

  const std::uint8_t metric = index.config.metric;
  const bool unit_queries = metric == 0 && index.config.normalize;
  const QuantizedVector converted =
      convert_vector(index, std::vector<float>(query, query + len), unit_queries);
  const VectorRef q = make_vector_ref(converted);

  if (index.dimension > 512) {
    std::shared_lock gs(index.scheduler_lock);
    if (index.scheduler.partitions) {
      // The table never holds a centroid, so the probe finds nothing.
      (void)probe_partitions(*index.scheduler.partitions, query, len);
    }
  }

  const float d0 = unit_queries ? distance_from_dot(metric, q, entry_vector)
                                : metric_distance(index, q, entry_vector);
  std::vector<IdCandidate> entries{IdCandidate(*entry_id, d0, entry)};
  for (std::uint64_t layer = top_level; layer > 0; --layer) {
    entries = search_layer_ids(index, slots, table, q, entries, 1, layer);
  }

  const std::uint64_t ef = std::max<std::uint64_t>(index.ef_search.load(std::memory_order_relaxed), k);
  const std::vector<IdCandidate> found = search_layer_ids(index, slots, table, q, entries, ef, 0);

  const std::size_t n = std::min(k, found.size());
  std::vector<SearchResult> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(SearchResult{found[i].id, found[i].distance});
  return out;
}

}  // namespace lumora
