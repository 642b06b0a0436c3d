// The fast search: dense node numbers, the caller's floats as they are, and
// the processor-level kernels for every distance.
#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "distance/many.h"
#include "hnsw/search.h"

namespace lumora {

namespace {

// Correctly rounded single-precision square root (the one the cosine kernel
// takes), without the errno path of std::sqrt.
inline float sqrt_f32(float x) noexcept { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }

// dot(level, query, vector j) for n vectors of the query's length: the
// many-vector body at level 2 (dot_avx2 bit for bit), which fetches each
// next group's vectors up to prefetch_bytes ahead; the level's kernel
// otherwise.
void dot_many(SimdLevel level, const float* q, std::size_t len, const float* const* data,
              std::size_t n, float* out, std::size_t prefetch_bytes) noexcept {
  if (level == SimdLevel::Avx2) {
    dot_avx2_many(q, len, data, n, out, prefetch_bytes);
    return;
  }
  const Operand a(q, len);
  for (std::size_t j = 0; j < n; ++j) out[j] = dot(level, a, Operand(data[j], len));
}

}  // namespace

void kernel_distance_arrays(const KernelQuery& q, const float* const* data,
                            const float* self_dots, std::size_t n, float* out) noexcept {
  const Operand a(q.data, q.size);
  switch (q.op) {
    case 0: {
      dot_many(q.level, q.data, q.size, data, n, out, q.prefetch_bytes);
      const float na = q.norm;
      for (std::size_t j = 0; j < n; ++j) {
        const float nb = sqrt_f32(self_dots[j]);
        out[j] = (nb < kNormEpsilon || na < kNormEpsilon) ? 1.0f : 1.0f - out[j] / (na * nb);
      }
      return;
    }
    case 1:
      for (std::size_t j = 0; j < n; ++j) {
        out[j] = sqrt_f32(l2_squared(q.level, a, Operand(data[j], q.size)));
      }
      return;
    default:
      break;
  }
  dot_many(q.level, q.data, q.size, data, n, out, q.prefetch_bytes);
  for (std::size_t j = 0; j < n; ++j) out[j] = -out[j];
}

KernelQuery make_kernel_query(std::uint8_t metric, const float* query, std::size_t len) {
  KernelQuery q;
  q.data = query;
  q.size = len;
  q.op = metric == 0 ? 0 : metric == 1 ? 1 : 2;
  q.level = dispatch_simd_level();
  // Up to the first 512 bytes of each vector are fetched ahead of the
  // distances.
  q.prefetch_bytes = std::min<std::size_t>(len * sizeof(float), 512);
  if (q.op == 0) {
    const Operand a(query, len);
    q.norm = sqrt_f32(dot(q.level, a, a));
  }
  return q;
}

KernelQuery make_kernel_query(std::uint8_t metric, const float* query, std::size_t len,
                              std::vector<float>& rescaled) {
  KernelQuery q = make_kernel_query(metric, query, len);
  if (q.op == 0 && norm_out_of_range(q.norm, query, len)) {
    // The cosine distance does not depend on the query's scale, so a query
    // whose norm the kernel cannot reach is searched as its copy scaled by
    // a power of two.
    rescaled.resize(len);
    rescale_by_power_of_two(query, len, rescaled.data());
    q = make_kernel_query(metric, rescaled.data(), len);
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
  constexpr std::size_t kGroup = 64;
  const float* data[kGroup];
  float self_dots[kGroup];
  for (std::size_t done = 0; done < n; done += kGroup) {
    const std::size_t m = std::min(kGroup, n - done);
    for (std::size_t j = 0; j < m; ++j) {
      data[j] = vs[done + j]->f32;
      self_dots[j] = vs[done + j]->kernel_self_dot;
    }
    kernel_distance_arrays(q, data, self_dots, m, out + done);
  }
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

DenseSearch::DenseSearch(ScratchBuffers& scratch, const NodeTable& table, const VectorSlots& slots,
                         const KernelQuery& query, std::uint64_t ef, std::size_t entry_count,
                         Lists lists)
    : scratch_(scratch),
      table_(table),
      f32_(slots.precision() == Precision::F32),
      query_(query),
      ef_(ef),
      lists_(lists) {
  const std::uint64_t length = table.length();
  cand_.reserve(candidate_heap_reservation(ef, entry_count, length));
  res_.reserve(result_heap_reservation(ef, entry_count, length));
}

void DenseSearch::enter(std::span<const DenseCandidate> entries) {
  for (const DenseCandidate& e : entries) {
    (void)scratch_.test_and_set_visited(e.dense_number);
    cand_.push(e);
    res_.push(e);
    DenseCandidate dropped;
    if (res_.size() > ef_) (void)res_.pop(dropped);
  }
}

std::optional<DenseCandidate> DenseSearch::next() {
  DenseCandidate c;
  if (!cand_.pop(c)) return std::nullopt;
  if (!res_.empty() && res_.size() >= ef_ && c.distance > res_.top().distance) return std::nullopt;
  return c;
}

// The neighbours are handled in passes that give the result of handling
// them one at a time: the visited marks in list order, the node-table
// entries (which hold the location and kernel self dot product of each
// neighbour's stored vector, so the nodes themselves are not read), each
// pass prefetching for the next so that the memory reads of all the
// neighbours overlap; then the distances of the neighbours that passed,
// evaluated together, and last the heap decisions in list order. Only the
// decisions depend on one another.
void DenseSearch::expand(const std::uint32_t* numbers, std::size_t count) {
  using boost::container::default_init;
  if (count == 0) return;
  numbers_.resize(count, default_init);
  cells_.resize(count, default_init);
  std::uint32_t* nums = numbers_.data();
  const NodeCell** cells = cells_.data();
  const std::uint64_t table_len = table_.length();
  // Marks in list order, kept without branching on the (unpredictable)
  // visited bit: a number is written at the next place and the place only
  // advances when it was not marked before and is within the table.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t n = numbers[i];
    if (n >= scratch_.visited_bits) {
      (void)scratch_.test_and_set_visited(n);  // grows the set; n was not marked
      nums[kept] = n;
      kept += n < table_len ? 1 : 0;
      continue;
    }
    std::uint64_t& word = scratch_.visited[n >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (n & 63);
    const std::uint64_t was = word & bit;
    word |= bit;
    scratch_.note_marked_word(n >> 6);
    nums[kept] = n;
    kept += (was == 0 && n < table_len) ? 1 : 0;
  }
  for (std::size_t j = 0; j < kept; ++j) {
    cells[j] = table_.cell(nums[j]);
    prefetch_cell(cells[j]);
  }
  // Every stored vector has the index precision: a neighbour without an F32
  // vector is left out, so on another precision nobody is measured.
  if (!f32_ || kept == 0) return;
  data_.resize(kept, default_init);
  self_dots_.resize(kept, default_init);
  nodes_.resize(kept, default_init);
  const std::size_t marked = kept;
  kept = 0;
  for (std::size_t j = 0; j < marked; ++j) {
    const NodeCell* cell = cells[j];
    const HnswNode* node = cell->load(std::memory_order_acquire);
    const char* data = static_cast<const char*>(cell->data);
    prefetch_read(data);
    prefetch_read(data + 64);
    nums[kept] = nums[j];
    data_[kept] = static_cast<const float*>(cell->data);
    self_dots_[kept] = cell->kernel_self_dot;
    nodes_[kept] = node;
    kept += node != nullptr ? 1 : 0;
  }
  const std::size_t m = kept;
  if (m == 0) return;
  dists_.resize(m);
  kernel_distance_arrays(query_, data_.data(), self_dots_.data(), m, dists_.data());
  for (std::size_t j = 0; j < m; ++j) {
    const DenseCandidate nc{dists_[j], nums[j]};
    if (res_.size() < ef_) {
      cand_.push(nc);
      res_.push(nc);
    } else if (!res_.empty() && nc.distance < res_.top().distance) {
      cand_.push(nc);
      DenseCandidate dropped;
      (void)res_.pop(dropped);
      res_.push(nc);
    } else {
      continue;
    }
    // A kept candidate is likely expanded soon: fetch its row, or the node
    // whose list prefetch_next_list will fetch.
    if (lists_.flat != nullptr && nc.dense_number < lists_.rows) {
      const std::uint32_t* row = lists_.flat + nc.dense_number * lists_.stride;
      prefetch_read(row);
      if (lists_.stride > 16) prefetch_read(row + 16);
    } else {
      prefetch_read(nodes_[j]);
    }
  }
}

void DenseSearch::prefetch_next_list() const noexcept {
  if (cand_.empty()) return;
  const HnswNode* node = table_.get(cand_.top().dense_number);
  if (node == nullptr || node->level < lists_.layer) return;
  const char* l = reinterpret_cast<const char*>(&node->layer(lists_.layer));
  prefetch_read(l);
  prefetch_read(l + 64);
  prefetch_read(l + 128);
}

DenseResultList DenseSearch::finish() {
  DenseResultList out;
  if (res_.size() > out.capacity()) out.reserve(res_.size());
  DenseCandidate r;
  while (res_.pop(r)) out.push_back(r);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace detail

DenseResultList search_layer_dense(std::uint64_t ef, std::span<const DenseCandidate> entries,
                                   std::uint64_t layer, const NodeTable& table,
                                   const VectorSlots& slots, const HnswIndex& index,
                                   const KernelQuery& query) {
  (void)index;  // the metric is fixed in the query
  ScratchBorrow scratch;
  detail::DenseSearch s(*scratch, table, slots, query, ef,
                        entries.size(), detail::DenseSearch::Lists{layer, nullptr, 0, 0});
  s.enter(entries);
  LinkList links;
  while (std::optional<DenseCandidate> c = s.next()) {
    const HnswNode* node = table.get(c->dense_number);
    if (node == nullptr || node->level < layer) continue;
    s.prefetch_next_list();
    node->layer(layer).copy_links(links);
    s.expand(links.data(), links.size());
  }
  return s.finish();
}

Result<DenseCandidate> fast_entry(const HnswIndex& index, u128 entry_id,
                                  const KernelQuery& query) {
  const HnswNode* node = find_entry_node(index, entry_id);
  if (node == nullptr) return make_error("Entry point not found");
  const std::uint32_t dense = node->dense_number;
  const std::uint32_t slot = node->vector_slot;
  const VectorSlots& slots = index.vector_slots;
  const VectorRef* v = nullptr;
  VectorRef from_slot;
  VectorRef from_node;
  if (slot < slots.length() && (from_slot = slots.get(slot)).is_f32()) {
    v = &from_slot;
  } else if (const HnswNode* held = index.node_table.get(dense);
             held != nullptr && (from_node = held->vector(slots)).is_f32()) {
    v = &from_node;
  }
  if (v == nullptr) return make_error("Vector not found");
  return DenseCandidate{kernel_distance(query, *v), dense};
}

std::vector<SearchResult> map_dense_results(const HnswIndex& index,
                                            std::span<const DenseCandidate> results,
                                            std::size_t k) {
  std::vector<SearchResult> out;
  out.reserve(std::min(k, results.size()));
  ReportedIds reported;
  for (const DenseCandidate& r : results) {
    if (out.size() == k) break;
    const HnswNode* node = index.node_table.get(r.dense_number);
    if (node == nullptr || !still_registered(*node)) continue;
    if (std::optional<u128> id = index.id_table.get(r.dense_number); id && reported.first(*id)) {
      out.push_back(SearchResult{*id, r.distance});
    }
  }
  return out;
}

Result<std::vector<SearchResult>> search_fast(const HnswIndex& index, const float* query,
                                              std::size_t len, std::size_t k) {
  if (len != index.dimension) return query_dimension_mismatch(index.dimension, len);
  if (first_non_finite(query, len) != len) return query_not_finite();
  const EntryPointSnapshot snap = read_entry_point_snapshot(index);
  if (!snap.entry_point) return std::vector<SearchResult>{};

  // The vector slots, node table and id table are read without their locks
  // (see index.h).
  std::vector<float> rescaled;
  const KernelQuery q = make_kernel_query(index.config.metric, query, len, rescaled);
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
