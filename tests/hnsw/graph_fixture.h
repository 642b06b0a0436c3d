// Small hand-built graphs for the graph-index tests.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "hnsw/index.h"

namespace lumora::testing_support {

inline HnswConfig config_with(std::uint8_t metric, std::uint8_t precision = 0) {
  HnswConfig c;
  c.metric = metric;
  c.precision = precision;
  return c;
}

// A graph whose nodes and links the test sets by hand. Nodes are registered
// and published like an insertion would, but never linked automatically.
struct Graph {
  std::unique_ptr<HnswIndex> index;

  explicit Graph(std::uint64_t dim, HnswConfig cfg = config_with(1))
      : index(hnsw_index_new(dim, cfg)) {}

  // Registers and publishes a node with the vector as given (no normalising).
  HnswNode* add(u128 id, std::vector<float> v, std::uint64_t level = 0) {
    QuantizedVector q = quantize(F32Array(std::move(v)), index->precision);
    HnswNode* n = register_node(*index, id, q, level);
    publish_node(*index, n);
    return n;
  }
  // Sets a node's list on one layer to the dense numbers given.
  void link(HnswNode* n, std::uint64_t layer, std::vector<std::uint32_t> to) {
    DenseList d(to.begin(), to.end());
    set_layer_links(*index, *n, layer, d);
  }
  VectorRef vec(const HnswNode* n) const { return stored_vector(index->vector_slots, *n); }
};

inline std::vector<float> random_vector(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (auto& x : v) x = g(rng);
  return v;
}

inline std::uint32_t bits_of(float f) {
  std::uint32_t u;
  static_assert(sizeof u == sizeof f);
  __builtin_memcpy(&u, &f, sizeof u);
  return u;
}

}  // namespace lumora::testing_support
