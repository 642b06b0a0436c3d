// The two single-insertion paths and the node connection that the batch
// build shares.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "hnsw/index.h"
#include "metrics/insert_metrics.h"
#include "platform/fatal.h"

namespace lumora {

EntryPointSnapshot read_entry_point_snapshot(const HnswIndex& index) {
  for (;;) {
    const std::uint64_t seq = index.entry_sequence.read_begin();
    EntryPointSnapshot s{index.entry_point.read_words(), index.max_level};
    if (index.entry_sequence.read_valid(seq)) return s;
  }
}

void raise_entry_point(HnswIndex& index, u128 id, std::uint64_t level) {
  std::unique_lock ge(index.entry_point_lock);
  std::unique_lock gl(index.max_level_lock);
  if (!index.entry_point || level > index.max_level) {
    const EntryWriteScope both(index);
    index.entry_point = id;
    index.max_level = level;
  }
  gl.unlock();
  ge.unlock();
}

bool claim_entry_point(HnswIndex& index, u128 id, std::uint64_t level,
                       EntryPointSnapshot& snapshot) {
  std::unique_lock ge(index.entry_point_lock);
  std::unique_lock gl(index.max_level_lock);
  if (!index.entry_point) {
    index.entry_point = id;
    index.max_level = level;
    return true;
  }
  snapshot.entry_point = index.entry_point;
  snapshot.max_level = index.max_level;
  return false;
}

void ensure_layer0_in_link(const HnswIndex& index, const HnswNode& node) {
  if (node.layer0_in_links.load(std::memory_order_relaxed) != 0) return;
  LinkList links;
  node.layer(0).copy_links(links);
  for (const std::uint32_t x : links) {
    const HnswNode* n = index.node_table.get(x);
    if (n == nullptr || n == &node || !n->in_node_map.load(std::memory_order_acquire)) continue;
    force_back_link(index, index.vector_slots, node.id, n->id,
                    stored_vector(index.vector_slots, node));
    return;
  }
}

Error vector_not_finite() { return make_error("Vector holds a NaN or infinite value"); }

QuantizedVector convert_vector(const HnswIndex& index, std::vector<float> values,
                               bool normalize_first) {
  F32Array arr(std::move(values));
  return normalize_first ? normalize_and_quantize(std::move(arr), index.precision)
                         : quantize(std::move(arr), index.precision);
}

HnswNode* register_node(HnswIndex& index, u128 id, const QuantizedVector& vector,
                        std::uint64_t level) {
  HnswNode* node = nullptr;
  register_nodes(index, std::span<const u128>(&id, 1),
                 std::span<const QuantizedVector>(&vector, 1),
                 std::span<const std::uint64_t>(&level, 1), std::span<HnswNode*>(&node, 1));
  return node;
}

void register_nodes(HnswIndex& index, std::span<const u128> ids,
                    std::span<const QuantizedVector> vectors,
                    std::span<const std::uint64_t> levels, std::span<HnswNode*> out) {
  const std::size_t n = ids.size();
  if (vectors.size() != n || levels.size() != n || out.size() != n) {
    fatal("register_nodes: lists of different lengths");
  }
  if (n == 0) return;
  for (std::size_t j = 0; j < n; ++j) out[j] = index.nodes.create(levels[j]);
  const std::uint64_t taken = index.next_dense_number.fetch_add(n, std::memory_order_relaxed);
  // Dense numbers are 32-bit and never reused; a 2^32nd node would alias the
  // first one's table entries.
  if (taken + n - 1 > 0xFFFFFFFFull) fatal("too many nodes for 32-bit dense numbers");
  const std::uint32_t dense = static_cast<std::uint32_t>(taken);
  index.id_table.set_many(dense, ids);
  const std::uint32_t slot = index.vector_slots.append_many(vectors);
  for (std::size_t j = 0; j < n; ++j) {
    HnswNode* node = out[j];
    node->id = ids[j];
    node->dense_number = dense + static_cast<std::uint32_t>(j);
    node->vector_slot = slot + static_cast<std::uint32_t>(j);
  }
}

void publish_node(HnswIndex& index, HnswNode* node) {
  (void)index.node_map.insert(node->id, node);
  node_table_set(index, node->dense_number, node);
}

std::optional<std::uint32_t> dense_number_of(const HnswIndex& index, u128 id) {
  if (const HnswNode* n = index.node_map.find(id)) return n->dense_number;
  return std::nullopt;
}

std::uint64_t insertion_breadth(const HnswConfig& config, std::uint64_t node_count, bool capped) {
  const float t = std::sqrt(static_cast<float>(node_count)) * 10.0f;
  std::uint64_t tu;
  if (!(t >= 0.0f)) {
    tu = 0;
  } else if (t >= 18446744073709551616.0f) {
    tu = std::numeric_limits<std::uint64_t>::max();
  } else {
    tu = static_cast<std::uint64_t>(t);
  }
  std::uint64_t upper = std::min(config.ef_construction, tu);
  if (capped) upper = std::min<std::uint64_t>(upper, 48);
  return std::max(config.m, upper);
}

namespace {

// Links a published node from the entry node: the greedy descent from the
// snapshot's top level, then on each of the node's layers the layer search,
// the selection, the node's own list and the reverse links. Returns the
// layer-0 search result.
//
// The reverse links of the layers above 0 are added only once the node's
// layer-0 list is written: until then no other node's upper list leads to
// it, so a descent cannot end on a node whose layer 0 is still empty. The
// node's own searches read other nodes' lists of the layer being searched,
// which those reverse links do not touch, so the graph is the same as with
// each layer's reverse links added right after its list.
std::vector<IdCandidate> link_node(HnswIndex& index, u128 id, HnswNode& node,
                                   const HnswNode& entry, std::uint64_t top_level,
                                   std::uint64_t ef, bool force_layer0_back_link) {
  const VectorSlots& slots = index.vector_slots;
  const VectorRef& vec = stored_vector(slots, node);
  const float d0 = metric_distance(index, vec, stored_vector(slots, entry));
  std::vector<IdCandidate> entries{IdCandidate(entry.id, d0, &entry)};
  for (std::uint64_t l = top_level; l > node.level; --l) {
    entries = search_layer(index, slots, vec, entries, 1, l);
  }
  boost::container::small_vector<Selection, 4> upper(node.level);  // upper[l - 1]: layer l
  std::vector<IdCandidate> r;
  for (std::uint64_t l = node.level + 1; l-- > 0;) {
    r = search_layer(index, slots, vec, entries, ef, l);
    keep_layer_neighbours(r, node, l);
    const std::uint64_t limit = l == 0 ? index.config.m0 : index.config.m;
    Selection sel = select_neighbors_with_nodes(index, slots, r, limit);
    set_layer_links(index, node, l, collect_dense_numbers(index, sel));
    // A layer on which nothing was found (the node is above the graph's top
    // there) leaves the way down as it was.
    if (!r.empty()) entries = r;
    if (l > 0) {
      upper[l - 1] = std::move(sel);
      continue;
    }
    const SelectedList& s = sel.ids;
    bool any = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (add_connection(index, slots, s[i], id, vec, 0, limit, sel.nodes[i], &node)) any = true;
    }
    if (force_layer0_back_link && !any && !s.empty()) {
      force_back_link(index, slots, id, s[0], vec);
    }
  }
  for (std::uint64_t l = node.level; l > 0; --l) {
    const Selection& sel = upper[l - 1];
    for (std::size_t i = 0; i < sel.ids.size(); ++i) {
      (void)add_connection(index, slots, sel.ids[i], id, vec, l, index.config.m, sel.nodes[i],
                           &node);
    }
  }
  return r;
}

// Gives the node under the identifier a layer-0 neighbour that links back.
void repair_layer0(HnswIndex& index, u128 id, const std::vector<IdCandidate>& r0) {
  const VectorSlots& slots = index.vector_slots;
  HnswNode* p = index.node_map.find(id);
  if (p == nullptr) return;
  LayerLinks& own = p->layer(0);
  LinkList links;
  own.copy_links(links);
  SelectedList q;
  for (const std::uint32_t x : links) {
    const std::optional<u128> qid = index.id_table.get(x);
    if (!qid || *qid == kU128Max) continue;
    q.push_back(*qid);
  }
  const VectorRef& pv = stored_vector(slots, *p);
  if (!q.empty()) {
    const std::uint32_t pd = p->dense_number;
    LinkList theirs;
    for (const u128 qid : q) {
      const HnswNode* qn = index.node_map.find(qid);
      if (qn == nullptr) continue;
      qn->layer(0).copy_links(theirs);
      if (std::find(theirs.begin(), theirs.end(), pd) != theirs.end()) return;
    }
    force_back_link(index, slots, id, q[0], pv);
    return;
  }
  const IdCandidate* best = nullptr;
  for (const IdCandidate& c : r0) {
    if (c.id == id) continue;
    if (best == nullptr || c.distance < best->distance) best = &c;
  }
  u128 target;
  if (best != nullptr) {
    target = best->id;
  } else {
    if (node_count(index) <= 1) return;
    std::optional<u128> e;
    {
      std::shared_lock g(index.entry_point_lock);
      e = index.entry_point;
    }
    if (!e || *e == id) return;
    target = *e;
  }
  const std::optional<std::uint32_t> td = dense_number_of(index, target);
  bool appended = false;
  {
    std::unique_lock g(own.lock);
    if (own.links.empty()) {
      if (td) {
        own.links.push_back(*td);
        appended = true;
      }
      own.version += 1;
    }
  }
  if (appended) {
    if (const HnswNode* t = index.node_table.get(*td)) {
      t->layer0_in_links.fetch_add(1, std::memory_order_relaxed);
    }
  }
  force_back_link(index, slots, id, target, pv);
}

}  // namespace

