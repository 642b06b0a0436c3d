// Helpers shared by the C-interface tests: synthetic data, a brute-force
// reference search and a small RAII wrapper around the handle.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "lumora_index.h"

namespace lumora_test {

struct Index {
  IndexHandle* h;
  explicit Index(size_t dim, size_t m = 0, size_t ef_construction = 0)
      : h(hnsw_new(dim, m, ef_construction)) {}
  ~Index() { hnsw_free(h); }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  operator IndexHandle*() const { return h; }  // NOLINT
};

// n rows of dim floats, uniform in [-1, 1).
inline std::vector<float> random_rows(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n * dim);
  for (float& x : v) x = u(rng);
  return v;
}

// n rows around `clusters` random centres (Gaussian spread `sigma`).
inline std::vector<float> clustered_rows(size_t n, size_t dim, size_t clusters, float sigma,
                                         uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& x : centres) x = g(rng);
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  std::vector<float> v(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = pick(rng);
    for (size_t d = 0; d < dim; ++d) v[i * dim + d] = centres[c * dim + d] + sigma * g(rng);
  }
  return v;
}

// Cosine distance in double precision: the reference the index is checked
// against.
inline double cosine_distance(const float* a, const float* b, size_t dim) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < dim; ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 1.0;
  return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
}

// Row numbers of the k rows nearest to q, nearest first.
inline std::vector<size_t> brute_force(const std::vector<float>& rows, size_t dim,
                                       const float* q, size_t k) {
  const size_t n = rows.size() / dim;
  std::vector<double> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = cosine_distance(&rows[i * dim], q, dim);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  k = std::min(k, n);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    [&](size_t a, size_t b) { return d[a] < d[b]; });
  order.resize(k);
  return order;
}

using SearchFn = int (*)(const IndexHandle*, const float*, size_t, size_t, FfiSearchResult*,
                         size_t*);

struct NamedSearch {
  const char* name;
  SearchFn fn;
};

inline const NamedSearch kSearches[] = {
    {"hnsw_search", &hnsw_search},
    {"hnsw_search_fast", &hnsw_search_fast},
    {"hnsw_search_ultra", &hnsw_search_ultra},
};

constexpr uint32_t kSentinel = 0xA5C3E1F7u;

// A result array whose every byte carries a known pattern.
inline std::vector<FfiSearchResult> sentinel_array(size_t n) {
  std::vector<FfiSearchResult> out(n);
  for (FfiSearchResult& r : out) {
    r.id_lo = 0xDEADBEEFDEADBEEFull;
    r.id_hi = 0xDEADBEEFDEADBEEFull;
    std::memcpy(&r.distance, &kSentinel, 4);
    r.reserved = kSentinel;
  }
  return out;
}

inline bool untouched(const FfiSearchResult& r) {
  uint32_t dist_bits;
  std::memcpy(&dist_bits, &r.distance, 4);
  return r.id_lo == 0xDEADBEEFDEADBEEFull && r.id_hi == 0xDEADBEEFDEADBEEFull &&
         dist_bits == kSentinel && r.reserved == kSentinel;
}

}  // namespace lumora_test
