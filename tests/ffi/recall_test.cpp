// Recall@10 of the three search exports against a brute-force search, on
// clustered synthetic data, at several search breadths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lumora_index.h"
#include "support.h"
#include "test_env.h"

namespace {

using lumora_test::brute_force;
using lumora_test::clustered_rows;
using lumora_test::Index;
using lumora_test::kSearches;
using lumora_test::sentinel_array;

constexpr size_t kQueries = 200, kK = 10;

struct DataSet {
  size_t n, dim;
  std::vector<float> rows, queries;
  std::vector<std::vector<size_t>> truth;
};

DataSet make_data(size_t n, size_t dim, size_t clusters, float sigma, uint32_t seed) {
  DataSet d{n, dim, {}, {}, {}};
  auto all = clustered_rows(n + kQueries, dim, clusters, sigma, seed);
  d.rows.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n * dim));
  d.queries.assign(all.begin() + static_cast<std::ptrdiff_t>(n * dim), all.end());
  for (size_t q = 0; q < kQueries; ++q) {
    d.truth.push_back(brute_force(d.rows, dim, &d.queries[q * dim], kK));
  }
  return d;
}

// Identifiers are row numbers shifted so that a mix-up with row numbers shows.
constexpr uint64_t kIdBase = 1000000;

void fill(IndexHandle* h, const DataSet& d) {
  std::vector<uint64_t> ids(d.n);
  for (size_t i = 0; i < d.n; ++i) ids[i] = kIdBase + i;
  ASSERT_EQ(hnsw_insert_batch(h, ids.data(), d.rows.data(), d.n, d.dim), static_cast<int>(d.n));
  ASSERT_EQ(hnsw_len(h), d.n);
}

double recall(IndexHandle* h, lumora_test::SearchFn fn, const DataSet& d) {
  size_t hits = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    auto out = sentinel_array(kK);
    size_t count = 0;
    EXPECT_EQ(fn(h, &d.queries[q * d.dim], d.dim, kK, out.data(), &count), 0);
    EXPECT_EQ(count, kK);
    for (size_t t : d.truth[q]) {
      for (size_t i = 0; i < count; ++i) {
        if (out[i].id_lo == kIdBase + t && out[i].id_hi == 0) {
          ++hits;
          break;
        }
      }
    }
  }
  return static_cast<double>(hits) / static_cast<double>(kQueries * kK);
}

// A sound graph stays well above these at every path; a broken one (lost
// links, unreachable regions, wrong distances) falls far below.
struct Floor {
  size_t ef;
  double min_recall;
};
constexpr Floor kFloors[] = {{50, 0.85}, {100, 0.90}, {200, 0.93}};

void check_recall(IndexHandle* h, const DataSet& d) {
  ASSERT_EQ(hnsw_build_flat_cache(h), 0);
  for (const Floor& f : kFloors) {
    ASSERT_EQ(hnsw_set_ef_search(h, f.ef), 0);
    for (const auto& s : kSearches) {
      const double r = recall(h, s.fn, d);
      std::printf("dim %zu n %zu ef %zu %-18s recall@10 %.4f\n", d.dim, d.n, f.ef, s.name, r);
      EXPECT_GE(r, f.min_recall) << s.name << " at ef " << f.ef;
    }
  }
}

TEST(Recall, Clustered128) {
  lumora::test::unset_env("LUMORA_BATCH_SAFE_MODE");
  const DataSet d = make_data(20000, 128, 200, 1.5f, 1234);
  Index idx(128);
  fill(idx, d);
  check_recall(idx, d);
}

// A dimension without a specialised kernel, with lists that fit the flat
// cache's stride (2 M = 64): on an unchanged index the flat-cache search
// walks the same lists as the fast search and answers exactly alike.
TEST(Recall, Clustered100AndFlatCacheMatchesFast) {
  lumora::test::unset_env("LUMORA_BATCH_SAFE_MODE");
  const DataSet d = make_data(5000, 100, 100, 1.8f, 4321);
  Index idx(100, 32, 0);
  fill(idx, d);
  check_recall(idx, d);
  for (size_t ef : {size_t{10}, size_t{100}}) {
    ASSERT_EQ(hnsw_set_ef_search(idx, ef), 0);
    for (size_t q = 0; q < kQueries; ++q) {
      auto a = sentinel_array(kK), b = sentinel_array(kK);
      size_t na = 0, nb = 0;
      ASSERT_EQ(hnsw_search_fast(idx, &d.queries[q * d.dim], d.dim, kK, a.data(), &na), 0);
      ASSERT_EQ(hnsw_search_ultra(idx, &d.queries[q * d.dim], d.dim, kK, b.data(), &nb), 0);
      ASSERT_EQ(na, nb);
      for (size_t i = 0; i < na; ++i) {
        EXPECT_EQ(a[i].id_lo, b[i].id_lo) << "query " << q << " rank " << i;
        EXPECT_EQ(a[i].distance, b[i].distance) << "query " << q << " rank " << i;
      }
    }
  }
}

}  // namespace
