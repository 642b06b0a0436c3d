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

Error query_not_finite() { return make_error("Query holds a NaN or infinite value"); }

// The neighbours of one expanded candidate are handled in passes that give
// the result of handling them one at a time: the visited marks in list
// order (with the look-ahead prefetch of the vector four positions on), the
// node-table entries, which hold each neighbour's identifier and the
// location and sums of its stored vector, then the distances of the
// neighbours that passed, evaluated together by search_distance_many (bit
// for bit what search_distance returns), and last the heap decisions in
// list order. Marking, looking up and measuring do not depend on the
// decisions, so only the decisions need the list order.
//
// A node-table entry's vector is its node's stored vector by the
// stored-vector rule (cell_vector, index.h), so the neighbours are measured
// without reading their nodes.
std::vector<IdCandidate> search_layer_ids(const HnswIndex& index, const VectorSlots& slots,
                                          const NodeTable& table, const VectorRef& query,
                                          std::span<const IdCandidate> entries, std::uint64_t ef,
                                          std::uint64_t layer) {
  ScratchBorrow scratch;
  std::vector<IdCandidate>& cand = scratch->candidates;
  std::vector<IdCandidate>& res = scratch->results;
  const NodeMap& map = index.node_map;

  for (const IdCandidate& e : entries) {
    HnswNode* node = expansion_node(map, e);
    if (node != nullptr) scratch->test_and_set_visited(node->dense_number);
    const IdCandidate c(e.id, e.distance, node);
    detail::heap_push_inline<true>(cand, c);
    detail::heap_push_inline<false>(res, c);
    IdCandidate dropped;
    if (res.size() > ef) (void)detail::heap_pop_inline<false>(res, dropped);
  }

  boost::container::small_vector<std::uint32_t, 64> links;
  boost::container::small_vector<bool, 64> kept;
  boost::container::small_vector<const NodeCell*, 64> found;
  boost::container::small_vector<VectorRef, 64> refs;
  boost::container::small_vector<const VectorRef*, 64> vecs;
  boost::container::small_vector<float, 64> dists;
  // Up to eight lines of each measured vector are fetched ahead.
  const std::size_t elem = slots.precision() == Precision::F32 ? sizeof(float) : 2;
  const std::size_t prefetch_bytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(slots.dimension(), 512 / elem)) * elem;

  for (;;) {
    IdCandidate c;
    if (!detail::heap_pop_inline<true>(cand, c)) break;
    if (!res.empty() && res.size() >= ef && c.distance > res[0].distance) break;
    HnswNode* node = expansion_node(map, c);
    if (node == nullptr || layer > node->level) continue;
    if (!cand.empty()) {
      // The candidate now nearest is likely expanded next: fetch its list.
      const HnswNode* next = cand[0].node_hint;
      if (next != nullptr && next->level >= layer) {
        const char* l = reinterpret_cast<const char*>(&next->layer(layer));
        prefetch_read(l);
        prefetch_read(l + 64);
        prefetch_read(l + 128);
      }
    }
    node->layer(layer).copy_links(links);

    // Marks in list order; the table entries of every number within the
    // table are fetched, so that the look-ahead below reads them from cache.
    const std::uint64_t table_len = table.length();
    const std::size_t count = links.size();
    kept.resize(count);
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint32_t n = links[j];
      const bool fresh = !scratch->test_and_set_visited(n);
      const bool in_table = n < table_len;
      if (in_table) prefetch_cell(table.cell(n));
      kept[j] = fresh && in_table;
    }
    found.clear();
    refs.clear();
    for (std::size_t j = 0; j < count; ++j) {
      if (j + 4 < count) {
        // Look-ahead: the first 128 bytes of the vector four positions on.
        const std::uint32_t ahead = links[j + 4];
        if (ahead < table_len) {
          const NodeCell* ac = table.cell(ahead);
          if (ac->load(std::memory_order_relaxed) != nullptr) {
            prefetch_read(ac->data);
            prefetch_read(static_cast<const char*>(ac->data) + 64);
          }
        }
      }
      if (!kept[j]) continue;
      const NodeCell* cell = table.cell(links[j]);
      if (cell->load(std::memory_order_acquire) == nullptr) continue;
      const char* data = static_cast<const char*>(cell->data);
      // The first four positions had no look-ahead.
      for (std::size_t off = j < 4 ? 0 : 128; off < prefetch_bytes; off += 64) {
        prefetch_read(data + off);
      }
      found.push_back(cell);
      refs.push_back(cell_vector(slots, *cell));
    }
    if (found.empty()) continue;
    vecs.resize(refs.size());
    for (std::size_t j = 0; j < refs.size(); ++j) vecs[j] = &refs[j];
    dists.resize(found.size());
    search_distance_many(index, query, vecs.data(), vecs.size(), dists.data());

    for (std::size_t j = 0; j < found.size(); ++j) {
      const float d = dists[j];
      const NodeCell* cell = found[j];
      const HnswNode* nb = cell->load(std::memory_order_relaxed);
      const IdCandidate nc(cell->id(), d, nb);
      if (res.size() < ef) {
        detail::heap_push_inline<true>(cand, nc);
        detail::heap_push_inline<false>(res, nc);
      } else if (!res.empty() && d < res[0].distance) {
        detail::heap_push_inline<true>(cand, nc);
        IdCandidate dropped;
        (void)detail::heap_pop_inline<false>(res, dropped);
        detail::heap_push_inline<false>(res, nc);
      } else {
        continue;
      }
      prefetch_read(nb);  // read again when it is expanded
    }
  }

  std::vector<IdCandidate>& out = scratch->output;
  out.reserve(res.size());
  IdCandidate r;
  while (detail::heap_pop_inline<false>(res, r)) out.push_back(r);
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
  if (first_non_finite(query, len) != len) return query_not_finite();

  // The entry point and top level together, as under both read locks.
  const EntryPointSnapshot snap = read_entry_point_snapshot(index);
  const std::optional<u128> entry_id = snap.entry_point;
  const std::uint64_t top_level = snap.max_level;
  if (!entry_id) return std::vector<SearchResult>{};

  // The vector slots and the node table are read without their locks (see
  // index.h): every value read is one a read lock held for the whole query
  // would also show.
  const VectorSlots& slots = index.vector_slots;
  const NodeTable& table = index.node_table;

  const HnswNode* entry = find_entry_node(index, *entry_id);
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

  std::vector<SearchResult> out;
  out.reserve(std::min(k, found.size()));
  ReportedIds reported;
  for (const IdCandidate& c : found) {
    if (out.size() == k) break;
    const bool current = c.node_hint != nullptr ? still_registered(*c.node_hint)
                                                : index.node_map.contains(c.id);
    if (current && reported.first(c.id)) out.push_back(SearchResult{c.id, c.distance});
  }
  return out;
}

}  // namespace lumora
