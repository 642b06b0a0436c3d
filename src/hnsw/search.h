// The three query paths of the index and the pieces they share.
//
//  - The standard search (search.cpp): converts the query into the storage
//    precision and searches by identifier with the quantizer-aware distance,
//    through search_layer_ids.
//  - The fast search (search_fast.cpp): searches by dense node number with the
//    processor-level kernels on the caller's floats, through
//    search_layer_dense and the kernel distance below.
//  - The flat-cache search (flat_cache.cpp): the fast search with its layer-0
//    neighbours read from the flat neighbour array.
//
// The tables that grow with insertions (vector slots, node table, id table)
// are read without their locks, as index.h describes; the flat neighbour
// array is a plain array and is read under its read lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "distance/kernels.h"
#include "distance/simd_level.h"
#include "hnsw/index.h"

namespace lumora {

// ---------------------------------------------------------------------------
// Standard search

// Best-first search of one layer for a query search, by identifier: the
// insertion layer search (search_layer) with a look-ahead prefetch of the
// vector four neighbours ahead, reading the tables handed in. At most ef
// results, ascending distance, larger id first among equal distances.
std::vector<IdCandidate> search_layer_ids(const HnswIndex& index, const VectorSlots& slots,
                                          const NodeTable& table, const VectorRef& query,
                                          std::span<const IdCandidate> entries, std::uint64_t ef,
                                          std::uint64_t layer);

// The partitions whose identifier lists a search of the query would visit:
// nothing when the table holds no centroid; otherwise the partition of the
// nearest centroid (squared Euclidean distance; centroids of another length
// than the query are passed over).
std::vector<std::uint64_t> probe_partitions(const PartitionTable& table, const float* query,
                                            std::size_t len);

// ---------------------------------------------------------------------------
// Kernel distance of the fast and flat-cache searches

// The query of a fast search with what stays fixed for the whole query: the
// metric, the kernels of the dispatch level and, under the cosine metric,
// the query's own norm.
struct KernelQuery {
  const float* data = nullptr;
  std::size_t size = 0;
  std::uint8_t op = 0;  // 0 cosine, 1 Euclidean, 2 negated dot (every other metric byte)
  SimdLevel level = SimdLevel::Scalar;
  // Cosine only: sqrt(dot(level, q, q)), the norm cosine_distance computes.
  float norm = 0.0f;
  // How much of each stored vector the searches prefetch before measuring.
  std::size_t prefetch_bytes = 0;
};

// Fixes the query for the index metric byte at the dispatch level.
KernelQuery make_kernel_query(std::uint8_t metric, const float* query, std::size_t len);
// The same for a search: under the cosine metric a query whose norm is out
// of the kernel's reach (norm_out_of_range) is replaced by its copy scaled
// by a power of two, held in `rescaled`, which must outlive the query.
KernelQuery make_kernel_query(std::uint8_t metric, const float* query, std::size_t len,
                              std::vector<float>& rescaled);

// The kernel distance of the query and a stored F32 vector:
//  - cosine: exactly cosine_distance(level, q, b), with the two self dot
//    products taken from the query and from b.kernel_self_dot instead of
//    being recomputed;
//  - Euclidean: the square root of l2_squared(level, q, b);
//  - otherwise the negated dot(level, q, b).
float kernel_distance(const KernelQuery& q, const VectorRef& b) noexcept;

// kernel_distance of the query and each of n stored F32 vectors, into out.
// Every value is bit-identical to kernel_distance; several vectors are
// evaluated together where the dispatch level allows it.
void kernel_distance_many(const KernelQuery& q, const VectorRef* const* vs, std::size_t n,
                          float* out) noexcept;

// The same for n vectors given by their elements (each of the query's
// length) and their kernel self dot products (read under the cosine metric
// only).
void kernel_distance_arrays(const KernelQuery& q, const float* const* data,
                            const float* self_dots, std::size_t n, float* out) noexcept;

// ---------------------------------------------------------------------------
// Fast search

using DenseResultList = boost::container::small_vector<DenseCandidate, 64>;

// Best-first search of one layer by dense node number from entries whose
// distances are known, keeping at most ef results (ef >= 1 for a non-empty
// answer). Ascending distance, larger dense number first among equal ones.
// Uses only the visited set of the thread's scratch buffers.
DenseResultList search_layer_dense(std::uint64_t ef, std::span<const DenseCandidate> entries,
                                   std::uint64_t layer, const NodeTable& table,
                                   const VectorSlots& slots, const HnswIndex& index,
                                   const KernelQuery& query);

namespace detail {

// Inline heap steps for the query searches: the push and pop rules of
// candidates.h (push: rise while greater than the parent; pop: the last
// element to the root, sunk to the bottom along the greater child, the right
// one on a tie, then risen), the same steps on the container's array, so
// that equal and unordered distances come out in the same order.
template <bool Nearer, class C>
inline bool heap_greater(const C& a, const C& b) noexcept {
  return Nearer ? compare_candidates(a, b) > 0 : compare_candidates(a, b) < 0;
}

template <bool Nearer, class Vec, class C>
inline void heap_push_inline(Vec& v, const C& item) {
  v.push_back(item);
  C* h = v.data();
  std::size_t pos = v.size() - 1;
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (!heap_greater<Nearer>(item, h[parent])) break;
    h[pos] = h[parent];
    pos = parent;
  }
  h[pos] = item;
}

// Removes the top into out; false when empty.
template <bool Nearer, class Vec, class C>
inline bool heap_pop_inline(Vec& v, C& out) noexcept {
  const std::size_t n = v.size();
  if (n == 0) return false;
  C* h = v.data();
  const C last = h[n - 1];
  v.pop_back();
  const std::size_t end = n - 1;
  if (end == 0) {
    out = last;
    return true;
  }
  out = h[0];
  std::size_t pos = 0;
  std::size_t child = 1;
  while (end >= 2 && child <= end - 2) {
    if (!heap_greater<Nearer>(h[child], h[child + 1])) child += 1;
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
    if (!heap_greater<Nearer>(last, h[parent])) break;
    h[pos] = h[parent];
    pos = parent;
  }
  h[pos] = last;
  return true;
}

// A heap of DenseCandidate: nearest on top when Nearer, farthest otherwise.
template <bool Nearer>
class DenseHeap {
 public:
  void reserve(std::size_t n) { v_.reserve(n); }
  std::size_t size() const noexcept { return v_.size(); }
  bool empty() const noexcept { return v_.empty(); }
  const DenseCandidate& top() const noexcept { return v_[0]; }
  void push(const DenseCandidate& item) { heap_push_inline<Nearer>(v_, item); }
  bool pop(DenseCandidate& out) noexcept { return heap_pop_inline<Nearer>(v_, out); }