bool strayed(const HnswIndex& index, const HnswNode& node) {
  const HnswNode* f = index.node_table.get(node.layer(0).first(node.dense_number));
  if (f == nullptr || f == &node) return false;
  LinkList links;
  f->layer(0).copy_links(links);
  const VectorSlots& slots = index.vector_slots;
  const VectorRef& fv = stored_vector(slots, *f);
  const NodeCell* cells[kStrayScaleLinks];
  std::size_t n = 0;
  for (const std::uint32_t x : links) {
    const HnswNode* t = index.node_table.get(x);
    if (t == nullptr || t == f || t == &node) continue;
    cells[n++] = index.node_table.cell(x);
    if (n == kStrayScaleLinks) break;
  }
  if (n == 0) return false;
  float d[kStrayScaleLinks];
  metric_distance_cells(index.config.metric, slots, fv, cells, n, d);
  float local = 0.0f;
  for (std::size_t j = 0; j < n; ++j) local += d[j];
  local /= static_cast<float>(n);
  const float away = metric_distance(index, stored_vector(slots, node), fv);
  return away > kStrayRatio * local;
}

// A node whose layer-0 list came out short was linked where the graph had
// nothing near it yet, and the nodes stored near it later do not find it
// (their searches end among its true neighbours, none of which leads to it).
// Such a node is queued and linked again on layer 0 once the index has grown
// kRelinkGrowth-fold. A node whose search strayed is queued apart, due much
// sooner. Each insertion relinks at most one node that is due.
namespace {

void relink_when_due(HnswIndex& index, const HnswNode& node) {
  const std::uint64_t count = node_count(index);
  const bool short_list = node.layer(0).degree() < kShortLayer0List && count > 1;
  const bool stray = count > kFirstReachabilityWalk && strayed(index, node);
  std::optional<std::uint32_t> due;
  bool due_stray = false;
  {
    std::lock_guard g(index.relink_lock);
    // A node whose search strayed is linked again soon: the graph leads
    // elsewhere once a few more nodes are linked. Any other short node waits
    // until its region has filled in.
    if (stray) {
      index.stray_queue.emplace_back(node.dense_number, count + count / kStrayRelinkDiv + 1);
    } else if (short_list) {
      index.relink_queue.emplace_back(node.dense_number, count * kRelinkGrowth);
    }
    for (auto* q : {&index.stray_queue, &index.relink_queue}) {
      if (!q->empty() && q->front().second <= count) {
        due = q->front().first;
        due_stray = q == &index.stray_queue;
        q->pop_front();
        break;
      }
    }
  }
  if (!due) return;
  HnswNode* n = index.node_table.get(*due);
  if (n == nullptr || !n->in_node_map.load(std::memory_order_acquire)) return;
  // A search that strayed once from this node's vector strays again at a
  // narrow breadth; a wide one gets out of the region it ends in.
  relink_layer0(index, *n, due_stray ? kStrayRelinkBreadth * index.config.ef_construction
                                     : index.config.m);
}

}  // namespace

