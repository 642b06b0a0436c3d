// The fast search: dense node numbers, the caller's floats as they are, and
// the processor-level kernels for every distance.
#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "hnsw/search.h"

namespace lumora {

namespace {

// Correctly rounded single-precision square root (the one the cosine kernel
// takes), without the errno path of std::sqrt.
inline float sqrt_f32(float x) noexcept { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }

}  // namespace

KernelQuery make_kernel_query(std::uint8_t metric, const float* query, std::size_t len) {
  KernelQuery q;
  q.data = query;
  q.size = len;
  q.op = metric == 0 ? 0 : metric == 1 ? 1 : 2;
  q.level = dispatch_simd_level();
  if (q.op == 0) {
    const Operand a(query, len);
    q.norm = sqrt_f32(dot(q.level, a, a));
  }
  return q;
}

float kernel_distance(const KernelQuery& q, const VectorRef& b) noexcept {
  const Operand a(q.data, q.size);
  const Operand v(b.f32, static_cast<std::size_t>(b.size));
  switch (q.op) {
    case 0: {
      // cosine_distance(level, a, v) with dot(a, a) and dot(v, v) known: the
      // same norm test, then 1 - d / (|a| * |v|) in that order.
      const float d = dot(q.level, a, v);
      const float na = q.norm;
      const float nb = sqrt_f32(b.kernel_self_dot);
      if (nb < kNormEpsilon || na < kNormEpsilon) return 1.0f;
      return 1.0f - d / (na * nb);
    }
    case 1:
      return sqrt_f32(l2_squared(q.level, a, v));
    default:
      break;
  }
  return -dot(q.level, a, v);
}

void kernel_distance_many(const KernelQuery& q, const VectorRef* const* vs, std::size_t n,
                          float* out) noexcept {
  for (std::size_t j = 0; j < n; ++j) out[j] = kernel_distance(q, *vs[j]);
}

std::size_t candidate_heap_reservation(std::uint64_t ef, std::size_t entries,
                                       std::uint64_t table_length) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t want = ef > kMax / 2 ? kMax : 2 * ef;
  const std::uint64_t bound = table_length > kMax - entries ? kMax : table_length + entries;
  return static_cast<std::size_t>(std::min(want, bound));
}

std::size_t result_heap_reservation(std::uint64_t ef, std::size_t entries,
                                    std::uint64_t table_length) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t want = ef == kMax ? kMax : ef + 1;
  const std::uint64_t found = table_length > kMax - entries ? kMax : table_length + entries;
  const std::uint64_t bound = found == kMax ? kMax : found + 1;
  return static_cast<std::size_t>(std::min(want, bound));
}

namespace detail {

DenseSearch::DenseSearch(ScratchBuffers& scratch, const NodeTable& table,
                         const KernelQuery& query, std::uint64_t ef, std::size_t entry_count)
    : scratch_(scratch), table_(table), query_(query), ef_(ef) {
  const std::uint64_t length = table.length();
  cand_.reserve(candidate_heap_reservation(ef, entry_count, length));
  res_.reserve(result_heap_reservation(ef, entry_count, length));
}

void DenseSearch::enter(std::span<const DenseCandidate> entries) {
  for (const DenseCandidate& e : entries) {
    (void)scratch_.test_and_set_visited(e.dense_number);
    push_nearest(cand_, e);
    push_farthest(res_, e);
    if (res_.size() > ef_) (void)pop_farthest_dense(res_);
  }
}

std::optional<DenseCandidate> DenseSearch::next() {
  std::optional<DenseCandidate> c = pop_nearest_dense(cand_);
  if (!c) return std::nullopt;
  if (!res_.empty() && res_.size() >= ef_ && c->distance > res_[0].distance) return std::nullopt;
  return c;
}

// Three passes with the result of one neighbour at a time: marks and
// lookups in list order, then the distances of the neighbours that passed
// (together), then the heap decisions in list order. Only the decisions
// depend on one another.
void DenseSearch::expand(const std::uint32_t* numbers, std::size_t count) {
  numbers_.clear();
  vectors_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t n = numbers[i];
    if (scratch_.test_and_set_visited(n)) continue;
    const HnswNode* node = table_.get(n);
    if (node == nullptr) continue;
    const VectorRef* v = fast_stored_vector(*node);
    if (v == nullptr) continue;
    __builtin_prefetch(v->f32);
    numbers_.push_back(n);
    vectors_.push_back(v);
  }
  const std::size_t m = numbers_.size();
  if (m == 0) return;
  dists_.resize(m);
  kernel_distance_many(query_, vectors_.data(), m, dists_.data());
  for (std::size_t j = 0; j < m; ++j) {
    const DenseCandidate nc{dists_[j], numbers_[j]};
    if (res_.size() < ef_) {
      push_nearest(cand_, nc);
      push_farthest(res_, nc);
    } else if (!res_.empty() && nc.distance < res_[0].distance) {
      push_nearest(cand_, nc);
      (void)pop_farthest_dense(res_);
      push_farthest(res_, nc);
    }
  }
}

