// The graph index: its tables, nodes and link lists, the level draw, the
// metric dispatch, the quantizer-aware distance, the layer search, neighbour
// selection and links, and the steps of insertion that the batch build
// shares.
//
// Tables and locks
// ----------------
// Every table has its own lock object, and the locks that are held together
// are taken in one order: entry point, top level; vector slots, node table,
// id table, flat neighbour array, scheduler, product-quantizer slot; last, at
// most one node-map shard lock or one link-list lock, under which no other
// lock is taken.
//
// The three tables that grow with every insertion (vector slots, id table,
// node table) are append-only chunked arrays (platform/chunked_array.h):
// elements never move, and each table publishes its length with release
// after the element is written. Their locks are writer locks: appends and
// stores take them exclusively, which orders the writers among themselves;
// readers (the layer searches, the link operations, the query searches) read
// without taking them, testing the published length (acquire) first. Every
// value a reader can observe is one it could also observe under a read lock
// taken at the moment of the read, so results are those of the locked
// design, while an insertion's append no longer waits for running searches.
// The flat-cache build reads the node table the same way: it covers the
// entries published when it starts and holds no table lock, so insertions
// never wait for it.
//
// Ownership: nodes are never removed and dense numbers never reused, so the
// index owns every node it builds (an intrusive list, freed with the index)
// and every lookup returns a plain pointer that stays valid until the index
// is released. Replacing a node in the node map or the node table only drops
// that table's reference; the memory lives as long as the index.
//
// Stored vectors live once, in the vector-slot arena: 64-byte aligned
// records of the index precision. A node's own `vector` is a view of the same
// record (the contents of the node's copy and of its slot copy are equal by
// construction, so the stored-vector rule reads the same values either way).
// Each record carries per-vector sums computed once when it is stored: the
// in-order sum of squares (the norm term of the stored-vector cosine
// distance), the self dot product at the dispatch level (the norm term of
// the kernel cosine distance) and, for the two lengths whose level-2 cosine
// kernel splits its sums by chunk parity, that split self sum. All are
// bit-identical to recomputing them, so a cosine kernel distance costs one
// dot product.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "distance/simd_level.h"
#include "hnsw/api.h"
#include "hnsw/scheduler.h"
#include "platform/chunked_array.h"
#include "platform/rw_lock.h"
#include "platform/sharded_map.h"
#include "platform/types.h"
#include "product_quantizer/product_quantizer.h"
#include "scratch_buffers/candidates.h"
#include "scratch_buffers/scratch_buffers.h"
#include "vector_quantized/quantized.h"

namespace lumora {

// ---------------------------------------------------------------------------
// Stored vectors

// A read-only view of a stored (or converted) vector with its cached sums.
// The distance functions trust the sums: build views with make_vector_ref,
// take them from the tables, or call fill_vector_sums after setting the data.
struct VectorRef {
  // (The precision and the three sums share the first 16 bytes.)
  Precision precision = Precision::F32;
  // In-order sum of the squares of the (widened) elements, from -0.0.
  float sum_squares = 0.0f;
  // F32 only: dot(dispatch_simd_level(), v, v), the kernel's self dot product.
  float kernel_self_dot = 0.0f;
  // F32 of 768 or 1536 elements at level 2 only: the self dot product of the
  // fused cosine kernels, its chunks split by parity (see split_self_dot);
  // NaN wherever it is not computed, and then the kernel is run instead.
  float split_self_dot = std::numeric_limits<float>::quiet_NaN();
  const float* f32 = nullptr;          // F32 elements, contiguous
  const std::uint16_t* h = nullptr;    // binary16 / bfloat16 elements otherwise
  std::uint64_t size = 0;

  bool is_f32() const noexcept { return precision == Precision::F32; }
  std::span<const float> floats() const noexcept { return {f32, f32 ? size : 0}; }
};

// A view of a contiguous QuantizedVector (F32 with stride 1, F16 or BF16),
// with its sums computed. The vector must outlive the view.
VectorRef make_vector_ref(const QuantizedVector& v);

// The sums of a view whose data is set.
void fill_vector_sums(VectorRef& v);

// The norm sum of the fused cosine kernels (768 and 1536 floats at level 2):
// even 8-element chunks into one accumulator and odd ones into another, in
// order, then fold(A0 + A1). NaN for every other length or level.
float split_self_dot(const float* v, std::uint64_t n) noexcept;

// The vector slots: append-only copies of the stored vectors.
class VectorSlots {
 public:
  VectorSlots(std::uint64_t dimension, Precision precision);
  VectorSlots(const VectorSlots&) = delete;
  VectorSlots& operator=(const VectorSlots&) = delete;

  // Number of slots (acquire).
  std::uint64_t length() const noexcept { return length_.load(std::memory_order_acquire); }
  // The view of slot s (its record and sums); s must be below length().
  VectorRef get(std::uint64_t s) const noexcept {
    VectorRef r;
    r.precision = precision_;
    r.size = dimension_;
    const Sums& m = sums_[s];
    r.sum_squares = m.sum_squares;
    r.kernel_self_dot = m.kernel_self_dot;
    r.split_self_dot = m.split_self_dot;
    const std::byte* rec = data_.record(s);
    if (precision_ == Precision::F32) {
      r.f32 = reinterpret_cast<const float*>(rec);
    } else {
      r.h = reinterpret_cast<const std::uint16_t*>(rec);
    }
    return r;
  }
  // Fetches the start of slot s's record and its sums ahead of a get(s);
  // nothing when s is not below length().
  void prefetch(std::uint64_t s) const noexcept {
    if (s >= length()) return;
    __builtin_prefetch(data_.record(s), 0, 3);
    __builtin_prefetch(&sums_[s], 0, 3);
  }
  // Appends a copy (under the write lock) and returns its slot. The vector
  // must have the index dimension and precision.
  std::uint32_t append(const QuantizedVector& v);
  // Appends copies of all of them under one write lock, in order, and
  // returns the first one's slot (the others follow it).
  std::uint32_t append_many(std::span<const QuantizedVector> vs);

  Precision precision() const noexcept { return precision_; }
  std::uint64_t dimension() const noexcept { return dimension_; }

  // Writer lock (appends). Readers do not take it.
  mutable platform::RwLock lock;