void submit_maintenance(HnswIndex& index, u128 id, std::uint64_t level) {
  std::unique_lock g(index.scheduler_lock);
  MaintenanceScheduler& s = index.scheduler;
  (void)scheduler_submit(s, new_node_task(id, level));
  if (const HnswNode* n = index.node_map.find(id)) {
    const std::uint64_t degree = n->layer(0).degree();
    if (degree > index.config.m0) (void)scheduler_submit(s, overfull_layer0_task(id, degree));
  }
  if (node_count(index) % 100 == 0 && node_count(index) > 1000) {
    (void)scheduler_submit(s, periodic_task(id));
  }
  if (index.dimension > 512) (void)scheduler_submit(s, high_dimension_task(id, index.dimension));
}

Status insert(HnswIndex& index, u128 id, std::vector<float> vector) {
  auto timer = metrics::insert_latency_histogram().start_timer();
  metrics::insert_counter().inc();
  if (vector.size() != index.dimension) {
    metrics::error_counter().inc();
    return make_error("Vector dimension mismatch: expected " + std::to_string(index.dimension) +
                      ", got " + std::to_string(vector.size()));
  }
  if (first_non_finite(vector.data(), vector.size()) != vector.size()) {
    metrics::error_counter().inc();
    return vector_not_finite();
  }
  const std::uint64_t level = random_level(index);
  const bool normalize = index.config.metric == 0 && index.config.normalize;
  const QuantizedVector qv = convert_vector(index, std::move(vector), normalize);
  HnswNode* node = register_node(index, id, qv, level);
  EntryPointSnapshot snap = read_entry_point_snapshot(index);
  // The entry node is looked up before this node is published. When the
  // identifier stored is the entry point's own (the host stores that vector
  // again), the node found is the one being replaced: it still carries the
  // graph's links, so linking from it keeps the new node, and every node
  // inserted after it, connected to the rest of the graph. Skipping the
  // linking there would leave the entry point without links and every
  // later insertion in an island of its own.
  const HnswNode* entry =
      snap.entry_point ? index.node_map.find(*snap.entry_point) : nullptr;
  publish_node(index, node);
  // An insertion that found no entry point becomes it, unless another one
  // did meanwhile: then this node is linked from that one, so that no node
  // of insertions racing into an empty index is left without links.
  if (!snap.entry_point && !claim_entry_point(index, id, level, snap)) {
    entry = index.node_map.find(*snap.entry_point);
  }

  if (entry != nullptr && entry != node) {
    const std::uint64_t ef = insertion_breadth(index.config, node_count(index), false);
    const std::vector<IdCandidate> r0 =
        link_node(index, id, *node, *entry, snap.max_level, ef, true);
    repair_layer0(index, id, r0);
    link_back_from_nearest_when_grown(index, *node);
  }
  // Raised only once the node is linked: a search or insertion that starts
  // from the new entry point finds its lists written.
  raise_entry_point(index, id, level);
  relink_when_due(index, *node);
  link_in_unreachable_when_due(index);

  if (index.config.enable_pq) {
    bool empty;
    {
      std::shared_lock g(index.quantizer.lock);
      empty = index.quantizer.quantizer == nullptr;
    }
    if (empty && node_count(index) >= index.config.pq_training_threshold) {
      (void)train_pq_from_index(index);
    }
  }

  submit_maintenance(index, id, level);
  return Status::Ok();
}

