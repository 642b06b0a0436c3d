// The distance inside layer searches and the training of the product
// quantizer from the index's own vectors.
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "hnsw/index.h"
#include "platform/platform.h"

namespace lumora {

namespace {

// The approximate distance from S (the quantizer's estimate of |a - b|^2)
// and the in-order sums of squares of the two vectors.
//
// Under the dot metric: since |a - b|^2 = |a|^2 + |b|^2 - 2 a.b, the estimate
// of the dot product is (na2 + nb2 - S) / 2, and the distance is its
// negation, -((na2 + nb2) - S) * 0.5, in that order of operations. It is
// compared with exact negated dot products (the entry point's), so it keeps
// their sign convention and scale.
float approximate(std::uint8_t metric, float s, float na2, float nb2) noexcept {
  if (metric == 1) return std::sqrt(s);
  if (metric == 0) {
    const float na = std::sqrt(na2);
    const float nb = std::sqrt(nb2);
    if (na < kNormEpsilon || nb < kNormEpsilon) return 1.0f;
    return 1.0f - ((na2 - s) + nb2) / (2.0f * (na * nb));
  }
  return -(((na2 + nb2) - s) * 0.5f);
}

}  // namespace

float search_distance(const HnswIndex& index, const VectorRef& a, const VectorRef& b) {
  // While nothing has been published the slot is empty: the same answer as
  // taking the read lock and finding it so.
  if (!index.quantizer.published.load(std::memory_order_acquire)) {
    return metric_distance(index, a, b);
  }
  std::shared_lock g(index.quantizer.lock);
  const ProductQuantizer* q = index.quantizer.quantizer.get();
  if (q == nullptr || !a.is_f32() || !b.is_f32()) {
    g.unlock();
    return metric_distance(index, a, b);
  }
  const std::vector<std::vector<float>> table = pq_distance_table(*q, a.floats());
  const std::vector<std::uint8_t> code = pq_encode(*q, b.floats());
  float s = 0.0f;
  const std::size_t segs = table.size() < code.size() ? table.size() : code.size();
  for (std::size_t i = 0; i < segs; ++i) s = s + table[i][code[i]];
  return approximate(index.config.metric, s, a.sum_squares, b.sum_squares);
}

float search_distance(const HnswIndex& index, const QuantizedVector& a, const QuantizedVector& b) {
  return search_distance(index, make_vector_ref(a), make_vector_ref(b));
}

void search_distance_many(const HnswIndex& index, const VectorRef& q,
                          const VectorRef* const* vs, std::size_t n, float* out) {
  if (!index.quantizer.published.load(std::memory_order_acquire)) {
    metric_distance_many(index.config.metric, q, vs, n, out);
    return;
  }
  for (std::size_t j = 0; j < n; ++j) out[j] = search_distance(index, q, *vs[j]);
}

void search_distance_cells(const HnswIndex& index, const VectorSlots& slots, const VectorRef& q,
                           const NodeCell* const* cells, std::size_t n, float* out) {
  if (!index.quantizer.published.load(std::memory_order_acquire)) {
    metric_distance_cells(index.config.metric, slots, q, cells, n, out);
    return;
  }
  for (std::size_t j = 0; j < n; ++j) out[j] = search_distance(index, q, cell_vector(slots, *cells[j]));
}

Status train_pq_from_index(HnswIndex& index) {
  const HnswConfig& cfg = index.config;
  if (!cfg.enable_pq) return Status::Ok();
  const std::uint64_t cap = cfg.pq_training_threshold;
  std::vector<std::vector<float>> samples;
  index.node_map.visit([&](u128, HnswNode* node) {
    if (samples.size() >= cap) return false;
    const VectorRef v = node->vector(index.vector_slots);  // the node's own copy
    if (v.is_f32()) samples.emplace_back(v.f32, v.f32 + v.size);
    return true;
  });
  if (samples.size() < 1000) {
    return make_error("Insufficient training vectors: " + std::to_string(samples.size()) +
                      " < 1000");
  }
  Result<ProductQuantizer> trained = pq_train(samples, cfg.pq_segments, cfg.pq_bits);
  if (!trained.ok()) return make_error(trained.error());
  auto published = std::make_shared<const ProductQuantizer>(std::move(trained).value());
  {
    std::unique_lock g(index.quantizer.lock);
    index.quantizer.quantizer = std::move(published);  // the old one is released here
    index.quantizer.published.store(true, std::memory_order_release);
  }
  platform::write_stdout("PQ codebook trained: " + std::to_string(cfg.pq_segments) +
                         " segments, " + std::to_string(cfg.pq_bits) + " bits, " +
                         std::to_string(samples.size()) + " training vectors\n");
  return Status::Ok();
}

}  // namespace lumora