 private:
  std::uint64_t dimension_;
  Precision precision_;
  std::size_t elem_bytes_;
  // The per-vector sums of each slot; the element pointer of a view is the
  // record's address, so it is not stored (a view is built on each get).
  struct Sums {
    float sum_squares;
    float kernel_self_dot;
    float split_self_dot;
  };
  platform::ByteArena data_;
  platform::ChunkedArray<Sums, 10> sums_;
  std::atomic<std::uint64_t> length_{0};
};

// ---------------------------------------------------------------------------
// Nodes and link lists

using LinkList = boost::container::small_vector<std::uint32_t, 32>;

// A copy of a list's links together with the version read under the same
// read lock.
struct LinkSnapshot {
  LinkList links;
  std::uint64_t version = 0;
};

// The dense numbers of one list. They are kept in a buffer that the node's
// own allocation provides (32 numbers on layer 0, the layer limit m up to 32
// on the layers above, where lists are short), and move to a heap buffer of
// their own when the list grows beyond it.
//
// Every store to the numbers, the length, the capacity and the buffer
// address is an atomic release store (a plain store on x86), so that
// copy_unlocked may read them, with acquire loads, while a writer works
// (LayerLinks validates such a copy afterwards). Only
// the in-place buffer is ever read that way: a heap buffer can be freed by
// the next growth, so a reader that finds the list on the heap takes the lock.
class LinkStorage {
 public:
  LinkStorage() noexcept = default;
  LinkStorage(const LinkStorage&) = delete;
  LinkStorage& operator=(const LinkStorage&) = delete;
  ~LinkStorage() {
    if (on_heap()) std::free(data_);
  }
  // Gives the list its in-place buffer; only before the first change.
  void attach(std::uint32_t* buffer, std::uint32_t capacity) noexcept {
    data_ = buffer;
    cap_ = capacity;
  }

  template <class Range>
  LinkStorage& operator=(const Range& r) {
    assign(std::begin(r), std::end(r));
    return *this;
  }
  template <class It>
  void assign(It first, It last) {
    const std::size_t n = static_cast<std::size_t>(std::distance(first, last));
    if (n > capacity()) grow(n, false);
    for (std::size_t i = 0; i < n; ++i, ++first) store(data_[i], static_cast<std::uint32_t>(*first));
    store(size_, static_cast<std::uint32_t>(n));
  }
  void push_back(std::uint32_t x) {
    if (size_ == capacity()) grow(static_cast<std::size_t>(size_) + 1, true);
    store(data_[size_], x);
    store(size_, size_ + 1);
  }
  void set(std::size_t i, std::uint32_t x) noexcept { store(data_[i], x); }
  void clear() noexcept { store(size_, std::uint32_t{0}); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return cap_ & ~kHeap; }
  const std::uint32_t* data() const noexcept { return data_; }
  const std::uint32_t* begin() const noexcept { return data_; }
  const std::uint32_t* end() const noexcept { return data_ + size_; }
  const std::uint32_t& operator[](std::size_t i) const noexcept { return data_[i]; }
  operator std::span<const std::uint32_t>() const noexcept { return {data_, size_}; }

  // Copies the numbers into out without any lock, as they are at this
  // moment, which may be in the middle of a change: the caller validates the
  // copy. False, with out untouched, when the list is on the heap.
  template <class Out>
  bool copy_unlocked(Out& out) const {
    // The address is stored after the capacity when the list moves to the
    // heap, so an address read here that is a heap buffer comes with a
    // capacity that says so.
    const std::uint32_t* p = load(data_);
    const std::uint32_t cap = load(cap_);
    if ((cap & kHeap) != 0) return false;
    const std::uint32_t n = std::min(load(size_), cap);
    out.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) out[i] = load(p[i]);
    return true;
  }
  // The length without any lock (validated by the caller).
  std::size_t size_unlocked() const noexcept { return load(size_); }
  // The first number without any lock (validated by the caller): `none`
  // for an empty list; false, with `out` untouched, when the list is on the
  // heap.
  bool first_unlocked(std::uint32_t none, std::uint32_t& out) const noexcept {
    const std::uint32_t* p = load(data_);
    const std::uint32_t cap = load(cap_);
    if ((cap & kHeap) != 0) return false;
    out = std::min(load(size_), cap) == 0 ? none : load(p[0]);
    return true;
  }

 private:
  static constexpr std::uint32_t kHeap = 0x80000000u;
  bool on_heap() const noexcept { return (cap_ & kHeap) != 0; }
  // Room for at least `need` numbers; `keep` copies the current ones over.
  void grow(std::size_t need, bool keep);

  template <class T>
  static void store(T& x, T v) noexcept {
    std::atomic_ref<T>(x).store(v, std::memory_order_release);
  }
  template <class T>
  static T load(const T& x) noexcept {
    return std::atomic_ref<T>(const_cast<T&>(x)).load(std::memory_order_acquire);
  }

  std::uint32_t* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;  // capacity, with kHeap set when data_ is our own heap buffer
};

// One layer's neighbour list of one node: dense node numbers. Written only
// under its write lock; every change adds 1 to the version before the lock
// is released.
//
// Readers take no lock in the common case: they read the version, copy the
// list, and keep the copy when afterwards no writer holds the lock and the
// version is unchanged; the copy is then the list as it was between two
// changes, the value a read under the lock would have given at that moment.
// Readers of the same list therefore never write its cache line. A copy that
// fails the check twice, and a list on the heap, are read under the lock.
struct LayerLinks {
  mutable platform::CompactRwLock lock;
  // Layer 0: the node table's record of the distances kept for this list
  // (NodeTable::kept_distances), 0 while it has none. Set once, under the
  // write lock.
  mutable std::atomic<std::uint32_t> kept_distances{0};
  LinkStorage links;
  std::atomic<std::uint64_t> version{0};

  // Links and version as of one moment between changes.
  LinkSnapshot snapshot() const;
  // Links only, as of one moment between changes, into out (replaced).
  template <class Out>
  void copy_links(Out& out) const {
    (void)read(out);
  }
  // Number of links, as of one moment between changes.
  std::size_t degree() const;
  // The first link (for layer 0, the nearest of the selection the list was
  // set from), or `none` for an empty list, as of one moment between changes.
  std::uint32_t first(std::uint32_t none) const;

  // After an unlocked read begun at version v of what writers store with
  // release stores under the write lock: no writer holds the lock and the
  // version is still v. A writer whose store the read saw had set the
  // writer bit before it (see CompactRwLock::no_writer), so the check sees
  // the bit or, once that writer is gone, its version.
  bool unchanged_since(std::uint64_t v) const noexcept {
    return lock.no_writer() && version.load(std::memory_order_relaxed) == v;
  }

 private:
  template <class Out>
  std::uint64_t read(Out& out) const {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::uint64_t v = version.load(std::memory_order_acquire);
      if (!links.copy_unlocked(out)) break;
      if (unchanged_since(v)) return v;
    }
    std::shared_lock g(lock);
    out.assign(links.begin(), links.end());
    return version.load(std::memory_order_relaxed);
  }
};

// One inserted vector. Built by make_node, owned by its index. Only the link
// lists change after the node is built.
struct HnswNode {
  // The node record is 32 bytes: what a search reads to decide on expanding
  // the node (the map flag, the level) and to name it (the identifier). The
  // lists follow the node in its allocation (kNodeLayersOffset), their
  // in-place links after them, so a level-0 node takes three cache lines.
  //
  // Two fields are not stored: the external-store handle is always absent,
  // and the node's vector is the record of its vector slot (the node's copy
  // and its slot copy are equal by construction), so both are computed.

  // True exactly while the node map holds this node under `id`; flipped
  // under the shard's write lock. A reader that sees true may use the node
  // as the answer of a node-map lookup of `id` at that moment.
  std::atomic<bool> in_node_map{false};
  // The node's top layer, 0 to 16 (NodeOwner::create refuses more than 64).
  std::uint8_t level = 0;
  std::uint32_t dense_number = 0;
  std::uint32_t vector_slot = 0;
  // Layer-0 links that other nodes hold to this node, as far as they have
  // been counted: raised after a link is written, lowered before one is
  // replaced, so it never exceeds the true number. A replacement takes a
  // link only from a node that keeps another one (see links.cpp).
  mutable std::atomic<std::uint32_t> layer0_in_links{0};
  u128 id = 0;