const HnswNode* connection_entry(const HnswIndex& index, const HnswNode& node,
                                 const EntryPointSnapshot& snapshot, const HnswNode* entry_node) {
  if (!snapshot.entry_point) return nullptr;
  const HnswNode* entry =
      entry_node != nullptr ? entry_node : index.node_map.find(*snapshot.entry_point);
  return entry == &node ? nullptr : entry;
}

void connect_node(HnswIndex& index, u128 id, HnswNode& node, const EntryPointSnapshot& snapshot,
                  const HnswNode* entry_node) {
  const HnswNode* entry = connection_entry(index, node, snapshot, entry_node);
  if (entry == nullptr) return;
  const std::uint64_t ef = insertion_breadth(index.config, node_count(index), true);
  (void)link_node(index, id, node, *entry, snapshot.max_level, ef, false);
}

namespace {

// The greedy descent from the entry node at top_level to layer 1: the
// entries of a layer-0 search for the node. Each layer's result keeps only
// nodes on that layer other than the node. key, when given, receives the
// dense numbers of the nodes the descent stands on after layers 3, 2 and 1
// (the entry's where the graph is lower). The result is never empty: a
// layer on which nothing is found leaves the way down as it was.
std::vector<IdCandidate> descend_to_layer1(const HnswIndex& index, const HnswNode& node,
                                           const HnswNode& entry, std::uint64_t top_level,
                                           std::array<std::uint32_t, 3>* key = nullptr) {
  const VectorSlots& slots = index.vector_slots;
  const VectorRef& vec = stored_vector(slots, node);
  std::vector<IdCandidate> entries{
      IdCandidate(entry.id, metric_distance(index, vec, stored_vector(slots, entry)), &entry)};
  std::array<std::uint32_t, 3> at{entry.dense_number, entry.dense_number, entry.dense_number};
  for (std::uint64_t l = top_level; l > 0; --l) {
    std::vector<IdCandidate> r = search_layer(index, slots, vec, entries, 1, l);
    keep_layer_neighbours(r, node, l);
    if (!r.empty()) entries = std::move(r);
    const HnswNode* a = entries.front().node_hint;
    if (a == nullptr || l > 3) continue;
    for (std::uint64_t k = 3 - l; k < 3; ++k) at[k] = a->dense_number;
  }
  if (key != nullptr) *key = at;
  return entries;
}

// The node's neighbourhood on layer 0, found anew from the entry node: the
// greedy descent from top_level, then a layer-0 search of the given breadth
// (the narrowest insertion breadth, m, only has to reach the node's
// region), in ascending distance, without the node.
std::vector<IdCandidate> layer0_neighbourhood(const HnswIndex& index, const HnswNode& node,
                                              const HnswNode& entry, std::uint64_t top_level,
                                              std::uint64_t breadth) {
  const VectorSlots& slots = index.vector_slots;
  const std::vector<IdCandidate> entries = descend_to_layer1(index, node, entry, top_level);
  std::vector<IdCandidate> r =
      search_layer(index, slots, stored_vector(slots, node), entries, breadth, 0);
  keep_layer_neighbours(r, node, 0);
  return r;
}

}  // namespace