DenseResultList DenseSearch::finish() {
  DenseResultList out;
  if (res_.size() > out.capacity()) out.reserve(res_.size());
  while (std::optional<DenseCandidate> r = pop_farthest_dense(res_)) out.push_back(*r);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace detail

DenseResultList search_layer_dense(std::uint64_t ef, std::span<const DenseCandidate> entries,
                                   std::uint64_t layer, const NodeTable& table,
                                   const VectorSlots& slots, const HnswIndex& index,
                                   const KernelQuery& query) {
  (void)slots;  // the nodes' own views of their slots are read (fast_stored_vector)
  (void)index;  // the metric is fixed in the query
  ScratchBorrow scratch;
  detail::DenseSearch s(*scratch, table, query, ef, entries.size());
  s.enter(entries);
  LinkList links;
  while (std::optional<DenseCandidate> c = s.next()) {
    const HnswNode* node = table.get(c->dense_number);
    if (node == nullptr || node->level < layer) continue;
    node->layer(layer).copy_links(links);
    s.expand(links.data(), links.size());
  }
  return s.finish();
}

Result<DenseCandidate> fast_entry(const HnswIndex& index, u128 entry_id,
                                  const KernelQuery& query) {
  const HnswNode* node = index.node_map.find(entry_id);
  if (node == nullptr) return make_error("Entry point not found");
  const std::uint32_t dense = node->dense_number;
  const std::uint32_t slot = node->vector_slot;
  const VectorSlots& slots = index.vector_slots;
  const VectorRef* v = nullptr;
  if (slot < slots.length() && slots.get(slot).is_f32()) {
    v = &slots.get(slot);
  } else if (const HnswNode* held = index.node_table.get(dense);
             held != nullptr && held->vector.is_f32()) {
    v = &held->vector;
  }
  if (v == nullptr) return make_error("Vector not found");
  return DenseCandidate{kernel_distance(query, *v), dense};
}

std::vector<SearchResult> map_dense_results(const HnswIndex& index,
                                            std::span<const DenseCandidate> results,
                                            std::size_t k) {
  const std::size_t n = std::min(k, results.size());
  std::vector<SearchResult> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::optional<u128> id = index.id_table.get(results[i].dense_number)) {
      out.push_back(SearchResult{*id, results[i].distance});
    }
  }
  return out;
}

Result<std::vector<SearchResult>> search_fast(const HnswIndex& index, const float* query,
                                              std::size_t len, std::size_t k) {
  if (len != index.dimension) return query_dimension_mismatch(index.dimension, len);
  const EntryPointSnapshot snap = read_entry_point_snapshot(index);
  if (!snap.entry_point) return std::vector<SearchResult>{};

  // The vector slots, node table and id table are read without their locks
  // (see index.h).
  const KernelQuery q = make_kernel_query(index.config.metric, query, len);
  Result<DenseCandidate> entry = fast_entry(index, *snap.entry_point, q);
  if (!entry.ok()) return make_error(entry.error());

  DenseResultList entries{entry.value()};
  for (std::uint64_t layer = snap.max_level; layer > 0; --layer) {
    entries = search_layer_dense(1, entries, layer, index.node_table, index.vector_slots, index, q);
  }
  const std::uint64_t ef = std::max<std::uint64_t>(index.ef_search.load(std::memory_order_relaxed), k);
  const DenseResultList found =
      search_layer_dense(ef, entries, 0, index.node_table, index.vector_slots, index, q);
  return map_dense_results(index, found, k);
}

}  // namespace lumora