  // Always absent: the index has no external vector store.
  std::optional<std::uint64_t> store_handle() const noexcept { return std::nullopt; }
  // The node's vector: the view of its slot record in the index's slots
  // (an empty view for a node whose slot is not within them, which only a
  // node built by hand can have).
  VectorRef vector(const VectorSlots& slots) const noexcept {
    return vector_slot < slots.length() ? slots.get(vector_slot) : VectorRef{};
  }

  std::size_t layer_count() const noexcept { return static_cast<std::size_t>(level) + 1; }
  inline LayerLinks& layer(std::uint64_t l) noexcept;
  inline const LayerLinks& layer(std::uint64_t l) const noexcept;
  std::span<LayerLinks> layers() noexcept { return {&layer(0), layer_count()}; }
  std::span<const LayerLinks> layers() const noexcept { return {&layer(0), layer_count()}; }
};
static_assert(sizeof(HnswNode) == 32, "a level-0 node takes three cache lines");
static_assert(sizeof(LayerLinks) == 32, "a node's record and its layer-0 list share a line");

// Where a node's link lists start in its allocation (NodeOwner::create puts
// them right after the node, aligned), so that a search can prefetch a list
// from the node's address alone.
inline constexpr std::size_t kNodeLayersOffset =
    (sizeof(HnswNode) + alignof(LayerLinks) - 1) / alignof(LayerLinks) * alignof(LayerLinks);

inline LayerLinks& HnswNode::layer(std::uint64_t l) noexcept {
  return reinterpret_cast<LayerLinks*>(reinterpret_cast<char*>(this) + kNodeLayersOffset)[l];
}
inline const LayerLinks& HnswNode::layer(std::uint64_t l) const noexcept {
  return reinterpret_cast<const LayerLinks*>(reinterpret_cast<const char*>(this) +
                                             kNodeLayersOffset)[l];
}

inline const void* layer_links_address(const HnswNode* node, std::uint64_t layer) noexcept {
  return reinterpret_cast<const char*>(node) + kNodeLayersOffset +
         static_cast<std::size_t>(layer) * sizeof(LayerLinks);
}

// The in-place link capacity of a layer-0 list.
inline constexpr std::uint32_t kLayer0InlineLinks = 32;

// Owns every node built for one index. Nodes are never freed one by one, so
// they are carved one after another from blocks of their own (64-byte
// aligned, blocks doubling from 64 KiB to 4 MiB): no per-node allocation
// header, list pointer or alignment slack, and the build's short-lived
// buffers do not end up between the nodes, where their freed space could not
// be given back. The owner releases them by walking its blocks.
class NodeOwner {
 public:
  NodeOwner() = default;
  NodeOwner(const NodeOwner&) = delete;
  NodeOwner& operator=(const NodeOwner&) = delete;
  ~NodeOwner();
  // A node with level + 1 empty link lists (version 0). Its allocation holds
  // the node, its lists and their in-place link buffers, in that order.
  HnswNode* create(std::uint64_t level);
  // The in-place capacity of the lists above layer 0 (at most 32; 32 unless
  // set); set before the first node is created.
  void set_upper_inline_links(std::uint32_t n) noexcept { upper_inline_ = n; }

 private:
  // The allocation of a node of that level (a multiple of 64 bytes).
  std::size_t node_bytes(std::uint64_t level) const noexcept;
  // size bytes from the current block, or a new one.
  void* carve(std::size_t size);

  struct Block {
    std::byte* start;
    std::size_t used;  // bytes holding nodes, from start
  };
  std::uint32_t upper_inline_ = kLayer0InlineLinks;
  std::mutex block_lock_;
  std::size_t block_left_ = 0;   // guarded by block_lock_
  std::size_t next_block_ = std::size_t{64} << 10;  // guarded by block_lock_
  std::vector<Block> blocks_;    // guarded by block_lock_
};

// ---------------------------------------------------------------------------
// Id table and node table

class IdTable {
 public:
  IdTable() = default;
  std::uint64_t length() const noexcept { return length_.load(std::memory_order_acquire); }
  // Stores the identifier at the dense number, growing the table with empty
  // (all-ones) entries; takes the write lock.
  void set(std::uint32_t dense, u128 id);
  // Stores ids[j] at dense number first + j, under one write lock.
  void set_many(std::uint32_t first, std::span<const u128> ids);
  // The entry at dense, or nothing when dense is not below the length. An
  // entry not written yet reads as kU128Max.
  std::optional<u128> get(std::uint64_t dense) const noexcept {
    if (dense >= length()) return std::nullopt;
    const std::uint64_t bit = std::uint64_t{1} << (dense & 63);
    if ((written_[dense >> 6].load(std::memory_order_acquire) & bit) == 0) return kU128Max;
    const Cell& c = cells_[dense];
    return make_u128(c.lo, c.hi);
  }

  mutable platform::RwLock lock;  // writer lock

 private:
  struct Cell {
    std::uint64_t lo = ~std::uint64_t{0};
    std::uint64_t hi = ~std::uint64_t{0};
  };
  platform::ChunkedArray<Cell, 10> cells_;
  // One bit per entry, set (release) once its cell is written: a reader
  // that sees the bit reads the whole identifier, one that does not reads
  // the entry as unwritten. Kept apart from the cells so that a cell is two
  // words, not three.
  platform::ChunkedArray<std::atomic<std::uint64_t>, 4> written_;
  std::atomic<std::uint64_t> length_{0};
};

// One node-table entry: the node and, copied next to it when it is stored,
// what a layer search needs of a neighbour without touching the node itself
// (its identifier and the location and sums of its stored vector). The
// identifier is kept as two words, so that it needs no 16-byte padding.
// Dense numbers are never reused, so in the system an entry is written once;
// the node pointer is stored last (release) and read first (acquire).
//
// The entry also keeps what a replacement in the node's full layer-0 list
// last measured (see LinkBound in links.cpp), so that a new node farther
// from it than all its links is turned away without measuring them again.
// Those three fields are read and written only under the write lock of the
// node's layer-0 list. 64 bytes: one cache line per entry.
struct NodeCell {
  std::atomic<HnswNode*> node{nullptr};
  const void* data = nullptr;  // the stored elements (F32 or 16-bit)
  float sum_squares = 0.0f;
  float kernel_self_dot = 0.0f;
  float split_self_dot = std::numeric_limits<float>::quiet_NaN();
  // The largest search distance from the node to a link of its layer-0 list.
  mutable float link_bound = 0.0f;
  std::uint64_t id_lo = 0;  // the node's identifier, low and high words
  std::uint64_t id_hi = 0;
  // The list version the bound holds for, plus one (0: no bound known).
  mutable std::uint64_t bound_version = 0;
  // The node map's replacement count when the bound was measured.
  mutable std::uint64_t bound_replacements = 0;