RelinkStart relink_start(const HnswIndex& index, const HnswNode& node) {
  RelinkStart start;
  const EntryPointSnapshot snapshot = read_entry_point_snapshot(index);
  const HnswNode* entry = connection_entry(index, node, snapshot, nullptr);
  if (entry == nullptr) return start;
  start.entry = descend_to_layer1(index, node, *entry, snapshot.max_level, &start.key).front();
  return start;
}

void relink_layer0_from(HnswIndex& index, HnswNode& node, const RelinkStart& start,
                        std::uint64_t breadth) {
  if (!start.entry) return;
  const VectorSlots& slots = index.vector_slots;
  const VectorRef& vec = stored_vector(slots, node);
  std::vector<IdCandidate> r = search_layer(index, slots, vec, std::span(&*start.entry, 1),
                                            std::max(breadth, index.config.m), 0);
  keep_layer_neighbours(r, node, 0);
  const std::uint64_t limit = index.config.m0;
  const Selection sel = select_neighbors_with_nodes(index, slots, r, limit);
  set_layer_links(index, node, 0, collect_dense_numbers(index, sel));
  for (std::size_t i = 0; i < sel.ids.size(); ++i) {
    (void)add_connection(index, slots, sel.ids[i], node.id, vec, 0, limit, sel.nodes[i], &node);
  }
  // The list now starts with the nearest of the new selection.
  link_back_from_nearest_when_grown(index, node);
}

