// Neighbour selection and the reverse links of a new node.
//
// A link list is written only under its write lock and no other lock is taken
// while one is held: a change that needs distances is decided on a snapshot
// (links and version copied under the read lock) and written only if the
// version is still the snapshot's.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "hnsw/index.h"

namespace lumora {

namespace {

inline bool holds(std::span<const std::uint32_t> links, std::uint32_t d) noexcept {
  return std::find(links.begin(), links.end(), d) != links.end();
}

// Whether two stored vectors hold the same elements (identical inputs are
// stored identically).
inline bool same_vector(const VectorRef& a, const VectorRef& b) noexcept {
  if (a.precision != b.precision || a.size != b.size) return false;
  if (a.is_f32()) return std::memcmp(a.f32, b.f32, a.size * sizeof(float)) == 0;
  return std::memcmp(a.h, b.h, a.size * sizeof(std::uint16_t)) == 0;
}

// In-link counts of layer 0. A node's count is raised after a link to it is
// written and lowered before a link to it is replaced, so it never exceeds
// the links that really lead to it. A replacement may take a link only from
// a node whose count stays at 1 or more: a node that has a way in keeps one,
// whatever is inserted later.
inline void count_in_link(const HnswNode& n) noexcept {
  n.layer0_in_links.fetch_add(1, std::memory_order_relaxed);
}

// Whether the link to dense number x may be replaced: its node has another
// counted in-link.
inline bool replaceable(const HnswIndex& index, std::uint32_t x) noexcept {
  const HnswNode* n = index.node_table.get(x);
  return n != nullptr && n->layer0_in_links.load(std::memory_order_relaxed) >= 2;
}

// Takes one counted in-link from the node at x, when it keeps another; false
// (and nothing changed) otherwise. Called under the write lock of the list
// that loses the link.
inline bool release_in_link(const HnswIndex& index, std::uint32_t x) noexcept {
  const HnswNode* n = index.node_table.get(x);
  if (n == nullptr) return false;
  std::uint32_t c = n->layer0_in_links.load(std::memory_order_relaxed);
  while (c >= 2) {
    if (n->layer0_in_links.compare_exchange_weak(c, c - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// Whether b's link to dense number x is the link back from x's nearest
// neighbour to a node with a short layer-0 list (fewer than
// kShortLayer0List links) or an early node (in the first 1/kEarlyNodeDiv of
// the node table): x's list starts with b (a list's first link is the
// nearest of the selection it was set from, or the nearest of the list that
// the layer-0 check found since). Such a link is kept. A node whose
// selection kept one or two of its candidates (the nearest stood between it
// and all the others), and a node linked while the index was much smaller
// (its other in-links come from the nodes near it then, now far away), are
// reached from their own neighbourhood through that link alone: once it is
// replaced away, a search for the node that reaches its nearest neighbour
// ends there. Other lists are left alone: keeping every such link keeps the
// lists of nodes that are many nodes' nearest from taking nearer links,
// which costs recall.
inline bool links_back_to_nearest(const HnswIndex& index, const HnswNode& b, std::uint32_t x) {
  const HnswNode* n = index.node_table.get(x);
  if (n == nullptr || n == &b) return false;
  const LayerLinks& list = n->layer(0);
  const bool early = x < index.node_table.length() / kEarlyNodeDiv;
  return (early || list.degree() < kShortLayer0List) &&
         list.first(n->dense_number) == b.dense_number;
}

// What farthest_link is told of a list beforehand and reports of its links.
struct LinkScan {
  float known = std::numeric_limits<float>::infinity();  // in: bound known beforehand
  float t = 0.0f;            // out: the distance from b to v
  bool measured = false;     // out: every link resolved from its registered node
  float largest = -std::numeric_limits<float>::infinity();  // out: of all links
  float others = -std::numeric_limits<float>::infinity();   // out: of all but the chosen one
  // in: b's layer-0 list, when `known` is its bound for the snapshot's
  // version (then the distances kept with the bound, when the list has
  // some, are those of the snapshot's links, which all lead to registered
  // nodes).
  const LayerLinks* bound_list = nullptr;
  bool from_kept = false;    // out: the kept distances were used
  // out, when measured and the list is no longer than kKeptLinkDistances:
  // the distances from b to the links, in list order.
  std::array<float, kKeptLinkDistances> distances{};
};

// The search (approximate) or metric distances from the vector bv of a
// list's node to the snapshot's links that resolve to a node: their positions
// in pos, their views in views, the distances in dist; all_registered is
// cleared when a link had to be resolved through its identifier or did not
// resolve.
//
// The links are resolved in passes, so that the memory reads of one link
// overlap those of the others: the node-table entries first, then the nodes
// they hold (whether each is still registered), then the first lines of the
// vectors. A link whose entry holds a registered node is measured from the
// entry (its identifier and stored vector); any other is resolved through
// the id table and the node map, as a lookup of its identifier does.
void measure_links(const HnswIndex& index, const LinkSnapshot& snapshot, const VectorRef& bv,
                   bool approximate, boost::container::small_vector<std::size_t, 64>& pos,
                   boost::container::small_vector<VectorRef, 64>& views,
                   boost::container::small_vector<float, 64>& dist, bool& all_registered) {
  const NodeTable& table = index.node_table;
  const std::uint64_t table_len = table.length();
  const std::size_t count = snapshot.links.size();
  boost::container::small_vector<const NodeCell*, 64> cells(count, nullptr);
  boost::container::small_vector<const HnswNode*, 64> held(count, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t x = snapshot.links[i];
    if (x >= table_len) continue;
    cells[i] = table.cell(x);
    prefetch_cell(cells[i]);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (cells[i] == nullptr) continue;
    held[i] = cells[i]->load(std::memory_order_acquire);
    if (held[i] != nullptr) {
      prefetch_read(&held[i]->in_node_map);
      prefetch_read(cells[i]->data);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const HnswNode* n = held[i];
    if (n != nullptr && n->in_node_map.load(std::memory_order_acquire)) {
      // The entry's node is the one registered under the entry's identifier
      // (the id table holds the same identifier, written before the entry).
      pos.push_back(i);
      views.push_back(cell_vector(index.vector_slots, *cells[i]));
      continue;
    }
    all_registered = false;
    const std::uint32_t x = snapshot.links[i];
    const std::optional<u128> id = index.id_table.get(x);
    if (!id || *id == kU128Max) continue;
    n = index.node_map.find(*id);
    if (n == nullptr) continue;
    pos.push_back(i);
    views.push_back(stored_vector(index.vector_slots, *n));
  }
  boost::container::small_vector<const VectorRef*, 64> vecs(views.size());
  for (std::size_t j = 0; j < views.size(); ++j) vecs[j] = &views[j];
  dist.resize(vecs.size());
  if (approximate) {
    search_distance_many(index, bv, vecs.data(), vecs.size(), dist.data());
  } else {
    metric_distance_many(index.config.metric, bv, vecs.data(), vecs.size(), dist.data());
  }
}

// The distances kept for a list, when it has a record, copied into dist
// without its lock: whether they are those of the snapshot's links, which
// the caller knows they were at the snapshot's version (its bound held
// then). They were unless a writer changed the list since; one that kept
// them again for the same version wrote the same distances.
bool read_kept_distances(const NodeTable& table, const LayerLinks& list,
                         const LinkSnapshot& snapshot,
                         boost::container::small_vector<float, 64>& dist) {
  const std::size_t count = snapshot.links.size();
  const LinkDistances* kept =
      table.kept_distances(list.kept_distances.load(std::memory_order_acquire));
  if (kept == nullptr || count > kKeptLinkDistances) return false;
  dist.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    dist[i] = std::atomic_ref<float>(const_cast<float&>(kept->d[i])).load(std::memory_order_acquire);
  }
  return list.unchanged_since(snapshot.version);
}

// The position of the link of `snapshot` farthest from the vector of the
// list's node b, when that link is strictly farther from it than the new
// vector v; links whose identifier or node cannot be resolved take no part, nor do
// links whose node has no other counted in-link (taking it would leave that
// node without a way in), nor b's link back to a node whose nearest
// neighbour b is (links_back_to_nearest). Among equal farthest distances the
// first position wins. Distances are search_distance when `approximate`, else
// metric_distance (b's vector first).
//
// A vector identical to the neighbour's, or to one that the list already
// leads to, replaces nothing: copies of one vector would otherwise push
// every link to other vectors out of each other's lists and close the copies
// off from the rest of the graph. Distinct vectors are never affected.
//
// With `scan`, a caller that knows an upper bound of the distances from b to
// the snapshot's links (scan->known) has v turned away at once when it is
// not nearer than that bound: no link would then be farther than v. When v
// is nearer, the distances kept with the bound are used in place of
// measuring the links, as long as the list has not changed. The scan also
// reports what the links measured (LinkScan).
std::optional<std::size_t> farthest_link(const HnswIndex& index, const HnswNode& b,
                                         const LinkSnapshot& snapshot, const VectorRef& v,
                                         bool approximate, LinkScan* scan = nullptr) {
  const NodeTable& table = index.node_table;
  const VectorRef bv = table_vector(index, b);
  if (same_vector(bv, v)) return std::nullopt;
  const float t = approximate ? search_distance(index, bv, v) : metric_distance(index, bv, v);
  if (scan != nullptr) {
    scan->t = t;
    // NaN distances are never farther than anything, so the bound is the
    // largest of the others; and no link is farther than a t at or above it.
    if (!(scan->known > t)) return std::nullopt;
  }
  const std::size_t count = snapshot.links.size();
  boost::container::small_vector<std::size_t, 64> pos;
  boost::container::small_vector<VectorRef, 64> views;
  boost::container::small_vector<float, 64> dist;
  bool all_registered = true;
  const bool known = scan != nullptr && scan->bound_list != nullptr &&
                     read_kept_distances(table, *scan->bound_list, snapshot, dist);
  if (known) {
    // Kept for this version of the list: nothing to read but the distances.
    scan->from_kept = true;
    pos.resize(count);
    for (std::size_t i = 0; i < count; ++i) pos[i] = i;
  } else {
    measure_links(index, snapshot, bv, approximate, pos, views, dist, all_registered);
  }
  // The view a measurement of the j-th measured link reads.
  auto view = [&](std::size_t j) {
    return known ? cell_vector(index.vector_slots, *table.cell(snapshot.links[pos[j]])) : views[j];
  };
  // The links farther from b than v, farthest first (the first position
  // among equal distances); the first of them that may be replaced is.
  boost::container::small_vector<std::uint32_t, 64> farther;
  for (std::size_t j = 0; j < pos.size(); ++j) {
    if (dist[j] == t && same_vector(view(j), v)) return std::nullopt;
    if (dist[j] > t) farther.push_back(static_cast<std::uint32_t>(j));
  }
  // Taken farthest first: the farthest left (the first of equals) is tried
  // and dropped from the rest until one may be replaced. The first try
  // nearly always decides, so nothing is sorted.
  std::optional<std::size_t> chosen;
  while (!farther.empty()) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < farther.size(); ++k) {
      if (dist[farther[k]] > dist[farther[best]]) best = k;
    }
    const std::uint32_t j = farther[best];
    const std::uint32_t x = snapshot.links[pos[j]];
    if (replaceable(index, x) && !links_back_to_nearest(index, b, x)) {
      chosen = pos[j];
      break;
    }
    farther.erase(farther.begin() + static_cast<std::ptrdiff_t>(best));
  }
  if (scan != nullptr) {
    scan->measured = all_registered;
    if (all_registered && count <= kKeptLinkDistances) {
      std::copy(dist.begin(), dist.end(), scan->distances.begin());
    }
    for (std::size_t j = 0; j < pos.size(); ++j) {
      scan->largest = std::max(scan->largest, dist[j]);
      if (!chosen || pos[j] != *chosen) scan->others = std::max(scan->others, dist[j]);
    }
  }
  return chosen;
}

// What a replacement attempt learns of a full layer-0 list, kept in its
// node's table entry: the largest search distance from the node to its
// links, for the list's version and the node map's replacement count. While
// both are unchanged the links lead to the same registered nodes, so their
// distances are the same, and a new node at that distance or farther cannot
// replace any of them. Only bounds over links that all lead to registered
// nodes are kept (a link to an unregistered node takes no part in a
// replacement now, but may once its identifier is stored again).
//
// With the bound, the distances themselves are kept, position by position,
// in a record of the node table that the list names: a new node nearer than
// the bound is then decided on them, without reading the links' vectors.
// Records are made as lists are first measured (in the builds measured,
// about one node in five on clustered data and one in twelve on
// Fashion-MNIST had one), and every bound kept for a list of kKeptLinkDistances
// links or fewer writes its record, so a bound that holds for a version
// has that version's distances in the record.
class LinkBound {
 public:
  LinkBound(const HnswIndex& index, const HnswNode& b) noexcept
      : cell_(index.node_table.cell_of(b)),
        table_(index.node_table),
        list_(b.layer(0)),
        map_(index.node_map) {}

  // The bound known for the list at `version`, or +infinity; under the
  // list's write lock.
  float known(std::uint64_t version) const noexcept {
    if (cell_ == nullptr || cell_->bound_version != version + 1 ||
        cell_->bound_replacements != map_.replacements()) {
      return std::numeric_limits<float>::infinity();
    }
    return cell_->link_bound;
  }
  // Keeps the bound for the list at `version`, measured while the node map
  // had `replacements` replacements, with the distances to its `count`
  // links (in list order) when the list is no longer than
  // kKeptLinkDistances; under the list's write lock.
  void keep(std::uint64_t version, std::uint64_t replacements, float bound, const float* dists,
            std::size_t count) const noexcept {
    if (cell_ == nullptr || map_.replacements() != replacements) return;
    if (count <= kKeptLinkDistances) {
      std::uint32_t ref = list_.kept_distances.load(std::memory_order_relaxed);
      if (ref == 0) {
        ref = table_.new_kept_distances();
        list_.kept_distances.store(ref, std::memory_order_release);
      }
      if (LinkDistances* kept = table_.kept_distances(ref)) {
        for (std::size_t i = 0; i < count; ++i) {
          std::atomic_ref<float>(kept->d[i]).store(dists[i], std::memory_order_release);
        }
      }
    }
    cell_->link_bound = bound;
    cell_->bound_version = version + 1;
    cell_->bound_replacements = replacements;
  }

 private:
  const NodeCell* cell_;
  const NodeTable& table_;
  const LayerLinks& list_;
  const NodeMap& map_;
};

// Whether the view v is the stored view s, as a later measurement of a link
// to s's node reads it.
bool is_stored_view(const VectorRef& v, const VectorRef& s) noexcept {
  auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  return v.precision == s.precision && v.size == s.size && v.f32 == s.f32 && v.h == s.h &&
         bits(v.sum_squares) == bits(s.sum_squares) &&
         bits(v.kernel_self_dot) == bits(s.kernel_self_dot) &&
         bits(v.split_self_dot) == bits(s.split_self_dot);
}

enum class Replace { Written, NoCandidate, Failed };

// Writes the node a (of vector v) in place of the farthest link of the
// snapshot when that link is farther from b than a, without waiting for the
// write lock. `known` is the list's bound at the snapshot's version (read
// from `bound` under the lock), +infinity when none is known. The decision
// is that of replace_farthest_link; the bound only spares the measuring.
Replace try_replacement(const HnswIndex& index, const VectorSlots& slots, const HnswNode& b,
                        LayerLinks& list, const LinkSnapshot& snapshot, const HnswNode& a,
                        const VectorRef& v, const LinkBound& bound, float known) {
  const std::uint32_t d = a.dense_number;
  // Read before any link is resolved: a bound is kept only if no node was
  // replaced while it was measured.
  const std::uint64_t replacements = index.node_map.replacements();
  LinkScan scan;
  scan.known = known;
  if (known != std::numeric_limits<float>::infinity()) scan.bound_list = &list;
  const std::optional<std::size_t> p = farthest_link(index, b, snapshot, v, true, &scan);
  const std::size_t count = snapshot.links.size();
  if (!p) {
    if (scan.measured && !scan.from_kept && list.lock.try_lock()) {
      if (list.version == snapshot.version) {
        bound.keep(snapshot.version, replacements, scan.largest, scan.distances.data(), count);
      }
      list.lock.unlock();
    }
    return Replace::NoCandidate;
  }
  if (!list.lock.try_lock()) return Replace::Failed;
  if (list.version != snapshot.version) {
    list.lock.unlock();
    return Replace::Failed;
  }
  if (!release_in_link(index, list.links[*p])) {
    if (scan.measured) {
      bound.keep(snapshot.version, replacements, scan.largest, scan.distances.data(), count);
    }
    list.lock.unlock();
    return Replace::NoCandidate;
  }
  list.links.set(*p, d);
  list.version += 1;
  // The new list: the measured links but the replaced one, and a at the
  // distance just measured (when v is what a measurement of a reads).
  if (scan.measured && is_stored_view(v, stored_vector(slots, a))) {
    if (count <= kKeptLinkDistances) scan.distances[*p] = scan.t;
    bound.keep(list.version, replacements, std::max(scan.others, scan.t), scan.distances.data(),
               count);
  }
  list.lock.unlock();
  if (&a != &b) count_in_link(a);
  return Replace::Written;
}

}  // namespace

namespace {

// select_neighbors, also giving for each selected identifier the node it was
// known by (see Selection).
void select_into(const HnswIndex& index, std::span<const IdCandidate> candidates,
                 std::uint64_t count, SelectedList& out, SelectedNodes* nodes) {
  const std::size_t n = candidates.size();
  if (n <= count) {
    for (const IdCandidate& c : candidates) {
      out.push_back(c.id);
      if (nodes != nullptr) nodes->push_back(c.node_hint);
    }
    return;
  }
  boost::container::small_vector<std::uint32_t, 128> pos(n);
  for (std::size_t i = 0; i < n; ++i) pos[i] = static_cast<std::uint32_t>(i);
  auto by_distance = [&](std::uint32_t x, std::uint32_t y) {
    return candidates[x].distance < candidates[y].distance;
  };
  const bool any_nan = std::any_of(candidates.begin(), candidates.end(),
                                   [](const IdCandidate& c) { return std::isnan(c.distance); });
  if (count <= n / 5 && n > 5 * count) {
    const std::size_t keep = static_cast<std::size_t>(5 * count);
    if (!any_nan) {
      std::nth_element(pos.begin(), pos.begin() + static_cast<std::ptrdiff_t>(keep), pos.end(),
                       by_distance);
    } else {
      // '<' is no strict weak order with NaNs: a stable sort stays within
      // bounds whatever the comparisons say.
      std::stable_sort(pos.begin(), pos.end(), by_distance);
    }
    pos.resize(keep);
  }
  if (any_nan) {
    std::stable_sort(pos.begin(), pos.end(), by_distance);
  } else if (!std::is_sorted(pos.begin(), pos.end(), by_distance)) {
    // Without NaNs every stable sort gives the one order; insertion needs no
    // buffer, and the layer search hands its results over already sorted.
    for (std::size_t i = 1; i < pos.size(); ++i) {
      const std::uint32_t v = pos[i];
      std::size_t j = i;
      for (; j > 0 && by_distance(v, pos[j - 1]); --j) pos[j] = pos[j - 1];
      pos[j] = v;
    }
  }

  // The accepted candidates that need the exact test against x are measured
  // in groups of up to kGroup, in acceptance order, and tested in that order
  // until one rejects x: the same decisions as measuring them one at a time
  // (a distance has no side effect), with the group sharing one pass. Eight
  // distances at once take about the time of one (their sums run side by
  // side), so a group wastes little when its first member rejects x.
  //
  // Each accepted candidate keeps the node its last lookup found, with that
  // node's stored vector: while the node is still the one registered under
  // its identifier, it is what a lookup would give again. Stored vectors are
  // read from the nodes' table entries, which the layer search has just
  // read (table_vector).
  constexpr std::size_t kGroup = 8;
  struct Accepted {
    IdCandidate c;
    const HnswNode* node = nullptr;  // the node its last lookup found
    bool has_vector = false;         // whether `vector` is that node's, looked up for a test
    VectorRef vector;
  };
  boost::container::small_vector<Accepted, 32> accepted;
  auto vector_of = [&](Accepted& a) -> const VectorRef* {
    const HnswNode* sn = a.node;
    if (sn == nullptr || !a.has_vector || !sn->in_node_map.load(std::memory_order_acquire)) {
      sn = resolve_candidate(index.node_map, a.c);
      a.node = sn;
      a.has_vector = sn != nullptr;
      if (sn != nullptr) a.vector = table_vector(index, *sn);
    }
    return a.has_vector ? &a.vector : nullptr;
  };
  const std::uint8_t metric = index.config.metric;
  // The first accepted candidate is the one every later candidate is tested
  // against first, and most candidates that are rejected at all are rejected
  // by it. Those tests are measured ahead for the next kGroup candidates at
  // once, with its vector as the operand they share (a distance is the same
  // either way round): the sums of a group run side by side, so one pass
  // costs about what one test alone does. Each candidate of the window keeps
  // the node its lookup found, and whether it is tested (see below) and at
  // what distance.
  struct Ahead {
    const HnswNode* node = nullptr;
    VectorRef vector;
    bool tested = false;
    float distance = 0.0f;
  };
  std::array<Ahead, kGroup> ahead;
  std::size_t ahead_begin = 0, ahead_end = 0;  // the window, positions in pos
  auto measure_ahead = [&](std::size_t from) {
    ahead_begin = from;
    ahead_end = std::min(pos.size(), from + kGroup);
    Accepted& first = accepted.front();
    const VectorRef* fv = vector_of(first);
    const VectorRef* group[kGroup];
    std::size_t slot[kGroup];
    std::size_t g = 0;
    for (std::size_t k = from; k < ahead_end; ++k) {
      const IdCandidate& x = candidates[pos[k]];
      Ahead& a = ahead[k - from];
      a.node = resolve_candidate(index.node_map, x);
      a.tested = a.node != nullptr && fv != nullptr &&
                 !(std::fabs(x.distance - first.c.distance) >= x.distance);
      if (a.node == nullptr) continue;
      a.vector = table_vector(index, *a.node);
      if (a.tested) {
        group[g] = &a.vector;
        slot[g++] = k - from;
      }
    }
    if (g == 0) return;
    float e[kGroup];
    metric_distance_many(metric, *fv, group, g, e);
    for (std::size_t j = 0; j < g; ++j) ahead[slot[j]].distance = e[j];
  };
  for (std::size_t i = 0; i < pos.size(); ++i) {
    const IdCandidate& x = candidates[pos[i]];
    const HnswNode* xn = nullptr;
    VectorRef xv;
    bool rejected = false;
    std::size_t next = 0;
    if (accepted.empty()) {
      xn = resolve_candidate(index.node_map, x);
      if (xn != nullptr) xv = table_vector(index, *xn);
    } else {
      if (i >= ahead_end) {
        // The lines that the lookups and the measuring of the next window
        // read.
        for (std::size_t k = i + kGroup; k < std::min(pos.size(), i + 2 * kGroup); ++k) {
          if (const HnswNode* h = candidates[pos[k]].node_hint) {
            prefetch_read(&h->in_node_map);
            if (h->dense_number < index.node_table.length()) {
              prefetch_cell(index.node_table.cell(h->dense_number));
            }
          }
        }
        measure_ahead(i);
      }
      const Ahead& a = ahead[i - ahead_begin];
      xn = a.node;
      xv = a.vector;
      rejected = a.tested && x.distance > a.distance;
      next = 1;
    }
    if (xn != nullptr) {
      while (!rejected && next < accepted.size()) {
        const VectorRef* group[kGroup];
        std::size_t g = 0;
        for (; next < accepted.size() && g < kGroup; ++next) {
          Accepted& s = accepted[next];
          if (std::fabs(x.distance - s.c.distance) >= x.distance) continue;
          const VectorRef* sv = vector_of(s);
          if (sv == nullptr) continue;
          group[g++] = sv;
        }
        if (g == 0) break;
        float e[kGroup];
        metric_distance_many(metric, xv, group, g, e);
        for (std::size_t j = 0; j < g; ++j) {
          if (x.distance > e[j]) {
            rejected = true;
            break;
          }
        }
      }
    }
    if (rejected) continue;
    accepted.push_back(Accepted{x, xn, false, {}});
    if (accepted.size() == count) break;
  }
  for (const Accepted& a : accepted) {
    out.push_back(a.c.id);
    if (nodes != nullptr) nodes->push_back(a.node != nullptr ? a.node : a.c.node_hint);
  }
}

// The node registered under id now: `known` while it still is, else a
// node-map lookup.
inline const HnswNode* registered_node(const NodeMap& map, u128 id, const HnswNode* known) {
  if (known != nullptr && known->id == id && known->in_node_map.load(std::memory_order_acquire)) {
    return known;
  }
  return map.find(id);
}

}  // namespace

SelectedList select_neighbors(const HnswIndex& index, [[maybe_unused]] const VectorSlots& slots,
                              std::span<const IdCandidate> candidates, std::uint64_t count) {
  SelectedList out;
  select_into(index, candidates, count, out, nullptr);
  return out;
}

Selection select_neighbors_with_nodes(const HnswIndex& index,
                                      [[maybe_unused]] const VectorSlots& slots,
                                      std::span<const IdCandidate> candidates,
                                      std::uint64_t count) {
  Selection s;
  select_into(index, candidates, count, s.ids, &s.nodes);
  return s;
}

DenseList collect_dense_numbers(const HnswIndex& index, const Selection& selection) {
  DenseList out;
  for (std::size_t i = 0; i < selection.ids.size(); ++i) {
    const HnswNode* n = registered_node(index.node_map, selection.ids[i], selection.nodes[i]);
    if (n != nullptr) out.push_back(n->dense_number);
  }
  return out;
}

DenseList collect_dense_numbers(const HnswIndex& index, std::span<const u128> ids) {
  DenseList out;
  for (const u128 id : ids) {
    if (const HnswNode* n = index.node_map.find(id)) out.push_back(n->dense_number);
  }
  return out;
}

namespace {

// Sets the list; when `added` is given, appends to it the links given that
// were not in the list before (other than the node itself).
void replace_own_list(HnswNode& node, std::uint64_t layer, const DenseList& links,
                      DenseList* added) {
  LayerLinks& l = node.layer(layer);
  std::unique_lock g(l.lock);
  if (added != nullptr) {
    for (const std::uint32_t x : links) {
      if (x != node.dense_number && !holds(l.links, x)) added->push_back(x);
    }
  }
  // A node's list is set once, when the node is linked on that layer; until
  // then it is empty except for reverse links that concurrent insertions have
  // already added to it (the node is published, so others can select it).
  // Those are kept after the selection: dropping them would leave the nodes
  // that wrote them without their in-link, so they could become unreachable.
  // With no concurrent writer the list is empty here and becomes `links`.
  if (l.links.empty()) {
    l.links.assign(links.begin(), links.end());
  } else {
    LinkList merged(links.begin(), links.end());
    for (const std::uint32_t x : l.links) {
      if (std::find(merged.begin(), merged.end(), x) == merged.end()) merged.push_back(x);
    }
    l.links = std::move(merged);
  }
  l.version += 1;
}

}  // namespace

void set_layer_links(HnswNode& node, std::uint64_t layer, const DenseList& links) {
  replace_own_list(node, layer, links, nullptr);
}

void set_layer_links(const HnswIndex& index, HnswNode& node, std::uint64_t layer,
                     const DenseList& links) {
  if (layer != 0) {
    // Only nodes on the layer (see add_connection): a selected identifier
    // stored again meanwhile resolves to its new node, whatever its level.
    DenseList on_layer;
    for (const std::uint32_t x : links) {
      const HnswNode* n = index.node_table.get(x);
      if (n != nullptr && n->level >= layer) on_layer.push_back(x);
    }
    replace_own_list(node, layer, on_layer, nullptr);
    return;
  }
  DenseList added;
  replace_own_list(node, layer, links, &added);
  for (const std::uint32_t x : added) {
    if (const HnswNode* n = index.node_table.get(x)) count_in_link(*n);
  }
}

std::optional<std::size_t> replace_farthest_link(const HnswIndex& index,
                                                 [[maybe_unused]] const VectorSlots& slots,
                                                 const HnswNode& neighbour,
                                                 const LinkSnapshot& snapshot,
                                                 const VectorRef& new_vector) {
  return farthest_link(index, neighbour, snapshot, new_vector, true);
}

bool add_connection(const HnswIndex& index, const VectorSlots& slots, u128 neighbour, u128 new_id,
                    const VectorRef& new_vector, std::uint64_t layer, std::uint64_t max_links) {
  return add_connection(index, slots, neighbour, new_id, new_vector, layer, max_links, nullptr,
                        nullptr);
}

bool add_connection(const HnswIndex& index, const VectorSlots& slots, u128 neighbour, u128 new_id,
                    const VectorRef& new_vector, std::uint64_t layer, std::uint64_t max_links,
                    const HnswNode* neighbour_node, const HnswNode* new_node) {
  const HnswNode* a = registered_node(index.node_map, new_id, new_node);
  // A list on a layer names only nodes on that layer. The node registered
  // under the identifier is another one than the node being linked when the
  // identifier was stored again meanwhile, and it may lie below the layer:
  // a descent that reached it there would stop at a node it cannot expand
  // (and a node linked from such a descent would find only itself).
  if (a == nullptr || layer > a->level) return false;
  const std::uint32_t d = a->dense_number;
  HnswNode* b = const_cast<HnswNode*>(registered_node(index.node_map, neighbour, neighbour_node));
  if (b == nullptr || layer > b->level) return false;
  LayerLinks& list = b->layer(layer);

  // Immediate try, only if the write lock is free at once.
  if (list.lock.try_lock()) {
    if (holds(list.links, d)) {
      list.lock.unlock();
      return true;
    }
    if (list.links.size() < max_links) {
      list.links.push_back(d);
      list.version += 1;
      list.lock.unlock();
      if (layer == 0 && a != b) count_in_link(*a);
      return true;
    }
    if (layer > 0) {
      list.lock.unlock();
      return false;
    }
    LinkSnapshot snap;
    snap.links.assign(list.links.begin(), list.links.end());
    snap.version = list.version;
    const LinkBound bound(index, *b);
    const float known = bound.known(snap.version);
    if (known != std::numeric_limits<float>::infinity()) {
      // Read if the new node is nearer than the bound.
      if (const LinkDistances* kept = index.node_table.kept_distances(
              list.kept_distances.load(std::memory_order_relaxed))) {
        prefetch_read(kept->d);
        prefetch_read(reinterpret_cast<const char*>(kept->d) + 64);
      }
    }
    list.lock.unlock();
    switch (try_replacement(index, slots, *b, list, snap, *a, new_vector, bound, known)) {
      case Replace::Written: return true;
      case Replace::NoCandidate: return false;
      case Replace::Failed: break;
    }
  }

  // Optimistic attempts on snapshots.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const LinkSnapshot snap = list.snapshot();
    if (holds(snap.links, d)) return true;
    if (snap.links.size() < max_links) {
      if (list.lock.try_lock()) {
        if (list.version == snap.version) {
          list.links.push_back(d);
          list.version = snap.version + 1;
          list.lock.unlock();
          if (layer == 0 && a != b) count_in_link(*a);
          return true;
        }
        list.lock.unlock();
      }
      continue;
    }
    if (layer > 0) return false;
    switch (try_replacement(index, slots, *b, list, snap, *a, new_vector, LinkBound(index, *b),
                            std::numeric_limits<float>::infinity())) {
      case Replace::Written: return true;
      case Replace::NoCandidate: return false;
      case Replace::Failed: break;
    }
  }
  return false;
}

void force_back_link(const HnswIndex& index, [[maybe_unused]] const VectorSlots& slots,
                     u128 new_id, u128 neighbour, const VectorRef& new_vector) {
  HnswNode* b = index.node_map.find(neighbour);
  if (b == nullptr) return;
  const HnswNode* a = index.node_map.find(new_id);
  if (a == nullptr) return;
  const std::uint32_t d = a->dense_number;
  LayerLinks& list = b->layer(0);
  const std::uint64_t k = index.config.m0;
  for (;;) {
    LinkSnapshot snap;
    {
      std::unique_lock g(list.lock);
      if (holds(list.links, d)) return;
      if (list.links.size() < k) {
        list.links.push_back(d);
        list.version += 1;
        g.unlock();
        if (a != b) count_in_link(*a);
        return;
      }
      snap.links.assign(list.links.begin(), list.links.end());
      snap.version = list.version;
    }
    const std::optional<std::size_t> p =
        farthest_link(index, *b, snap, new_vector, false);
    std::unique_lock g(list.lock);
    if (list.version != snap.version) continue;
    if (p && release_in_link(index, list.links[*p])) {
      list.links.set(*p, d);
    } else {
      list.links.push_back(d);
    }
    list.version += 1;
    g.unlock();
    if (a != b) count_in_link(*a);
    return;
  }
}

}  // namespace lumora