  HnswNode* load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
    return node.load(order);
  }
  u128 id() const noexcept { return make_u128(id_lo, id_hi); }
};
static_assert(sizeof(NodeCell) == 64, "a node-table entry is one cache line");

// The search distances from a node to the links of its layer-0 list, in list
// order, for the list version of the node-table entry's bound (see
// LinkBound, links.cpp). Only lists that a replacement has measured have one.
inline constexpr std::size_t kKeptLinkDistances = 32;
struct LinkDistances {
  float d[kKeptLinkDistances];
};

class NodeTable {
 public:
  NodeTable() = default;
  std::uint64_t length() const noexcept { return length_.load(std::memory_order_acquire); }
  // The node at dense, or nullptr (beyond the length or not stored yet).
  HnswNode* get(std::uint64_t dense) const noexcept {
    if (dense >= length()) return nullptr;
    return cells_[dense].node.load(std::memory_order_acquire);
  }
  // Stores the node at dense with its stored vector, growing the table with
  // empty entries; returns the node that was there (nullptr if none). Takes
  // the write lock.
  HnswNode* set(std::uint32_t dense, HnswNode* node, const VectorRef& vector);
  // The entry of dense, which must be below length(): for a caller that
  // prefetches entries before it reads them. Its node is read with load().
  const NodeCell* cell(std::uint64_t dense) const noexcept { return &cells_[dense]; }
  // The entry of the node's dense number while it holds the node, else
  // nullptr (a node that was never set, or one built by hand).
  const NodeCell* cell_of(const HnswNode& node) const noexcept {
    return get(node.dense_number) == &node ? cell(node.dense_number) : nullptr;
  }
  // The record of kept distances that a list's kept_distances names, or
  // nullptr for 0. Written under that list's write lock with release
  // stores, so that a reader may copy it unlocked and validate the copy
  // with LayerLinks::unchanged_since.
  LinkDistances* kept_distances(std::uint32_t ref) const noexcept {
    return ref == 0 ? nullptr : &kept_[ref - 1];
  }
  // A new record (zeroed) and its reference, or 0 once 2^32 - 1 are in use.
  std::uint32_t new_kept_distances() const;

  mutable platform::RwLock lock;  // writer lock

 private:
  platform::ChunkedArray<NodeCell, 8> cells_;
  mutable platform::ChunkedArray<LinkDistances, 8> kept_;
  mutable std::mutex kept_lock_;  // serialises new_kept_distances
  mutable std::uint32_t kept_count_ = 0;
  std::atomic<std::uint64_t> length_{0};
};

// The view of the stored vector of a node-table entry whose node is set, for
// an index of the given slots' dimension and precision. Equal to the node's
// stored vector by the rule below.
inline VectorRef cell_vector(const VectorSlots& slots, const NodeCell& c) noexcept {
  VectorRef r;
  r.precision = slots.precision();
  r.size = slots.dimension();
  if (r.precision == Precision::F32) {
    r.f32 = static_cast<const float*>(c.data);
  } else {
    r.h = static_cast<const std::uint16_t*>(c.data);
  }
  r.sum_squares = c.sum_squares;
  r.kernel_self_dot = c.kernel_self_dot;
  r.split_self_dot = c.split_self_dot;
  return r;
}

// ---------------------------------------------------------------------------
// Node map

