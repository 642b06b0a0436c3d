// Data sets of the benchmark programs that drive the library through its C
// interface: the seeded clustered set, Fashion-MNIST from its IDX files, and
// exact cosine neighbours of the queries by brute force.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "idx_images.h"

namespace bench_data {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Dataset {
  std::string name;
  std::size_t dim = 0;
  std::size_t n = 0;
  std::size_t nq = 0;
  std::vector<float> base;     // n x dim, as given to the libraries
  std::vector<float> queries;  // nq x dim
  std::vector<std::uint32_t> truth;  // nq x kTruth, exact cosine neighbours
};

inline constexpr std::size_t kK = 10;
inline constexpr std::size_t kTruth = 10;

// f(i) for every i below n, on `threads` threads taking the next i in turn.
inline void parallel_for(std::size_t n, unsigned threads,
                         const std::function<void(std::size_t)>& f) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) f(i);
    });
  }
  for (auto& t : ts) t.join();
}

// The positive numbers of a comma-separated list ("1,4,15"); zeros are left
// out, and the list ends at the first item that is not a number.
inline std::vector<unsigned> parse_counts(const char* s) {
  std::vector<unsigned> v;
  while (*s) {
    char* end;
    const unsigned long x = std::strtoul(s, &end, 10);
    if (end == s) break;
    if (x > 0) v.push_back(unsigned(x));
    s = *end ? end + 1 : end;
  }
  return v;
}

inline void normalize_rows(std::vector<float>& v, std::size_t dim) {
  for (std::size_t off = 0; off + dim <= v.size(); off += dim) {
    double s = 0;
    for (std::size_t j = 0; j < dim; ++j) s += double(v[off + j]) * v[off + j];
    double inv = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
    for (std::size_t j = 0; j < dim; ++j) v[off + j] = float(v[off + j] * inv);
  }
}

// Exact top-kTruth neighbours by inner product of unit rows (cosine), brute
// force in parallel over the queries; nq x kTruth row numbers.
inline std::vector<std::uint32_t> exact_neighbours(const std::vector<float>& unit_base,
                                                   const std::vector<float>& unit_queries,
                                                   std::size_t n, std::size_t nq,
                                                   std::size_t dim) {
  std::vector<std::uint32_t> truth(nq * kTruth, 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::vector<std::pair<float, std::uint32_t>> scored(n);
    for (std::size_t q; (q = next.fetch_add(1)) < nq;) {
      const float* qv = &unit_queries[q * dim];
      for (std::size_t i = 0; i < n; ++i) {
        const float* b = &unit_base[i * dim];
        float s = 0;
        for (std::size_t j = 0; j < dim; ++j) s += qv[j] * b[j];
        scored[i] = {-s, std::uint32_t(i)};
      }
      std::partial_sort(scored.begin(), scored.begin() + kTruth, scored.end());
      for (std::size_t j = 0; j < kTruth; ++j) truth[q * kTruth + j] = scored[j].second;
    }
  };
  std::vector<std::thread> ts;
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < hw; ++t) ts.emplace_back(work);
  for (auto& t : ts) t.join();
  return truth;
}

// Exact top-k by cosine similarity of the set's rows as given.
inline void compute_truth(Dataset& d) {
  std::vector<float> nb = d.base, nqv = d.queries;
  normalize_rows(nb, d.dim);
  normalize_rows(nqv, d.dim);
  d.truth = exact_neighbours(nb, nqv, d.n, d.nq, d.dim);
}

inline Dataset make_synthetic(std::size_t n, std::size_t nq, std::size_t dim) {
  Dataset d;
  d.name = "synthetic-" + std::to_string(n) + "x" + std::to_string(dim);
  d.dim = dim;
  d.n = n;
  d.nq = nq;
  std::mt19937_64 rng(42);
  std::normal_distribution<float> g(0.f, 1.f);
  const std::size_t clusters = 100;
  std::vector<float> centers(clusters * dim);
  for (auto& c : centers) c = g(rng);
  auto point = [&](float* out) {
    std::size_t c = rng() % clusters;
    for (std::size_t j = 0; j < dim; ++j) out[j] = centers[c * dim + j] + 0.35f * g(rng);
  };
  d.base.resize(n * dim);
  for (std::size_t i = 0; i < n; ++i) point(&d.base[i * dim]);
  d.queries.resize(nq * dim);
  for (std::size_t i = 0; i < nq; ++i) point(&d.queries[i * dim]);
  return d;
}

inline bool load_fashion(const std::string& dir, std::size_t n, std::size_t nq, Dataset& d) {
  d.name = "fashion-mnist";
  std::size_t dim2 = 0;
  if (!lumora::bench::read_idx(dir + "/train-images-idx3-ubyte", d.base, d.n, d.dim, n)) {
    return false;
  }
  if (!lumora::bench::read_idx(dir + "/t10k-images-idx3-ubyte", d.queries, d.nq, dim2, nq)) {
    return false;
  }
  // Normalised for cosine, as the libraries' users would store them.
  normalize_rows(d.base, d.dim);
  normalize_rows(d.queries, d.dim);
  // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about the
  // temporary of "-" + string once this is inlined into some callers.
  d.name += '-';
  d.name += std::to_string(d.n);
  d.name += 'x';
  d.name += std::to_string(d.dim);
  return dim2 == d.dim;
}

}  // namespace bench_data
