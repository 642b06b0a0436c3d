// Best-first search of one layer, as run by every insertion path.
//
// The neighbours of one expanded candidate are handled in three passes that
// give the same result as handling them one at a time: the visited marks
// and the node-table lookups in list order, then the distances of all the
// neighbours that passed (evaluated together, see search_distance_cells),
// then the heap decisions in list order. Marking, looking up and measuring
// have no effect on one another, so only the decisions need the list order.
//
// The two heaps hold 8-byte keys (distance, position in the search's table
// of candidates) instead of whole IdCandidate records. A key compares like
// the record it stands for (distance first, then the identifier found in the
// table), and the heap steps are those of candidates.h, so every push and
// removal moves the same elements as it would move records: the results, tie
// order included, are those of record heaps.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "hnsw/index.h"
#include "platform/thread_state.h"

namespace lumora {

namespace {

std::atomic<bool> g_batched{true};

struct HeapKey {
  float distance;
  std::uint32_t slot;  // position in LayerSearchState::ids / nodes
};

// Per-thread working storage of search_layer, beside the thread's scratch
// buffers (whose borrow guards it: layer searches never nest on a thread).
struct LayerSearchState {
  std::vector<HeapKey> candidates;
  std::vector<HeapKey> results;
  std::vector<u128> ids;                 // identifier of each pushed candidate
  std::vector<const HnswNode*> nodes;    // its node hint
  std::vector<std::uint32_t> links;      // the copied list of the expanded node
  std::vector<const NodeCell*> cells;    // neighbours not visited before
  std::vector<const NodeCell*> found;    // those whose node is stored
  std::vector<float> dists;
};
LUMORA_THREAD_STATE(LayerSearchState, t_state)

// The calling thread's state, found once per search: kept out of line so that
// the compiler does not fold the thread-local address into the heap routines
// (in a shared library every such use is a call to the TLS resolver).
[[gnu::noinline]] LayerSearchState& layer_search_state() noexcept { return t_state(); }

// The two heaps of the search on keys, with the heap steps of candidates.h
// (heap_push, heap_pop) and the candidate ordering of compare_candidates:
// the smaller distance is the greater candidate; equal or unordered
// distances: the larger identifier. NearerTop heaps (the candidate heap) put
// the greater candidate on top, the others (the result heap) the lesser.
template <bool NearerTop>
class KeyHeap {
 public:
  explicit KeyHeap(std::vector<HeapKey>& storage) noexcept : h_(storage) {}

  bool empty() const noexcept { return h_.empty(); }
  std::size_t size() const noexcept { return h_.size(); }
  const HeapKey& top() const noexcept { return h_[0]; }

  // Appends and lets the element rise while it sits above its parent.
  void push(const HeapKey& v, const u128* ids) {
    h_.push_back(v);
    HeapKey* h = h_.data();
    std::size_t pos = h_.size() - 1;
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (!above(v, h[parent], ids)) break;
      h[pos] = h[parent];
      pos = parent;
    }
    h[pos] = v;
  }

  // Removes the top: the last element goes to the root, sinks to the bottom
  // along the child that sits above the other (the right one when neither
  // does), then rises.
  HeapKey pop(const u128* ids) noexcept {
    HeapKey item = h_.back();
    h_.pop_back();
    const std::size_t end = h_.size();
    if (end == 0) return item;
    HeapKey* h = h_.data();
    const HeapKey hole = item;
    item = h[0];
    std::size_t pos = 0;
    std::size_t child = 1;
    while (end >= 2 && child <= end - 2) {
      child += above(h[child], h[child + 1], ids) ? 0 : 1;
      h[pos] = h[child];
      pos = child;
      child = 2 * pos + 1;
    }
    if (child == end - 1) {
      h[pos] = h[child];
      pos = child;
    }
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (!above(hole, h[parent], ids)) break;
      h[pos] = h[parent];
      pos = parent;
    }
    h[pos] = hole;
    return item;
  }

 private:
  // Whether a sits above b.
  static bool above(const HeapKey& a, const HeapKey& b, const u128* ids) noexcept {
    const bool lt = a.distance < b.distance;
    const bool gt = a.distance > b.distance;
    if (__builtin_expect(lt | gt, 1)) return NearerTop ? lt : gt;
    const u128 x = ids[a.slot];
    const u128 y = ids[b.slot];
    return NearerTop ? x > y : x < y;
  }

  std::vector<HeapKey>& h_;
};

}  // namespace

void set_batched_layer_distances(bool on) noexcept { g_batched.store(on, std::memory_order_relaxed); }

