#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "distance/kernels.h"
#include "hnsw/index.h"
#include "platform/fatal.h"
#include "platform/thread_rng.h"

namespace lumora {

// ---------------------------------------------------------------------------
// Stored vectors

namespace {

// Widens the 16-bit elements of v into out (which holds v.size floats).
void widen_into(const VectorRef& v, float* out) noexcept {
  if (v.precision == Precision::F16) {
    for (std::uint64_t i = 0; i < v.size; ++i) out[i] = f16_to_f32(v.h[i]);
  } else {
    for (std::uint64_t i = 0; i < v.size; ++i) out[i] = bf16_to_f32(v.h[i]);
  }
}

}  // namespace

void fill_vector_sums(VectorRef& v) {
  if (v.is_f32()) {
    v.sum_squares = inorder_sum_squares(v.f32, v.size);
    v.kernel_self_dot = dot(dispatch_simd_level(), v.floats(), v.floats());
    v.split_self_dot = split_self_dot(v.f32, v.size);
  } else {
    std::vector<float> w(v.size);
    widen_into(v, w.data());
    v.sum_squares = inorder_sum_squares(w.data(), w.size());
    v.kernel_self_dot = 0.0f;
    v.split_self_dot = std::numeric_limits<float>::quiet_NaN();
  }
}

VectorRef make_vector_ref(const QuantizedVector& v) {
  VectorRef r;
  r.precision = v.precision;
  r.size = v.size();
  if (v.is_f32()) {
    if (!v.f32.contiguous()) fatal("a stored vector must be contiguous");
    r.f32 = v.f32.storage.data();
  } else {
    r.h = v.h.data();
  }
  fill_vector_sums(r);
  return r;
}

namespace {
// Bytes of one record, or 0 when the dimension is too large to store any
// vector (every dimension is accepted at construction; no vector of such a
// length can exist, so nothing is ever appended then).
std::size_t record_bytes(std::uint64_t dimension, std::size_t elem_bytes) noexcept {
  if (dimension > (SIZE_MAX - 64) / elem_bytes) return 0;
  return static_cast<std::size_t>(dimension) * elem_bytes;
}
}  // namespace

VectorSlots::VectorSlots(std::uint64_t dimension, Precision precision)
    : dimension_(dimension),
      precision_(precision),
      elem_bytes_(precision == Precision::F32 ? sizeof(float) : sizeof(std::uint16_t)),
      data_(record_bytes(dimension, elem_bytes_)) {}

std::uint32_t VectorSlots::append(const QuantizedVector& v) {
  return append_many(std::span<const QuantizedVector>(&v, 1));
}

std::uint32_t VectorSlots::append_many(std::span<const QuantizedVector> vs) {
  if (dimension_ != 0 && record_bytes(dimension_, elem_bytes_) == 0) fatal("allocation size overflow");
  // The per-vector sums depend on the values only, so they are computed from
  // the caller's copies before the lock: parallel appends then serialise only
  // on the copies into the arena.
  boost::container::small_vector<VectorRef, 32> sums;
  sums.reserve(vs.size());
  for (const QuantizedVector& v : vs) {
    if (v.precision != precision_ || v.size() != dimension_) {
      fatal("a stored vector must have the index dimension and precision");
    }
    if (v.is_f32() && !v.f32.contiguous()) fatal("a stored vector must be contiguous");
    sums.push_back(make_vector_ref(v));
  }
  std::unique_lock g(lock);
  const std::uint64_t first = length_.load(std::memory_order_relaxed);
  const std::uint64_t end = first + vs.size();
  if (end > 0x100000000ull) fatal("too many vector slots");
  data_.cover(end);
  sums_.cover(end);
  for (std::size_t j = 0; j < vs.size(); ++j) {
    const QuantizedVector& v = vs[j];
    if (dimension_ > 0) {
      const void* src = v.is_f32() ? static_cast<const void*>(v.f32.storage.data())
                                   : static_cast<const void*>(v.h.data());
      std::memcpy(data_.record(first + j), src, static_cast<std::size_t>(dimension_) * elem_bytes_);
    }
    sums_[first + j] = Sums{sums[j].sum_squares, sums[j].kernel_self_dot, sums[j].split_self_dot};
  }
  length_.store(end, std::memory_order_release);
  return static_cast<std::uint32_t>(first);
}

// ---------------------------------------------------------------------------
// Link lists and nodes

LinkSnapshot LayerLinks::snapshot() const {
  LinkSnapshot s;
  s.version = read(s.links);
  return s;
}

std::size_t LayerLinks::degree() const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::uint64_t v = version.load(std::memory_order_acquire);
    const std::size_t n = links.size_unlocked();
    if (unchanged_since(v)) return n;
  }
  std::shared_lock g(lock);
  return links.size();
}

