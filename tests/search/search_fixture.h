// Shared pieces of the search tests: data sets, index builders, hand-built
// graphs, the three search paths behind one signature, and brute force.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hnsw/index.h"
#include "hnsw/search.h"

namespace lumora::search_test {

using SearchFn = Result<std::vector<SearchResult>> (*)(const HnswIndex&, const float*,
                                                       std::size_t, std::size_t);

inline std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline HnswConfig config(std::uint8_t metric = 0, std::uint8_t precision = 0,
                         std::uint64_t m = 16) {
  HnswConfig c;
  c.metric = metric;
  c.precision = precision;
  c.m = m;
  return c;
}

inline std::vector<float> gaussian(std::mt19937_64& rng, std::size_t dim) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = g(rng);
  return v;
}

// n points around `clusters` centres, row-major.
inline std::vector<float> clustered(std::size_t n, std::size_t dim, std::size_t clusters,
                                    std::uint64_t seed, float spread = 0.35f) {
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

// n points near `clusters` centres, each displaced inside a random subspace
// of `rank` dimensions around its centre plus a little isotropic noise: a
// set with well-separated true neighbours (row-major). The centres and
// subspaces depend on `layout_seed` only, the points on `seed`, so base and
// query sets drawn with the same layout come from one distribution.
inline std::vector<float> clustered_subspace(std::size_t n, std::size_t dim, std::uint64_t seed,
                                             std::uint64_t layout_seed = 77,
                                             std::size_t clusters = 50, std::size_t rank = 64) {
  std::mt19937_64 layout(layout_seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  std::vector<float> basis(clusters * rank * dim);
  for (float& c : centres) c = g(layout);
  for (float& b : basis) b = g(layout) / std::sqrt(static_cast<float>(dim));
  std::mt19937_64 rng(seed);
  std::vector<float> coef(rank);
  std::vector<float> out(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = rng() % clusters;
    for (float& x : coef) x = g(rng);
    for (std::size_t j = 0; j < dim; ++j) {
      float v = centres[c * dim + j];
      for (std::size_t r = 0; r < rank; ++r) v += 0.5f * coef[r] * basis[(c * rank + r) * dim + j];
      out[i * dim + j] = v + 0.25f * g(rng);
    }
  }
  return out;
}

// An index filled through single insertion, row i under identifier i + id_base.
inline std::unique_ptr<HnswIndex> build_index(const std::vector<float>& rows, std::size_t dim,
                                              HnswConfig cfg, std::uint64_t seed = 7,
                                              std::uint64_t id_base = 0) {
  seed_level_rng(seed);
  auto index = hnsw_index_new(dim, cfg);
  const std::size_t n = dim == 0 ? 0 : rows.size() / dim;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> v(rows.begin() + static_cast<std::ptrdiff_t>(i * dim),
                         rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
    const Status s = insert(*index, u128(i + id_base), std::move(v));
    EXPECT_TRUE(s.ok()) << s.error();
  }
  return index;
}

// A graph whose nodes and links the test sets by hand: nodes are registered
// and published like an insertion would do it, never linked automatically.
struct HandGraph {
  std::unique_ptr<HnswIndex> index;
  explicit HandGraph(std::uint64_t dim, HnswConfig cfg) : index(hnsw_index_new(dim, cfg)) {}

  HnswNode* add(u128 id, std::vector<float> v, std::uint64_t level = 0, bool publish = true) {
    QuantizedVector q = quantize(F32Array(std::move(v)), index->precision);
    HnswNode* n = register_node(*index, id, q, level);
    if (publish) publish_node(*index, n);
    return n;
  }
  void link(HnswNode* n, std::uint64_t layer, std::vector<std::uint32_t> to) {
    DenseList d(to.begin(), to.end());
    set_layer_links(*n, layer, d);
  }
  void make_entry(HnswNode* n) { raise_entry_point(*index, n->id, n->level); }
};

inline std::vector<SearchResult> must(Result<std::vector<SearchResult>> r) {
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : std::vector<SearchResult>{};
}

inline std::vector<u128> ids_of(const std::vector<SearchResult>& r) {
  std::vector<u128> ids;
  for (const SearchResult& s : r) ids.push_back(s.id);
  return ids;
}

// Exact equality of two answers: identifiers and distance bits, in order.
inline void expect_same(const std::vector<SearchResult>& a, const std::vector<SearchResult>& b,
                        const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(a[i].id == b[i].id) << what << " at " << i;
    EXPECT_EQ(bits(a[i].distance), bits(b[i].distance)) << what << " at " << i;
  }
}

// Exact cosine neighbours (double precision) of row-major data.
inline std::vector<std::vector<std::size_t>> cosine_truth(const std::vector<float>& base,
                                                          const std::vector<float>& queries,
                                                          std::size_t dim, std::size_t k) {
  const std::size_t n = base.size() / dim;
  const std::size_t nq = queries.size() / dim;
  std::vector<double> norms(n);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < dim; ++j) s += double(base[i * dim + j]) * base[i * dim + j];
    norms[i] = std::sqrt(s);
  }
  std::vector<std::vector<std::size_t>> truth(nq);
  std::vector<std::pair<double, std::size_t>> scored(n);
  for (std::size_t q = 0; q < nq; ++q) {
    for (std::size_t i = 0; i < n; ++i) {
      double d = 0;
      for (std::size_t j = 0; j < dim; ++j) d += double(queries[q * dim + j]) * base[i * dim + j];
      scored[i] = {-d / norms[i], i};
    }
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end());
    for (std::size_t j = 0; j < k; ++j) truth[q].push_back(scored[j].second);
  }
  return truth;
}

}  // namespace lumora::search_test