void relink_layer0(HnswIndex& index, HnswNode& node, std::uint64_t breadth) {
  relink_layer0_from(index, node, relink_start(index, node), breadth);
}

namespace {

// The walk never waits on a list: a list that stays write-locked over a few
// tries is passed over (what only it leads to is then linked in once more,
// which costs a link and loses nothing).
bool try_read_lock(const LayerLinks& list) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (list.lock.try_lock_shared()) return true;
    std::this_thread::yield();
  }
  return false;
}

bool try_copy_links(const LayerLinks& list, LinkList& out) {
  out.clear();
  if (!try_read_lock(list)) return false;
  out.assign(list.links.begin(), list.links.end());
  list.lock.unlock_shared();
  return true;
}

// Marks everything layer 0 leads to from `from` (dense numbers below the
// length of `seen`).
void walk_layer0(const NodeTable& table, std::uint32_t from, std::vector<std::uint8_t>& seen,
                 std::vector<std::uint32_t>& stack) {
  seen[from] = 1;
  stack.push_back(from);
  while (!stack.empty()) {
    const std::uint32_t x = stack.back();
    stack.pop_back();
    const HnswNode* n = table.get(x);
    if (n == nullptr) continue;
    const LayerLinks& list = n->layer(0);
    if (!try_read_lock(list)) continue;
    for (const std::uint32_t y : list.links) {
      if (y < seen.size() && seen[y] == 0) {
        seen[y] = 1;
        stack.push_back(y);
      }
    }
    list.lock.unlock_shared();
  }
}

// Gives the node a layer-0 in-link from its nearest reached neighbour: of
// its own links when one of them is reached, else of a layer-0 search from
// the entry point (which reaches only reached nodes).
void link_in(HnswIndex& index, const HnswNode& node, const HnswNode& entry,
             std::uint64_t top_level, const std::vector<std::uint8_t>& seen) {
  const VectorSlots& slots = index.vector_slots;
  const VectorRef& vec = stored_vector(slots, node);
  auto usable = [&](const HnswNode* n) {
    return n != nullptr && n != &node && n->dense_number < seen.size() &&
           seen[n->dense_number] != 0 && n->in_node_map.load(std::memory_order_acquire);
  };
  LinkList links;
  (void)try_copy_links(node.layer(0), links);
  const HnswNode* best = nullptr;
  float best_d = 0.0f;
  for (const std::uint32_t x : links) {
    const HnswNode* n = index.node_table.get(x);
    if (!usable(n)) continue;
    const float d = metric_distance(index, vec, stored_vector(slots, *n));
    if (best == nullptr || d < best_d) {
      best = n;
      best_d = d;
    }
  }
  if (best == nullptr) {
    for (const IdCandidate& c : layer0_neighbourhood(index, node, entry, top_level, index.config.m)) {
      const HnswNode* n = resolve_candidate(index.node_map, c);
      if (usable(n)) {
        best = n;
        break;
      }
    }
  }
  if (best != nullptr) force_back_link(index, slots, node.id, best->id, vec);
}

// One walk and the links it calls for.
std::size_t link_in_unreachable_once(HnswIndex& index) {
  const EntryPointSnapshot snap = read_entry_point_snapshot(index);
  if (!snap.entry_point) return 0;
  const HnswNode* entry = index.node_map.find(*snap.entry_point);
  if (entry == nullptr) return 0;
  const NodeTable& table = index.node_table;
  const std::uint64_t len = table.length();
  if (entry->dense_number >= len) return 0;
  std::vector<std::uint8_t> seen(static_cast<std::size_t>(len), 0);
  std::vector<std::uint32_t> stack;
  walk_layer0(table, entry->dense_number, seen, stack);
  std::size_t linked = 0;
  for (std::uint64_t i = 0; i < len; ++i) {
    if (seen[i] != 0) continue;
    const HnswNode* n = table.get(i);
    // A replaced node needs no way in: searches no longer report it.
    if (n == nullptr || !n->in_node_map.load(std::memory_order_acquire)) continue;
    link_in(index, *n, *entry, snap.max_level, seen);
    ++linked;
    // What the node leads to is reached through it now.
    walk_layer0(table, static_cast<std::uint32_t>(i), seen, stack);
  }
  return linked;
}