std::uint32_t LayerLinks::first(std::uint32_t none) const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::uint64_t v = version.load(std::memory_order_acquire);
    std::uint32_t x = none;
    if (!links.first_unlocked(none, x)) break;
    if (unchanged_since(v)) return x;
  }
  std::shared_lock g(lock);
  return links.empty() ? none : links[0];
}

void LinkStorage::grow(std::size_t need, bool keep) {
  const std::size_t cap = capacity();
  std::size_t want = cap * 2 > need ? cap * 2 : need;
  if (want < 4) want = 4;
  if (want >= kHeap) fatal("link list too long");
  auto* fresh = static_cast<std::uint32_t*>(std::malloc(want * sizeof(std::uint32_t)));
  if (fresh == nullptr) fatal("out of memory");
  if (keep && size_ != 0) std::memcpy(fresh, data_, size_ * sizeof(std::uint32_t));
  std::uint32_t* old = on_heap() ? data_ : nullptr;
  // The capacity with its heap mark first, then the address: an unlocked
  // reader that sees the new address also sees the mark and takes the lock,
  // so it never reads a heap buffer that a later growth frees.
  store(cap_, static_cast<std::uint32_t>(want) | kHeap);
  store(data_, fresh);
  std::free(old);
}

std::size_t NodeOwner::node_bytes(std::uint64_t level) const noexcept {
  const std::size_t layers = static_cast<std::size_t>(level) + 1;
  const std::size_t numbers = kLayer0InlineLinks + (layers - 1) * upper_inline_;
  return (kNodeLayersOffset + layers * sizeof(LayerLinks) + numbers * sizeof(std::uint32_t) + 63) &
         ~std::size_t{63};
}

void* NodeOwner::carve(std::size_t size) {
  std::lock_guard g(block_lock_);
  if (block_left_ < size) {
    constexpr std::size_t kMaxBlock = std::size_t{4} << 20;
    const std::size_t bytes = size > next_block_ ? size : next_block_;
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(Block{static_cast<std::byte*>(platform::chunk_alloc(bytes)), 0});
    block_left_ = bytes;
    if (next_block_ < kMaxBlock) next_block_ *= 2;
  }
  Block& b = blocks_.back();
  void* p = b.start + b.used;
  b.used += size;
  block_left_ -= size;
  return p;
}

HnswNode* NodeOwner::create(std::uint64_t level) {
  if (level > 64) fatal("node level out of range");
  const std::size_t layers = static_cast<std::size_t>(level) + 1;
  void* mem = carve(node_bytes(level));
  auto* node = new (mem) HnswNode();
  node->level = static_cast<std::uint8_t>(level);
  auto* buffer = reinterpret_cast<std::uint32_t*>(static_cast<std::byte*>(mem) + kNodeLayersOffset +
                                                  layers * sizeof(LayerLinks));
  for (std::size_t i = 0; i < layers; ++i) {
    LayerLinks* l = new (&node->layer(i)) LayerLinks();
    const std::uint32_t cap = i == 0 ? kLayer0InlineLinks : upper_inline_;
    l->links.attach(buffer, cap);
    buffer += cap;
  }
  return node;
}

NodeOwner::~NodeOwner() {
  for (const Block& b : blocks_) {
    for (std::size_t off = 0; off < b.used;) {
      auto* n = reinterpret_cast<HnswNode*>(b.start + off);
      const std::size_t bytes = node_bytes(n->level);
      for (std::size_t i = 0; i < n->layer_count(); ++i) n->layer(i).~LayerLinks();
      n->~HnswNode();
      off += bytes;
    }
    platform::chunk_free(b.start);
  }
}

// ---------------------------------------------------------------------------
// Tables

void IdTable::set(std::uint32_t dense, u128 id) { set_many(dense, std::span<const u128>(&id, 1)); }

void IdTable::set_many(std::uint32_t first, std::span<const u128> ids) {
  if (ids.empty()) return;
  const std::uint64_t end = static_cast<std::uint64_t>(first) + ids.size();
  if (end > 0x100000000ull) fatal("too many nodes for 32-bit dense numbers");
  std::unique_lock g(lock);
  cells_.cover(end);
  written_.cover(((end - 1) >> 6) + 1);
  for (std::size_t j = 0; j < ids.size(); ++j) {
    const std::uint64_t dense = first + j;
    Cell& c = cells_[dense];
    c.lo = u128_lo(ids[j]);
    c.hi = u128_hi(ids[j]);
    written_[dense >> 6].fetch_or(std::uint64_t{1} << (dense & 63), std::memory_order_release);
  }
  if (length_.load(std::memory_order_relaxed) < end) length_.store(end, std::memory_order_release);
}

