// Data sets, a reference search and graph checks for the batch-build tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "hnsw/batch.h"
#include "hnsw/index.h"
#include "metrics/insert_metrics.h"

namespace lumora::batch_test {

inline HnswConfig config_with(std::uint8_t metric, std::uint8_t precision = 0) {
  HnswConfig c;
  c.metric = metric;
  c.precision = precision;
  return c;
}

// n points around `clusters` Gaussian centres, row after row.
inline std::vector<float> clustered(std::size_t n, std::size_t dim, std::uint64_t seed,
                                    std::size_t clusters = 50, float spread = 0.35f) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = g(rng);
  std::vector<float> out(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = rng() % clusters;
    for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + spread * g(rng);
  }
  return out;
}

inline std::vector<u128> iota_ids(std::size_t n, u128 first = 0) {
  std::vector<u128> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = first + i;
  return ids;
}

// Batch-inserts rows [0, n) of `data` with identifiers first + row.
inline std::uint64_t batch(HnswIndex& index, const std::vector<float>& data, std::size_t n,
                           u128 first = 0, std::size_t row0 = 0) {
  const std::uint64_t dim = index.dimension;
  const std::vector<u128> ids = iota_ids(n, first);
  Result<std::uint64_t> r = insert_batch(index, ids, n, data.data() + row0 * dim, n * dim, dim);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : 0;
}

// The exact distance of the metric in double precision, from the raw rows.
inline double reference_distance(std::uint8_t metric, const float* a, const float* b,
                                 std::size_t dim) {
  double dot = 0, na = 0, nb = 0, l2 = 0;
  for (std::size_t j = 0; j < dim; ++j) {
    dot += double(a[j]) * b[j];
    na += double(a[j]) * a[j];
    nb += double(b[j]) * b[j];
    l2 += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
  }
  if (metric == 0) return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
  if (metric == 1) return l2;
  return -dot;
}

// The k nearest rows by brute force.
inline std::vector<std::uint64_t> brute_force(std::uint8_t metric, const std::vector<float>& base,
                                              std::size_t n, std::size_t dim, const float* q,
                                              std::size_t k) {
  std::vector<std::pair<double, std::uint64_t>> all(n);
  for (std::size_t i = 0; i < n; ++i)
    all[i] = {reference_distance(metric, q, &base[i * dim], dim), i};
  std::partial_sort(all.begin(), all.begin() + k, all.end());
  std::vector<std::uint64_t> out(k);
  for (std::size_t i = 0; i < k; ++i) out[i] = all[i].second;
  return out;
}

// A search through the graph as the query paths run it: greedy descent from
// the entry point, then a layer-0 search of breadth max(ef, k).
inline std::vector<IdCandidate> graph_search(const HnswIndex& index, const float* q, std::size_t k,
                                             std::size_t ef) {
  const EntryPointSnapshot s = read_entry_point_snapshot(index);
  if (!s.entry_point) return {};
  const HnswNode* e = index.node_map.find(*s.entry_point);
  if (e == nullptr) return {};
  const bool normalize = index.config.metric == 0 && index.config.normalize;
  const QuantizedVector qv =
      convert_vector(index, std::vector<float>(q, q + index.dimension), normalize);
  const VectorRef qr = make_vector_ref(qv);
  const VectorSlots& slots = index.vector_slots;
  std::vector<IdCandidate> entries{
      IdCandidate(e->id, metric_distance(index, qr, stored_vector(slots, *e)), e)};
  for (std::uint64_t l = s.max_level; l > 0; --l) {
    entries = search_layer(index, slots, qr, entries, 1, l);
  }
  std::vector<IdCandidate> r = search_layer(index, slots, qr, entries, std::max(ef, k), 0);
  if (r.size() > k) r.resize(k);
  return r;
}

// Every stored node is in the node table, every link names a stored node,
// and (when `linked`) every node has at least one layer-0 link.
inline void expect_sound_graph(const HnswIndex& index, bool linked) {
  const std::uint64_t n = index.node_table.length();
  ASSERT_EQ(n, index.next_dense_number.load());
  std::uint64_t unlinked = 0;
  for (std::uint64_t d = 0; d < n; ++d) {
    const HnswNode* node = index.node_table.get(d);
    ASSERT_NE(node, nullptr) << "dense number " << d;
    ASSERT_EQ(node->dense_number, d);
    ASSERT_LE(node->level, 16u);
    ASSERT_EQ(index.id_table.get(d), std::optional<u128>(node->id));
    for (std::uint64_t l = 0; l <= node->level; ++l) {
      for (const std::uint32_t x : node->layer(l).snapshot().links) {
        ASSERT_LT(x, n) << "node " << d << " layer " << l;
        ASSERT_NE(index.node_table.get(x), nullptr);
      }
    }
    if (node->layer(0).degree() == 0) ++unlinked;
  }
  if (linked) {
    EXPECT_EQ(unlinked, 0u);
  }
}

inline double insert_total() { return metrics::insert_counter().get(); }
inline std::uint64_t single_insertions() { return metrics::insert_latency_histogram().count(); }

}  // namespace lumora::batch_test