// Moves the link of the node's layer-0 list nearest to the node to the
// front (the first of equal distances; nothing when the list changes
// meanwhile or stays busy).
void nearest_link_first(const HnswIndex& index, HnswNode& node) {
  const VectorSlots& slots = index.vector_slots;
  LayerLinks& list = node.layer(0);
  const LinkSnapshot snap = list.snapshot();
  if (snap.links.size() < 2) return;
  boost::container::small_vector<const NodeCell*, 64> cells;
  boost::container::small_vector<std::size_t, 64> pos;
  for (std::size_t i = 0; i < snap.links.size(); ++i) {
    const HnswNode* t = index.node_table.get(snap.links[i]);
    if (t == nullptr || t == &node || !t->in_node_map.load(std::memory_order_acquire)) continue;
    cells.push_back(index.node_table.cell(snap.links[i]));
    pos.push_back(i);
  }
  if (pos.empty()) return;
  boost::container::small_vector<float, 64> dist(cells.size());
  metric_distance_cells(index.config.metric, slots, stored_vector(slots, node), cells.data(),
                        cells.size(), dist.data());
  std::size_t best = 0;
  for (std::size_t j = 1; j < dist.size(); ++j) {
    if (dist[j] < dist[best]) best = j;
  }
  const std::size_t p = pos[best];
  if (p == 0) return;
  if (!list.lock.try_lock()) return;
  if (list.version == snap.version) {
    const std::uint32_t front = list.links[0];
    list.links.set(0, list.links[p]);
    list.links.set(p, front);
    list.version += 1;
  }
  list.lock.unlock();
}

// Whether the list holds d (false when it stays busy).
bool list_holds(const LayerLinks& list, std::uint32_t d) {
  if (!try_read_lock(list)) return true;
  const bool found = std::find(list.links.begin(), list.links.end(), d) != list.links.end();
  list.lock.unlock_shared();
  return found;
}

}  // namespace

std::size_t link_back_from_nearest(HnswIndex& index, std::uint64_t first, std::uint64_t last) {
  const NodeTable& table = index.node_table;
  last = std::min(last, table.length());
  std::size_t linked = 0;
  for (std::uint64_t i = first; i < last; ++i) {
    const HnswNode* n = table.get(i);
    if (n == nullptr || !n->in_node_map.load(std::memory_order_acquire)) continue;
    // The list's first link is the nearest of the selection it was set from
    // (or the nearest of the list, see refresh_early_nodes).
    const std::uint32_t nearest = n->layer(0).first(n->dense_number);
    if (nearest == n->dense_number) continue;
    const HnswNode* t = table.get(nearest);
    if (t == nullptr || !t->in_node_map.load(std::memory_order_acquire)) continue;
    if (list_holds(t->layer(0), n->dense_number)) continue;
    force_back_link(index, index.vector_slots, n->id, t->id, stored_vector(index.vector_slots, *n));
    ++linked;
  }
  return linked;
}

bool early_refresh_due(std::uint64_t i, std::uint64_t prev, std::uint64_t len) noexcept {
  // Dense number 0 counts as 1, so that the first node has its turns too.
  for (std::uint64_t t = std::max<std::uint64_t>(i, 1) * kEarlyNodeDiv; t <= len;
       t *= kEarlyNodeDiv) {
    if (t > prev) return true;
  }
  return false;
}

void refresh_early_nodes(HnswIndex& index, std::uint64_t first, std::uint64_t last,
                         std::uint64_t prev, std::uint64_t len) {
  last = std::min({last, len / kEarlyNodeDiv + 1, index.node_table.length()});
  for (std::uint64_t i = first; i < last; ++i) {
    if (!early_refresh_due(i, prev, len)) continue;
    HnswNode* n = index.node_table.get(i);
    if (n != nullptr && n->in_node_map.load(std::memory_order_acquire)) nearest_link_first(index, *n);
  }
}

std::uint64_t begin_layer0_check(HnswIndex& index) {
  return index.layer0_check_length.exchange(index.node_table.length(), std::memory_order_relaxed);
}