std::uint32_t NodeTable::new_kept_distances() const {
  std::lock_guard g(kept_lock_);
  if (kept_count_ == std::numeric_limits<std::uint32_t>::max()) return 0;
  kept_.cover(static_cast<std::uint64_t>(kept_count_) + 1);
  return ++kept_count_;
}

HnswNode* NodeTable::set(std::uint32_t dense, HnswNode* node, const VectorRef& vector) {
  std::unique_lock g(lock);
  cells_.cover(static_cast<std::uint64_t>(dense) + 1);
  NodeCell& c = cells_[dense];
  if (node != nullptr) {
    c.data = vector.is_f32() ? static_cast<const void*>(vector.f32)
                             : static_cast<const void*>(vector.h);
    c.sum_squares = vector.sum_squares;
    c.kernel_self_dot = vector.kernel_self_dot;
    c.split_self_dot = vector.split_self_dot;
    c.id_lo = u128_lo(node->id);
    c.id_hi = u128_hi(node->id);
  }
  HnswNode* old = c.node.exchange(node, std::memory_order_acq_rel);
  if (length_.load(std::memory_order_relaxed) < static_cast<std::uint64_t>(dense) + 1) {
    length_.store(static_cast<std::uint64_t>(dense) + 1, std::memory_order_release);
  }
  return old;
}

HnswNode* NodeMap::insert(u128 id, HnswNode* node) {
  if (node->id != id) fatal("a node is registered under its own identifier");
  HnswNode* replaced = nullptr;
  map_.upsert(node, [&](HnswNode* old) {
    if (old != nullptr) {
      replaced = old;
      if (replaced != node) replaced->in_node_map.store(false, std::memory_order_release);
    }
    node->in_node_map.store(true, std::memory_order_release);
  });
  // Counted after the flag is cleared: a bound measured while the old node
  // was registered is not used once the count has moved.
  if (replaced != nullptr && replaced != node) {
    replacements_.fetch_add(1, std::memory_order_acq_rel);
  }
  return replaced;
}

// ---------------------------------------------------------------------------
// The index

Precision storage_precision(std::uint8_t byte) noexcept {
  return byte == 3 ? Precision::F32 : precision_from_byte(byte);
}

HnswIndex::HnswIndex(std::uint64_t dim, const HnswConfig& cfg)
    : dimension(dim),
      scheduler(scheduler_new(4, cfg.ef_construction)),
      // The most links a flat row keeps: 2·m (saturated), but never fewer
      // than layer 0 keeps, so that small m does not cut the lists. Each
      // build caps it at its longest list, so a large m allocates nothing.
      flat_stride(std::max(cfg.m > UINT64_MAX / 2 ? UINT64_MAX : 2 * cfg.m, cfg.m0)),
      vector_slots(dim, storage_precision(cfg.precision)),
      config(cfg),
      ef_search(cfg.ef_search),
      precision(storage_precision(cfg.precision)) {
  // Lists above layer 0 are cut to m links; up to 32 of them stay in place.
  nodes.set_upper_inline_links(
      static_cast<std::uint32_t>(cfg.m == 0 ? 1 : cfg.m < kLayer0InlineLinks ? cfg.m : kLayer0InlineLinks));
}

HnswIndex::~HnswIndex() = default;

std::unique_ptr<HnswIndex> hnsw_index_new(std::uint64_t dimension, const HnswConfig& config) {
  auto* p = new (std::nothrow) HnswIndex(dimension, config);
  if (p == nullptr) fatal("out of memory");
  return std::unique_ptr<HnswIndex>(p);
}

std::uint64_t index_dimension(const HnswIndex& index) noexcept { return index.dimension; }

std::uint64_t node_count(const HnswIndex& index) { return index.node_map.size(); }

std::uint64_t index_ef_search(const HnswIndex& index) noexcept {
  return index.ef_search.load(std::memory_order_relaxed);
}

void index_set_ef_search(HnswIndex& index, std::uint64_t ef) noexcept {
  index.ef_search.store(ef, std::memory_order_relaxed);
}

void seed_level_rng(std::uint64_t seed) noexcept { platform::seed_this_thread_rng(seed); }

std::uint64_t random_level(const HnswIndex& index) {
  platform::ThreadRng& rng = platform::this_thread_rng();
  return random_level_from(index.config.level_factor, [&] { return rng.next_u32(); });
}

void node_table_set(HnswIndex& index, std::uint32_t dense, HnswNode* node) {
  // The replaced node, if any, is only dropped from the table: the index
  // owns its memory until it is released.
  (void)index.node_table.set(dense, node,
                             node != nullptr ? stored_vector(index.vector_slots, *node) : VectorRef{});
}

}  // namespace lumora
