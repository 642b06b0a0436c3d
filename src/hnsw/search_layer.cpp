// Best-first search of one layer, as run by every insertion path.
//
// The neighbours of one expanded candidate are handled in three passes that
// give the same result as handling them one at a time: the visited marks
// and the node-table lookups in list order, then the distances of all the
// neighbours that passed (evaluated together, see metric_distance_many),
// then the heap decisions in list order. Marking, looking up and measuring
// have no effect on one another, so only the decisions need the list order.
#include <algorithm>
#include <atomic>

#include <boost/container/small_vector.hpp>

#include "hnsw/index.h"

namespace lumora {

namespace {
std::atomic<bool> g_batched{true};
}  // namespace

void set_batched_layer_distances(bool on) noexcept { g_batched.store(on, std::memory_order_relaxed); }

std::vector<IdCandidate> search_layer(const HnswIndex& index, const VectorSlots& slots,
                                      const VectorRef& query, std::span<const IdCandidate> entries,
                                      std::uint64_t ef, std::uint64_t layer) {
  ScratchBorrow scratch;
  std::vector<IdCandidate>& cand = scratch->candidates;
  std::vector<IdCandidate>& res = scratch->results;
  const NodeMap& map = index.node_map;
  const NodeTable& table = index.node_table;

  for (const IdCandidate& e : entries) {
    HnswNode* node = map.find(e.id);
    if (node != nullptr) scratch->test_and_set_visited(node->dense_number);
    const IdCandidate c(e.id, e.distance, node);
    push_nearest(cand, c);
    push_farthest(res, c);
    if (res.size() > ef) (void)pop_farthest_id(res);
  }

  boost::container::small_vector<std::uint32_t, 64> links;
  boost::container::small_vector<const NodeCell*, 64> cells;
  boost::container::small_vector<const NodeCell*, 64> found;
  boost::container::small_vector<VectorRef, 64> refs;
  boost::container::small_vector<const VectorRef*, 64> vecs;
  // Up to eight lines of each neighbour's vector are prefetched.
  const std::size_t elem = slots.precision() == Precision::F32 ? 4 : 2;
  const std::size_t prefetch_bytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(slots.dimension(), 512 / elem)) * elem;
  boost::container::small_vector<float, 64> dists;

  for (;;) {
    std::optional<IdCandidate> top = pop_nearest_id(cand);
    if (!top) break;
    const IdCandidate c = *top;
    if (!res.empty() && res.size() >= ef && c.distance > res[0].distance) break;
    HnswNode* node = resolve_candidate(map, c);
    if (node == nullptr || layer > node->level) continue;
    node->layer(layer).copy_links(links);

    // Marks and table lookups in list order, in passes so that the memory
    // reads of one neighbour overlap those of the others: the table entries
    // first, then the first lines of the vectors they point to. A neighbour
    // is measured from its table entry, which holds its identifier and
    // stored vector, without reading the node itself.
    cells.clear();
    const std::uint64_t table_len = table.length();
    for (const std::uint32_t n : links) {
      if (scratch->test_and_set_visited(n)) continue;
      if (n >= table_len) continue;
      const NodeCell* cell = table.cell(n);
      prefetch_read(cell);
      cells.push_back(cell);
    }
    found.clear();
    refs.clear();
    for (const NodeCell* cell : cells) {
      if (cell->load(std::memory_order_acquire) == nullptr) continue;
      const char* data = static_cast<const char*>(cell->data);
      for (std::size_t off = 0; off < prefetch_bytes; off += 64) prefetch_read(data + off);
      found.push_back(cell);
      refs.push_back(cell_vector(slots, *cell));
    }
    if (found.empty()) continue;
    vecs.resize(refs.size());
    for (std::size_t j = 0; j < refs.size(); ++j) vecs[j] = &refs[j];
    dists.resize(found.size());
    if (g_batched.load(std::memory_order_relaxed)) {
      search_distance_many(index, query, vecs.data(), vecs.size(), dists.data());
    } else {
      for (std::size_t j = 0; j < vecs.size(); ++j) dists[j] = search_distance(index, query, *vecs[j]);
    }

    for (std::size_t j = 0; j < found.size(); ++j) {
      const float d = dists[j];
      const NodeCell* cell = found[j];
      const IdCandidate nc(cell->id, d, cell->load(std::memory_order_relaxed));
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
  while (std::optional<IdCandidate> r = pop_farthest_id(res)) out.push_back(*r);
  std::reverse(out.begin(), out.end());
  std::vector<IdCandidate> result = std::move(out);
  out = std::vector<IdCandidate>();
  return result;
}

}  // namespace lumora