std::vector<IdCandidate> search_layer(const HnswIndex& index, const VectorSlots& slots,
                                      const VectorRef& query, std::span<const IdCandidate> entries,
                                      std::uint64_t ef, std::uint64_t layer) {
  ScratchBorrow scratch;
  LayerSearchState& st = layer_search_state();
  st.candidates.clear();
  st.results.clear();
  KeyHeap<true> cand(st.candidates);
  KeyHeap<false> res(st.results);
  std::vector<u128>& ids = st.ids;
  std::vector<const HnswNode*>& hints = st.nodes;
  ids.clear();
  hints.clear();
  const NodeMap& map = index.node_map;
  const NodeTable& table = index.node_table;

  auto add = [&](u128 id, const HnswNode* hint) {
    ids.push_back(id);
    hints.push_back(hint);
    return static_cast<std::uint32_t>(ids.size() - 1);
  };

  for (const IdCandidate& e : entries) {
    // The node the entry stands for: its own when it comes with one, else
    // the node map's.
    HnswNode* node = expansion_node(map, e);
    if (node != nullptr) scratch->test_and_set_visited(node->dense_number);
    const HeapKey k{e.distance, add(e.id, node)};
    cand.push(k, ids.data());
    res.push(k, ids.data());
    if (res.size() > ef) (void)res.pop(ids.data());
  }

  std::vector<std::uint32_t>& links = st.links;
  std::vector<const NodeCell*>& cells = st.cells;
  std::vector<const NodeCell*>& found = st.found;
  std::vector<float>& dists = st.dists;
  // The first two lines of each neighbour's vector are prefetched; the
  // hardware streams the rest once the kernel reads them in order.
  const std::size_t elem = slots.precision() == Precision::F32 ? 4 : 2;
  const std::size_t prefetch_bytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(slots.dimension(), 128 / elem)) * elem;
  const bool batched = g_batched.load(std::memory_order_relaxed);

  for (;;) {
    if (cand.empty()) break;
    const HeapKey c = cand.pop(ids.data());
    if (!res.empty() && res.size() >= ef && c.distance > res.top().distance) break;
    if (!cand.empty()) {
      // The node likely expanded next: its header line and link list are
      // fetched while this candidate's neighbours are measured.
      if (const HnswNode* next = hints[cand.top().slot]) {
        prefetch_read(&next->in_node_map);
        const char* list = static_cast<const char*>(layer_links_address(next, layer));
        prefetch_read(list);
        prefetch_read(list + 64);
      }
    }
    HnswNode* node = expansion_node(map, IdCandidate(ids[c.slot], c.distance, hints[c.slot]));
    if (node == nullptr || layer > node->level) continue;
    node->layer(layer).copy_links(links);

    // Marks and table lookups in list order, in passes so that the memory
    // reads of one neighbour overlap those of the others: the table entries
    // first, then the first lines of the vectors they point to. A neighbour
    // is measured from its table entry, which holds its identifier and
    // stored vector, without reading the node itself.
    const std::uint64_t table_len = table.length();
    const std::size_t count = links.size();
    cells.resize(count);
    std::size_t m = 0;
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint32_t n = links[j];
      if (scratch->test_and_set_visited(n)) continue;
      if (n >= table_len) continue;
      const NodeCell* cell = table.cell(n);
      prefetch_cell(cell);
      cells[m++] = cell;
    }
    if (m == 0) continue;
    found.resize(m);
    std::size_t f = 0;
    for (std::size_t j = 0; j < m; ++j) {
      const NodeCell* cell = cells[j];
      if (cell->load(std::memory_order_acquire) == nullptr) continue;
      const char* data = static_cast<const char*>(cell->data);
      for (std::size_t off = 0; off < prefetch_bytes; off += 64) prefetch_read(data + off);
      found[f++] = cell;
    }
    if (f == 0) continue;
    dists.resize(f);
    if (batched) {
      search_distance_cells(index, slots, query, found.data(), f, dists.data());
    } else {
      for (std::size_t j = 0; j < f; ++j) {
        dists[j] = search_distance(index, query, cell_vector(slots, *found[j]));
      }
    }

    for (std::size_t j = 0; j < f; ++j) {
      const float d = dists[j];
      if (res.size() < ef) {
        const NodeCell* cell = found[j];
        const HnswNode* nb = cell->load(std::memory_order_relaxed);
        const HeapKey k{d, add(cell->id(), nb)};
        cand.push(k, ids.data());
        res.push(k, ids.data());
      } else if (!res.empty() && d < res.top().distance) {
        const NodeCell* cell = found[j];
        const HnswNode* nb = cell->load(std::memory_order_relaxed);
        const HeapKey k{d, add(cell->id(), nb)};
        cand.push(k, ids.data());
        (void)res.pop(ids.data());
        res.push(k, ids.data());
      }
    }
  }

  // The result is the scratch output list itself, handed to the caller.
  std::vector<IdCandidate>& out = scratch->output;
  out.reserve(res.size());
  while (!res.empty()) {
    const HeapKey r = res.pop(ids.data());
    out.emplace_back(ids[r.slot], r.distance, hints[r.slot]);
  }
  std::reverse(out.begin(), out.end());
  std::vector<IdCandidate> result = std::move(out);
  out = std::vector<IdCandidate>();
  return result;
}

}  // namespace lumora