 private:
  boost::container::small_vector<DenseCandidate, 64> v_;
};

// The best-first loop shared by search_layer_dense and the flat layer-0
// search: the two heaps, the visited set of the borrowed scratch buffers and
// the neighbour rule; the caller supplies each candidate's neighbours.
class DenseSearch {
 public:
  // Where the neighbours of a candidate will be read, so that the lists of
  // the candidates kept can be fetched ahead: the node's list for the layer,
  // or its row of a flat array (rows of `stride` numbers, `rows` of them).
  struct Lists {
    std::uint64_t layer = 0;
    const std::uint32_t* flat = nullptr;
    std::uint64_t stride = 0;
    std::uint64_t rows = 0;
  };

  // The vectors are the slots' (every stored vector has the index
  // precision; only F32 ones are measured).
  DenseSearch(ScratchBuffers& scratch, const NodeTable& table, const VectorSlots& slots,
              const KernelQuery& query, std::uint64_t ef, std::size_t entry_count,
              Lists lists);
  DenseSearch(const DenseSearch&) = delete;
  DenseSearch& operator=(const DenseSearch&) = delete;

  // Each entry in order: marked, pushed onto both heaps, the result heap
  // cut back to ef.
  void enter(std::span<const DenseCandidate> entries);
  // The nearest candidate, or nothing when the candidate heap is empty or
  // the result heap is full and the candidate is strictly farther than its
  // farthest result.
  std::optional<DenseCandidate> next();
  // Applies the neighbour rule to the dense numbers given, in order: mark,
  // skip the marked, the absent and the non-F32 ones, measure, keep.
  void expand(const std::uint32_t* numbers, std::size_t count);
  // The results, ascending; larger dense number first among equal distances.
  DenseResultList finish();
  // A hint to fetch the list of the candidate now nearest, for the layer
  // of a node-list search.
  void prefetch_next_list() const noexcept;

 private:
  ScratchBuffers& scratch_;
  const NodeTable& table_;
  bool f32_;
  const KernelQuery& query_;
  std::uint64_t ef_;
  Lists lists_;
  DenseHeap<true> cand_;   // nearest on top
  DenseHeap<false> res_;   // farthest on top
  boost::container::small_vector<std::uint32_t, 64> numbers_;
  boost::container::small_vector<const NodeCell*, 64> cells_;
  boost::container::small_vector<const HnswNode*, 64> nodes_;
  boost::container::small_vector<const float*, 64> data_;
  boost::container::small_vector<float, 64> self_dots_;
  boost::container::small_vector<float, 64> dists_;
};

}  // namespace detail

// Reservation sizes of the dense heaps: 2·ef for the candidate heap and
// ef + 1 for the result heap, each capped by what a search can hold at most
// (every entry plus each node of the table at most once), so that a huge ef
// reserves no more than the search can use.
std::size_t candidate_heap_reservation(std::uint64_t ef, std::size_t entries,
                                       std::uint64_t table_length) noexcept;
std::size_t result_heap_reservation(std::uint64_t ef, std::size_t entries,
                                    std::uint64_t table_length) noexcept;

// Steps shared by search_fast and search_ultra once the query length has
// been checked: the entry point read from the snapshot, with its dense
// number and kernel distance. Fails with "Entry point not found" or
// "Vector not found".
Result<DenseCandidate> fast_entry(const HnswIndex& index, u128 entry_id, const KernelQuery& query);

// The first k results that are reported (see ReportedIds) mapped to
// identifiers, nearest first; numbers beyond the id table are dropped.
std::vector<SearchResult> map_dense_results(const HnswIndex& index,
                                            std::span<const DenseCandidate> results,
                                            std::size_t k);

// What a search reports: only nodes still registered under their
// identifiers (a node whose identifier was stored again stays in the graph
// as a waypoint, but it is no longer what the identifier holds), each
// identifier once. `first` is true the first time an identifier is offered.
class ReportedIds {
 public:
  bool first(u128 id) {
    if (seen_.size() < kLinear) {
      if (std::find(seen_.begin(), seen_.end(), id) != seen_.end()) return false;
      seen_.push_back(id);
      if (seen_.size() == kLinear) set_.insert(seen_.begin(), seen_.end());
      return true;
    }
    return set_.insert(id).second;
  }

 private:
  static constexpr std::size_t kLinear = 32;
  boost::container::small_vector<u128, kLinear> seen_;
  boost::unordered_flat_set<u128, U128Hash> set_;
};

inline bool still_registered(const HnswNode& node) noexcept {
  return node.in_node_map.load(std::memory_order_acquire);
}

// The error of a query of the wrong length.
Error query_dimension_mismatch(std::uint64_t expected, std::uint64_t got);
// The error of a query holding a NaN or an infinity.
Error query_not_finite();

}  // namespace lumora