std::size_t link_in_unreachable(HnswIndex& index) {
  // A forced back link may replace a link to a node whose other counted
  // in-links come only from unreached nodes; a second walk finds such nodes.
  std::size_t total = 0;
  for (int round = 0; round < 3; ++round) {
    const std::size_t linked = link_in_unreachable_once(index);
    total += linked;
    if (linked == 0) break;
  }
  return total;
}

void link_back_from_nearest_when_grown(HnswIndex& index, const HnswNode& node) {
  if (node_count(index) < kFirstReachabilityWalk) return;
  (void)link_back_from_nearest(index, node.dense_number, node.dense_number + 1);
}

bool claim_layer0_check(HnswIndex& index) {
  const std::uint64_t count = node_count(index);
  std::uint64_t due = index.reachability_due.load(std::memory_order_relaxed);
  if (count < due) return false;
  const std::uint64_t next = count + std::max<std::uint64_t>(1, count / kReachabilityGrowthDiv);
  return index.reachability_due.compare_exchange_strong(due, next, std::memory_order_relaxed);
}

void run_layer0_check(HnswIndex& index, const RangeRunner& for_ranges) {
  const std::uint64_t prev = begin_layer0_check(index);
  const std::uint64_t len = index.node_table.length();
  for_ranges(len, [&](std::uint64_t first, std::uint64_t last) {
    refresh_early_nodes(index, first, last, prev, len);
  });
  // A forced back link may take the place of another node's link from its
  // nearest neighbour; a second round gives those theirs again.
  for (int round = 0; round < 2; ++round) {
    std::atomic<std::size_t> linked{0};
    for_ranges(index.node_table.length(), [&](std::uint64_t first, std::uint64_t last) {
      linked.fetch_add(link_back_from_nearest(index, first, last), std::memory_order_relaxed);
    });
    if (linked.load(std::memory_order_relaxed) == 0) break;
  }
  (void)link_in_unreachable(index);
}

void link_in_unreachable_when_due(HnswIndex& index) {
  if (!claim_layer0_check(index)) return;
  run_layer0_check(index, [](std::uint64_t n, const RangeBody& body) { body(0, n); });
}

Status insert_flat(HnswIndex& index, u128 id, const float* vector, std::size_t len) {
  if (len != index.dimension) {
    return make_error("Dimension mismatch: expected " + std::to_string(index.dimension) +
                      ", got " + std::to_string(len));
  }
  if (first_non_finite(vector, len) != len) return vector_not_finite();
  HnswNode* node = nullptr;
  EntryPointSnapshot snap;
  const HnswNode* entry_node = nullptr;
  {
    // The check and the registration are one step for this identifier: of
    // two such insertions at once, the second finds the first's node.
    std::lock_guard stripe(index.id_stripes[U128Hash{}(id) % HnswIndex::kIdStripes]);
    if (index.node_map.contains(id)) return make_error("Duplicate ID: " + u128_to_string(id));
    std::vector<float> copy(vector, vector + len);
    const QuantizedVector qv = convert_vector(index, std::move(copy), index.config.metric == 0);
    const std::uint64_t level = random_level(index);
    node = register_node(index, id, qv, level);
    snap = read_entry_point_snapshot(index);
    // The entry node is looked up before this node is published, as in
    // insert: an insertion of the same identifier (which takes no stripe
    // lock) can have stored it and raised the entry point to it since the
    // check above; looked up after the publication, the entry node would be
    // this node, and it would stay without links.
    if (snap.entry_point) entry_node = index.node_map.find(*snap.entry_point);
    publish_node(index, node);
  }
  if (!snap.entry_point) (void)claim_entry_point(index, id, node->level, snap);
  connect_node(index, id, *node, snap, entry_node);
  // Without the forced back links of insert, a node whose reverse links were
  // all refused (full lists, or lists busy with other insertions) would have
  // no way in.
  ensure_layer0_in_link(index, *node);
  link_back_from_nearest_when_grown(index, *node);
  raise_entry_point(index, id, node->level);
  link_in_unreachable_when_due(index);
  metrics::insert_counter().inc();
  return Status::Ok();
}

}  // namespace lumora