struct U128Hash {
  using is_avalanching = void;
  std::size_t operator()(u128 v) const noexcept {
    std::uint64_t h = u128_lo(v) ^ (u128_hi(v) * 0x9E3779B97F4A7C15ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

class NodeMap {
 public:
  // The node under the identifier (shard read lock for the moment of the
  // lookup), or nullptr.
  HnswNode* find(u128 id) const { return map_.find(id); }
  bool contains(u128 id) const { return find(id) != nullptr; }
  // Inserts, or replaces the node under the same identifier. Returns the
  // node replaced (nullptr if none).
  HnswNode* insert(u128 id, HnswNode* node);
  // How many times a node has been replaced under its identifier. What a
  // link leads to changes only then (the link's node is no longer
  // registered, and its identifier leads to another node).
  std::uint64_t replacements() const noexcept {
    return replacements_.load(std::memory_order_acquire);
  }
  // Entries, shard by shard.
  std::uint64_t size() const noexcept { return map_.size(); }
  // f(id, node) for each entry, shard after shard under each shard's read
  // lock; f returns false to stop.
  template <class F>
  void visit(F&& f) const {
    map_.visit([&](HnswNode* n) { return f(n->id, n); });
  }

 private:
  // An entry is the node pointer alone (8 bytes): its identifier is the
  // node's own `id`, written before the node is published and never changed,
  // so the map keeps no copy of it. Entries hash as the identifier does.
  struct IdOf {
    u128 operator()(const HnswNode& n) const noexcept { return n.id; }
  };
  platform::ShardedPointerSet<HnswNode, u128, IdOf, U128Hash> map_;
  std::atomic<std::uint64_t> replacements_{0};
};

// The node that a lookup of c.id would give now: c's hint when that node is
// still the one registered under the id, else a node-map lookup.
inline HnswNode* resolve_candidate(const NodeMap& map, const IdCandidate& c) {
  const HnswNode* h = c.node_hint;
  if (h != nullptr && h->in_node_map.load(std::memory_order_acquire)) {
    return const_cast<HnswNode*>(h);
  }
  return map.find(c.id);
}

// The node a layer search expands for candidate c: the node it was measured
// at, when the search knows it, else the node registered under c.id. For an
// identifier stored once both are the same node. For one stored again they
// differ: the older node keeps its links, and other nodes may be reachable
// only through them, so the search follows the node it actually reached.
inline HnswNode* expansion_node(const NodeMap& map, const IdCandidate& c) {
  if (c.node_hint != nullptr) return const_cast<HnswNode*>(c.node_hint);
  return map.find(c.id);
}

// ---------------------------------------------------------------------------
// Quantizer slot

struct QuantizerSlot {
  // Read-locked by every approximate distance; written once per training.
  mutable platform::DistributedRwLock lock;
  std::shared_ptr<const ProductQuantizer> quantizer;  // guarded by lock
  // Set (release) after a quantizer is first stored; never cleared. While it
  // is false the slot is empty, and a reader that sees false may act as if
  // it had found the slot empty under the read lock.
  std::atomic<bool> published{false};
};

// ---------------------------------------------------------------------------
// Entry point and top level
//
// Both are written only under the write locks of entry_point_lock and
// max_level_lock, as the lock order has it. Readers do not take the locks:
// every search reads both, and a read lock on a line that every searching
// thread writes would be the one shared write of a query. The values live in
// atomics under a sequence counter instead (odd while a writer is changing
// them), and a reader retries until it has read both between two writes, so
// it sees the pair some moment under the locks would show. A writer that
// changes both in one step (raise_entry_point) holds an EntryWriteScope
// around the two stores, so that no reader sees one without the other.

// The values are stored with release and loaded with acquire: a reader that
// sees any value of a write also sees that write's odd count, and its second
// look at the counter comes after its loads, so no fences are needed.
class EntrySequence {
 public:
  // Writers: serialised by the write locks; scopes nest.
  void begin_write() noexcept {
    if (depth_++ == 0) seq_.fetch_add(1, std::memory_order_relaxed);
  }
  void end_write() noexcept {
    if (--depth_ == 0) seq_.fetch_add(1, std::memory_order_release);
  }
  // Readers: read the values between read_begin and read_valid.
  std::uint64_t read_begin() const noexcept {
    for (;;) {
      const std::uint64_t s = seq_.load(std::memory_order_acquire);
      if ((s & 1) == 0) return s;
      platform::cpu_relax();
    }
  }
  bool read_valid(std::uint64_t begin) const noexcept {
    return seq_.load(std::memory_order_acquire) == begin;
  }

 private:
  std::atomic<std::uint64_t> seq_{0};
  unsigned depth_ = 0;  // guarded by the writers' locks
};

// The entry point: an optional identifier, assigned under the write lock of
// entry_point_lock and read like the std::optional<u128> it stands for.
class EntryPointField {
 public:
  explicit EntryPointField(EntrySequence& seq) noexcept : seq_(seq) {}
  EntryPointField(const EntryPointField&) = delete;
  EntryPointField& operator=(const EntryPointField&) = delete;

  EntryPointField& operator=(const std::optional<u128>& v) noexcept {
    seq_.begin_write();
    lo_.store(v ? u128_lo(*v) : 0, std::memory_order_release);
    hi_.store(v ? u128_hi(*v) : 0, std::memory_order_release);
    present_.store(v.has_value(), std::memory_order_release);
    seq_.end_write();
    return *this;
  }
  // The value as one consistent read.
  std::optional<u128> load() const noexcept {
    for (;;) {
      const std::uint64_t s = seq_.read_begin();
      const std::optional<u128> v = read_words();
      if (seq_.read_valid(s)) return v;
    }
  }
  // The stored words as they are: consistent only between read_begin and a
  // successful read_valid of the sequence.
  std::optional<u128> read_words() const noexcept {
    if (!present_.load(std::memory_order_acquire)) return std::nullopt;
    return make_u128(lo_.load(std::memory_order_acquire), hi_.load(std::memory_order_acquire));
  }
  operator std::optional<u128>() const noexcept { return load(); }
  bool has_value() const noexcept { return present_.load(std::memory_order_acquire); }
  explicit operator bool() const noexcept { return has_value(); }
  u128 operator*() const noexcept { return load().value_or(0); }
  friend bool operator==(const EntryPointField& a, const std::optional<u128>& b) noexcept {
    return a.load() == b;
  }

 private:
  EntrySequence& seq_;
  std::atomic<std::uint64_t> lo_{0};
  std::atomic<std::uint64_t> hi_{0};
  std::atomic<bool> present_{false};
};

// The top level: assigned under the write lock of max_level_lock, read like
// the integer it stands for.
class TopLevelField {
 public:
  explicit TopLevelField(EntrySequence& seq) noexcept : seq_(seq) {}
  TopLevelField(const TopLevelField&) = delete;
  TopLevelField& operator=(const TopLevelField&) = delete;

  TopLevelField& operator=(std::uint64_t v) noexcept {
    seq_.begin_write();
    v_.store(v, std::memory_order_release);
    seq_.end_write();
    return *this;
  }
  operator std::uint64_t() const noexcept { return v_.load(std::memory_order_acquire); }

 private:
  EntrySequence& seq_;
  std::atomic<std::uint64_t> v_{0};
};

// The index

// The node count of the first walk of layer 0 for unreachable nodes.
inline constexpr std::uint64_t kFirstReachabilityWalk = 64;

struct HnswIndex {
  HnswIndex(std::uint64_t dimension, const HnswConfig& config);
  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;
  ~HnswIndex();

  // Declared order of the fields follows the data model; the node owner comes
  // first so that it is destroyed last.
  NodeOwner nodes;
  std::shared_ptr<void> vector_store;  // always empty
  std::uint64_t dimension;
  mutable platform::RwLock scheduler_lock;
  MaintenanceScheduler scheduler;
  std::atomic<std::uint64_t> next_dense_number{0};
  std::uint64_t flat_stride;
  NodeMap node_map;
  mutable platform::RwLock entry_point_lock;  // writer lock
  mutable platform::RwLock max_level_lock;    // writer lock
  EntrySequence entry_sequence;
  EntryPointField entry_point{entry_sequence};  // written under entry_point_lock
  TopLevelField max_level{entry_sequence};      // written under max_level_lock
  // The node last found under the entry point, so that searches find the
  // entry node without the shard lock while it is still registered (see
  // find_entry_node).
  mutable std::atomic<HnswNode*> entry_node_cache{nullptr};
  QuantizerSlot quantizer;
  IdTable id_table;
  VectorSlots vector_slots;
  NodeTable node_table;
  mutable platform::RwLock flat_neighbors_lock;
  std::vector<std::uint32_t> flat_neighbors;  // guarded by flat_neighbors_lock
  // The built array's rows and row length (guarded by flat_neighbors_lock):
  // flat_stride capped at the longest layer-0 list of that build.
  std::uint64_t flat_rows = 0;
  std::uint64_t flat_row_stride = 0;
  // The links of lists longer than a row, beyond the row (forced back links
  // make a layer-0 list longer than flat_stride): the rows that have such a
  // tail marked one bit each, and for each of them, in row order, the row
  // and where its tail ends in flat_overflow (it begins where the previous
  // one ends). Guarded by flat_neighbors_lock.
  std::vector<std::uint64_t> flat_overflow_marks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> flat_overflow_rows;
  std::vector<std::uint32_t> flat_overflow;
  // The construction parameters. config.ef_search is the value given at
  // construction; the live value is ef_search below.
  HnswConfig config;
  std::atomic<std::uint64_t> ef_search;
  std::atomic<bool> flat_cache_built{false};
  Precision precision;  // the storage precision (configuration byte 3 reads as F32)
  // The duplicate-checked insertion checks and registers an identifier under
  // the lock of its stripe, so that two such insertions of one identifier
  // cannot both pass the check. Taken before every other lock of the index.
  static constexpr std::size_t kIdStripes = 64;
  mutable std::array<std::mutex, kIdStripes> id_stripes;
  // Nodes of single insertions whose layer-0 list came out short, each with
  // the node count at which it is linked again (relink_layer0), in the order
  // they fall due. Taken alone.
  std::mutex relink_lock;
  std::deque<std::pair<std::uint32_t, std::uint64_t>> relink_queue;  // guarded by relink_lock
  // The same for short nodes whose search strayed (see kStrayRatio).
  std::deque<std::pair<std::uint32_t, std::uint64_t>> stray_queue;  // guarded by relink_lock
  // The node count at which the next walk of layer 0 for nodes without a way
  // in from the entry point is due (see link_in_unreachable); claimed by the
  // insertion that finds it reached.
  std::atomic<std::uint64_t> reachability_due{kFirstReachabilityWalk};
  // The node-table length at the last layer-0 check (begin_layer0_check).
  std::atomic<std::uint64_t> layer0_check_length{0};
};

// A layer-0 list shorter than this, once a node is linked, marks a node
// linked while its region of the graph was still empty (see relink_layer0).
inline constexpr std::size_t kShortLayer0List = 4;
// The same for the nodes of a batch, relinked once its chunks are linked:
// there a list also comes out short where the chunk's search missed the
// node's neighbourhood. How many links the selection keeps depends on the
// data, so a list is short below kShortBatchShareOfMean tenths of the mean
// length of the batch's lists, and always below kShortLayer0List links: on
// 128-float Gaussian clusters the mean is about 17 and a list of 10 is one
// whose search missed its neighbourhood, while on Fashion-MNIST the mean is
// about 9 and half the lists have fewer than 8 links.
inline constexpr std::size_t kShortBatchShareOfMean = 7;
// The length below which a batch node's layer-0 list is relinked, for a
// batch whose lists hold `links` links in all over `nodes` nodes.
inline std::uint64_t short_batch_list(std::uint64_t links, std::uint64_t nodes) noexcept {
  if (nodes == 0) return kShortLayer0List;
  const std::uint64_t share = links / nodes * kShortBatchShareOfMean +
                              links % nodes * kShortBatchShareOfMean / nodes;
  return std::max<std::uint64_t>(kShortLayer0List, share / 10);
}
// A node's layer-0 list was set while the index was much smaller once the
// index holds kEarlyNodeDiv times the node's dense number: its neighbourhood
// has filled in since, and the first link of its list (its nearest when the
// list was set) is far from its nearest now. The layer-0 check then moves
// the nearest link of its list to the front, once per kEarlyNodeDiv-fold
// growth (see refresh_early_nodes).
inline constexpr std::uint64_t kEarlyNodeDiv = 8;
// A single insertion's short node is linked again once the index holds this
// many times the nodes it held then.
inline constexpr std::uint64_t kRelinkGrowth = 2;
// A node whose nearest link is more than kStrayRatio times as far from it
// as that neighbour is on average from the first kStrayScaleLinks links of
// its own list was linked from a search that ended in a region the node is
// not part of (on clustered data: in another cluster, with the node's own
// cluster already populated; its list then leads only there, and so do its
// in-links). Single insertion links such a node again on layer 0 once the
// index has grown by 1/kStrayRelinkDiv, at kStrayRelinkBreadth times
// ef_construction: the narrow search strays again from the same vector.
inline constexpr float kStrayRatio = 6.0f;
inline constexpr std::size_t kStrayScaleLinks = 4;
inline constexpr std::uint64_t kStrayRelinkDiv = 64;
inline constexpr std::uint64_t kStrayRelinkBreadth = 4;

// Growth between two checks of layer 0 (link_back_from_nearest, then the
// walk for unreachable nodes): a check is due once the index holds
// 1 + 1/kReachabilityGrowthDiv times the nodes of the last one. A check
// reads every layer-0 list a few times, so its cost per inserted node stays
// constant.
inline constexpr std::uint64_t kReachabilityGrowthDiv = 4;

// Storage precision of a configuration byte: 0 and 3 F32, 1 F16, else BF16.
Precision storage_precision(std::uint8_t byte) noexcept;

// Seeds the calling thread's level generator (deterministic tests).
void seed_level_rng(std::uint64_t seed) noexcept;

// A level for a new node from the calling thread's generator.
std::uint64_t random_level(const HnswIndex& index);
// The draw itself, on a given generator output source (for tests).
template <class NextU32>
std::uint64_t random_level_from(float level_factor, NextU32&& next_u32) {
  std::uint64_t level = 0;
  for (;;) {
    const std::uint32_t u = next_u32();
    const float x = static_cast<float>(u >> 9) * (1.0f / 8388608.0f);
    if (!(x < level_factor)) return level;
    if (level == 15) return 16;
    ++level;
  }
}

// Stores the node at its dense number in the node table (write lock).
void node_table_set(HnswIndex& index, std::uint32_t dense, HnswNode* node);

// The stored vector of a node: its vector slot while the slot is within the
// table, else the node's own vector. The node's own vector is the view of
// its slot, so this is that view (empty for a hand-built node outside the
// table).
inline VectorRef stored_vector(const VectorSlots& slots, const HnswNode& node) noexcept {
  return node.vector(slots);
}

inline void prefetch_read(const void* p) noexcept { __builtin_prefetch(p, 0, 3); }

// Fetches a node-table entry ahead of its reads (one line: the table's
// chunks are 64-byte aligned).
inline void prefetch_cell(const NodeCell* c) noexcept { prefetch_read(c); }

// A node's stored vector, taken from its node-table entry while the entry
// holds the node (the entry that a layer search which found the node has
// just read), else from its slot: the same view by the stored-vector rule.
inline VectorRef table_vector(const HnswIndex& index, const HnswNode& node) noexcept {
  if (const NodeCell* c = index.node_table.cell_of(node)) return cell_vector(index.vector_slots, *c);
  return stored_vector(index.vector_slots, node);
}

// ---------------------------------------------------------------------------
// Distances

inline constexpr float kNormEpsilon = 1e-10f;   // bits 0x2EDBE6FF
inline constexpr float kCosineGuard = 1e-8f;    // bits 0x322BCC77

// The exact distance of the index metric (fast path by length, fallback to
// the stored-vector distances).
float metric_distance(const HnswIndex& index, const VectorRef& a, const VectorRef& b);
float metric_distance(const HnswIndex& index, const QuantizedVector& a, const QuantizedVector& b);
// The same by metric byte alone.
float metric_distance_by(std::uint8_t metric, const VectorRef& a, const VectorRef& b);

// The fast path of metric_distance_by for two F32 operands of a fast-path
// length (128, 256, 384, 512, 768, 1024, 1536, 3072: the first operand's),
// as computed at the given level from the operands' cached sums; the level
// must not exceed the detected one. metric_distance_by is this at
// dispatch_simd_level() (= simd_level()). For tests of other levels, whose
// views then carry kernel_self_dot = dot(level, v, v).
float fast_path_distance_at(std::uint8_t metric, SimdLevel level, const VectorRef& a,
                            const VectorRef& b) noexcept;

// The metric distance of unit vectors from their dot product alone.
float distance_from_dot(std::uint8_t metric, const VectorRef& a, const VectorRef& b);
float distance_from_dot(std::uint8_t metric, const QuantizedVector& a, const QuantizedVector& b);

// metric_distance(q, vs[i]) for i < n into out[i], bit for bit; evaluates
// several vectors at once where that is faster (one in-order accumulator per
// SIMD lane for the stored-vector distances).
void metric_distance_many(std::uint8_t metric, const VectorRef& q, const VectorRef* const* vs,
                          std::size_t n, float* out);

// metric_distance_many(metric, q, views of cells[i]) for node-table entries of
// the slots' index whose nodes are set (each view is cell_vector(slots, *c)),
// without building the views where the kernels can read the entries.
void metric_distance_cells(std::uint8_t metric, const VectorSlots& slots, const VectorRef& q,
                           const NodeCell* const* cells, std::size_t n, float* out);

// The distance inside layer searches: approximate under a published product
// quantizer (table from a, code from b), else metric_distance.
float search_distance(const HnswIndex& index, const VectorRef& a, const VectorRef& b);
float search_distance(const HnswIndex& index, const QuantizedVector& a, const QuantizedVector& b);
// search_distance(q, vs[i]) for i < n: every value equals what search_distance
// returns; with no quantizer published they are computed together.
void search_distance_many(const HnswIndex& index, const VectorRef& q,
                          const VectorRef* const* vs, std::size_t n, float* out);

// search_distance_many over node-table entries, as metric_distance_cells.
void search_distance_cells(const HnswIndex& index, const VectorSlots& slots, const VectorRef& q,
                           const NodeCell* const* cells, std::size_t n, float* out);

// Trains a product quantizer from the index's own F32 vectors and publishes it.
Status train_pq_from_index(HnswIndex& index);

// ---------------------------------------------------------------------------
// Layer search

// Best-first search of one layer from the entries, keeping at most ef results;
// ascending distances, larger id first among equal ones. The vector slots are
// the index's, as handed down by the caller's linking phase.
std::vector<IdCandidate> search_layer(const HnswIndex& index, const VectorSlots& slots,
                                      const VectorRef& query, std::span<const IdCandidate> entries,
                                      std::uint64_t ef, std::uint64_t layer);

// Whether the layer search measures the neighbours of one candidate together
// (the default) or one at a time; both give identical results. A switch for
// benchmarks.
void set_batched_layer_distances(bool on) noexcept;

// ---------------------------------------------------------------------------
// Neighbour selection and links

using SelectedList = boost::container::small_vector<u128, 32>;
using DenseList = boost::container::small_vector<std::uint32_t, 32>;

SelectedList select_neighbors(const HnswIndex& index, const VectorSlots& slots,
                              std::span<const IdCandidate> candidates, std::uint64_t count);
DenseList collect_dense_numbers(const HnswIndex& index, std::span<const u128> ids);
bool add_connection(const HnswIndex& index, const VectorSlots& slots, u128 neighbour, u128 new_id,
                    const VectorRef& new_vector, std::uint64_t layer, std::uint64_t max_links);

// The same steps with fewer node-map lookups: the caller passes the nodes it
// already knows under the identifiers, and each such node stands for a
// lookup while it is still the one registered under its identifier (as a
// lookup at that moment would then give it); otherwise, or for nullptr, the
// node map is asked. Results equal those of the plain forms.
using SelectedNodes = boost::container::small_vector<const HnswNode*, 32>;
struct Selection {
  SelectedList ids;     // what select_neighbors returns
  SelectedNodes nodes;  // per identifier: the node it was known by, or nullptr
};
Selection select_neighbors_with_nodes(const HnswIndex& index, const VectorSlots& slots,
                                      std::span<const IdCandidate> candidates,
                                      std::uint64_t count);
DenseList collect_dense_numbers(const HnswIndex& index, const Selection& selection);
bool add_connection(const HnswIndex& index, const VectorSlots& slots, u128 neighbour, u128 new_id,
                    const VectorRef& new_vector, std::uint64_t layer, std::uint64_t max_links,
                    const HnswNode* neighbour_node, const HnswNode* new_node);
std::optional<std::size_t> replace_farthest_link(const HnswIndex& index, const VectorSlots& slots,
                                                 const HnswNode& neighbour,
                                                 const LinkSnapshot& snapshot,
                                                 const VectorRef& new_vector);
void force_back_link(const HnswIndex& index, const VectorSlots& slots, u128 new_id,
                     u128 neighbour, const VectorRef& new_vector);

// Replaces a node's own list for one layer (write lock, version + 1); links
// already written into it by others are kept after the new ones. The first
// form also counts the new layer-0 links as in-links of their nodes, which
// every insertion path needs; the second counts nothing (graphs built by
// hand).
void set_layer_links(const HnswIndex& index, HnswNode& node, std::uint64_t layer,
                     const DenseList& links);
void set_layer_links(HnswNode& node, std::uint64_t layer, const DenseList& links);

// ---------------------------------------------------------------------------
// Insertion steps

struct EntryPointSnapshot {
  std::optional<u128> entry_point;
  std::uint64_t max_level = 0;
};

// The entry point and the top level as one read (the values a reader holding
// both read locks would see at one moment; so also a valid outcome of
// reading the entry point under its lock and then the top level under its).
// Writes nothing shared.
EntryPointSnapshot read_entry_point_snapshot(const HnswIndex& index);

// Groups the stores of one change of the entry point and the top level, so
// that readers see both or neither; the caller holds both write locks.
class EntryWriteScope {
 public:
  explicit EntryWriteScope(HnswIndex& index) noexcept : seq_(index.entry_sequence) {
    seq_.begin_write();
  }
  ~EntryWriteScope() { seq_.end_write(); }
  EntryWriteScope(const EntryWriteScope&) = delete;
  EntryWriteScope& operator=(const EntryWriteScope&) = delete;

 private:
  EntrySequence& seq_;
};

// The answer a node-map lookup of the entry identifier gives at this moment:
// the cached entry node while it is still the one registered under the
// identifier (then no shard lock is taken), else the lookup itself, whose
// answer is cached.
inline HnswNode* find_entry_node(const HnswIndex& index, u128 id) {
  HnswNode* c = index.entry_node_cache.load(std::memory_order_acquire);
  if (c != nullptr && c->id == id && c->in_node_map.load(std::memory_order_acquire)) return c;
  HnswNode* n = index.node_map.find(id);
  if (n != nullptr && n != c) index.entry_node_cache.store(n, std::memory_order_release);
  return n;
}

// Under the write locks of entry_point then max_level: sets both when the
// entry point is empty or the level exceeds max_level.
void raise_entry_point(HnswIndex& index, u128 id, std::uint64_t level);

// For an insertion whose snapshot found no entry point: under the same locks,
// makes the node the entry point when there still is none and returns true;
// otherwise leaves both and returns false with `snapshot` set to the entry
// point and top level found, for the node to be linked from.
bool claim_entry_point(HnswIndex& index, u128 id, std::uint64_t level,
                       EntryPointSnapshot& snapshot);

// When no other node's layer-0 list is counted as leading to the node, makes
// the first neighbour of its layer-0 list that is still registered link back
// (force_back_link). Takes the locks of force_back_link only.
void ensure_layer0_in_link(const HnswIndex& index, const HnswNode& node);

// The error of a vector holding a NaN or an infinity: such a vector is never
// stored, since one would rank first or unordered for every query near it.
Error vector_not_finite();

// The converted vector: normalised first under the cosine metric when
// `normalize_first`, both in the index's storage precision.
QuantizedVector convert_vector(const HnswIndex& index, std::vector<float> values,
                               bool normalize_first);

// Steps shared by every insertion path: takes the dense number, writes the
// id table (write lock), appends the vector slot (write lock) and builds the
// node with level + 1 empty lists. The node is not yet published.
HnswNode* register_node(HnswIndex& index, u128 id, const QuantizedVector& vector,
                        std::uint64_t level);
// register_node for several nodes at once, out[j] built from ids[j],
// vectors[j] and levels[j]: consecutive dense numbers and vector slots, and
// one write lock of each table for all of them, so that threads registering
// rows in parallel meet on the table locks once per group.
void register_nodes(HnswIndex& index, std::span<const u128> ids,
                    std::span<const QuantizedVector> vectors,
                    std::span<const std::uint64_t> levels, std::span<HnswNode*> out);

// Inserts the node into the node map (replacing any node under its id), then
// stores it in the node table.
void publish_node(HnswIndex& index, HnswNode* node);

// The dense number of the node under the identifier, if any.
std::optional<std::uint32_t> dense_number_of(const HnswIndex& index, u128 id);

// max(m, min(ef_construction, t[, 48])), t = trunc(sqrt((float)n) * 10).
std::uint64_t insertion_breadth(const HnswConfig& config, std::uint64_t node_count, bool capped);

// The submission step of a single insertion: under the scheduler's write
// lock, NewNode always, OverfullLayer0 when the node under the identifier has
// more than m0 layer-0 links, Periodic when the node count is a multiple of
// 100 and a second count exceeds 1000, HighDimension above 512 dimensions.
// Every result is discarded.
void submit_maintenance(HnswIndex& index, u128 id, std::uint64_t level);

// Drops from a layer search's result what may not become a neighbour of the
// node on that layer: the node itself (it is published, so a reverse link
// written meanwhile can lead the search to it) and nodes that are not on the
// layer (the entry the search started from, when that lies below the layer).
// A list on layer L names only nodes present on layer L.
inline void keep_layer_neighbours(std::vector<IdCandidate>& r, const HnswNode& node,
                                  std::uint64_t layer) {
  std::erase_if(r, [&](const IdCandidate& c) {
    return c.node_hint == &node || (c.node_hint != nullptr && c.node_hint->level < layer);
  });
}

// Links a node's layer 0 again from the graph as it is now: the descent
// from the current entry point, a layer-0 search of the given breadth (at
// least m; m only has to reach the node's region), and the selection put
// before the links the node has (set_layer_links), with reverse links. For
// a node whose list came out short because its region was empty when it
// was linked: the nodes stored near it since then lead to it only through
// links written now. The batch build runs it after its chunks, single
// insertion once the index has grown (kRelinkGrowth), and for a node whose
// search strayed (kStrayRatio) at a wide breadth.
void relink_layer0(HnswIndex& index, HnswNode& node, std::uint64_t breadth);
// relink_layer0 in two steps. The first, relink_start, is the greedy
// descent from the current entry point to layer 1, which relinks of other
// nodes (on layer 0 only) do not change; its key names the upper nodes the
// descent stands on after layers 3, 2 and 1, so nodes of equal or near keys
// lie in one region of layer 0. The second links the node from where the
// descent ended; without an entry (the graph has no other node to start
// from) it does nothing.
struct RelinkStart {
  std::optional<IdCandidate> entry;
  std::array<std::uint32_t, 3> key{};
};
RelinkStart relink_start(const HnswIndex& index, const HnswNode& node);
void relink_layer0_from(HnswIndex& index, HnswNode& node, const RelinkStart& start,
                        std::uint64_t breadth);
// Whether the node's search strayed (see kStrayRatio), judged from its
// layer-0 list as it is now.
bool strayed(const HnswIndex& index, const HnswNode& node);

// Walks layer 0 from the entry point and links every registered node that
// the walk does not reach into the reached part of the graph: a forced back
// link from its nearest reached neighbour (of its own links, else of a layer
// search from the entry point). Nodes that only link to each other and that
// nobody outside links to are invisible to the in-link counts; this finds
// them. Returns the number of nodes linked in.
std::size_t link_in_unreachable(HnswIndex& index);
// Gives each registered node of dense numbers [first, last) a layer-0
// in-link from its nearest neighbour (the first link of its list) where
// that one does not link back (forced back link). A search that reaches a
// node's nearest neighbour then reaches the node: links to a node are
// replaced away as nearer nodes arrive, and a node whose remaining in-links
// all come from afar is missed by searches that end among its neighbours.
// Returns the number of links written.
std::size_t link_back_from_nearest(HnswIndex& index, std::uint64_t first, std::uint64_t last);
// Whether node i is due for its move of the nearest link to the front at a
// check of `len` table entries, the last check having seen `prev`: the
// table has passed i times a power of kEarlyNodeDiv since.
bool early_refresh_due(std::uint64_t i, std::uint64_t prev, std::uint64_t len) noexcept;
// For each node of dense numbers [first, last) due so: the link of its
// layer-0 list nearest to it goes to the front, so that
// link_back_from_nearest gives the node the link back from there.
void refresh_early_nodes(HnswIndex& index, std::uint64_t first, std::uint64_t last,
                         std::uint64_t prev, std::uint64_t len);
// Records the table length for this check; returns the last check's.
std::uint64_t begin_layer0_check(HnswIndex& index);
// link_back_from_nearest for one node just linked (or linked again), once
// the index holds kFirstReachabilityWalk nodes (the first layer-0 check):
// the nodes linked after the last check have the link too, and for a short
// list it is never replaced away (see links_back_to_nearest in links.cpp).
void link_back_from_nearest_when_grown(HnswIndex& index, const HnswNode& node);
// Whether the node count has reached reachability_due; the one caller that
// finds so moves it on by the growth above and runs the layer-0 check:
// link_back_from_nearest over every node, then link_in_unreachable.
bool claim_layer0_check(HnswIndex& index);
// The layer-0 check, once claimed: refresh_early_nodes since the last
// check, up to two rounds of link_back_from_nearest over every node, then
// link_in_unreachable. `for_ranges(n, body)` runs body(first, last) over
// pieces that cover [0, n): in one piece on the calling thread, or split on
// the worker pool.
using RangeBody = std::function<void(std::uint64_t, std::uint64_t)>;
using RangeRunner = std::function<void(std::uint64_t, const RangeBody&)>;
void run_layer0_check(HnswIndex& index, const RangeRunner& for_ranges);
// The layer-0 check on the calling thread, when claim_layer0_check gives it.
void link_in_unreachable_when_due(HnswIndex& index);

// Links a published node from an entry-point snapshot (breadth capped at 48).
//
// The node is linked from the node registered under the snapshot's entry
// point, or from entry_node when the caller gives it, and is left unlinked
// only when that node is the node itself (it is the entry point) or there
// is none. A node whose identifier is the snapshot's entry point while
// another node is registered under it is linked from that node: an
// insertion that re-stored the identifier and raised the entry point
// between this node's publication and its snapshot does not leave it
// without links. A batch that re-stores the entry point's identifier gives
// the node it replaced as entry_node: that node still carries the graph's
// links, while the batch's own node under the identifier has none yet.
void connect_node(HnswIndex& index, u128 id, HnswNode& node, const EntryPointSnapshot& snapshot,
                  const HnswNode* entry_node = nullptr);
// The node connect_node links from (nullptr: none, nothing is linked).
const HnswNode* connection_entry(const HnswIndex& index, const HnswNode& node,
                                 const EntryPointSnapshot& snapshot, const HnswNode* entry_node);

}  // namespace lumora
