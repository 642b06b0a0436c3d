// Host input at the edges of the float range, through the exported functions:
// vectors and queries holding a NaN or an infinity, finite vectors whose
// magnitude is out of single-precision reach for a norm, and graph
// parameters far beyond any real graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "ffi/internal.h"
#include "hnsw/api.h"
#include "hnsw/index.h"
#include "lumora_index.h"
#include "support.h"

namespace {

using lumora_test::Index;
using lumora_test::kSearches;
using lumora_test::random_rows;
using lumora_test::sentinel_array;
using lumora_test::untouched;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("LUMORA_BATCH_SAFE_MODE"); }
};

// Each kind of non-finite value, at the first, a middle and the last element.
std::vector<std::vector<float>> non_finite_variants(const std::vector<float>& v) {
  std::vector<std::vector<float>> out;
  for (float bad : {kNaN, -kNaN, kInf, -kInf}) {
    for (std::size_t at : {std::size_t{0}, v.size() / 2, v.size() - 1}) {
      out.push_back(v);
      out.back()[at] = bad;
    }
  }
  return out;
}

TEST_F(BadInput, NonFiniteVectorsAndQueriesAreRefused) {
  const size_t dim = 24;
  const auto rows = random_rows(300, dim, 11);
  for (const bool flat_cache : {false, true}) {
    Index idx(dim);
    // Refused while the index is empty too: a first vector would become the
    // entry point of every search.
    for (const auto& v : non_finite_variants({rows.begin(), rows.begin() + dim})) {
      EXPECT_EQ(hnsw_insert(idx, 1, 0, v.data(), dim), -1);
      EXPECT_EQ(hnsw_insert_flat(idx, 1, 0, v.data(), dim), -1);
    }
    EXPECT_EQ(hnsw_len(idx), 0u);
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(hnsw_insert(idx, i, 0, &rows[i * dim], dim), 0);
    for (const auto& v : non_finite_variants({rows.begin(), rows.begin() + dim})) {
      EXPECT_EQ(hnsw_insert(idx, 1000, 0, v.data(), dim), -1);
      EXPECT_EQ(hnsw_insert_flat(idx, 1001, 0, v.data(), dim), -1);
    }
    EXPECT_EQ(hnsw_len(idx), 300u);
    if (flat_cache) {
      ASSERT_EQ(hnsw_build_flat_cache(idx), 0);
    }

    for (const auto& s : kSearches) {
      for (const auto& q : non_finite_variants({rows.begin() + dim, rows.begin() + 2 * dim})) {
        auto out = sentinel_array(5);
        size_t count = 12345;
        EXPECT_EQ(s.fn(idx, q.data(), dim, 5, out.data(), &count), -1) << s.name;
        EXPECT_EQ(count, 12345u) << s.name;
        EXPECT_TRUE(untouched(out[0])) << s.name;
      }
      // Nothing stored is non-finite: every answer is ordered and finite.
      for (size_t i = 0; i < 300; i += 7) {
        FfiSearchResult out[10];
        size_t n = 0;
        ASSERT_EQ(s.fn(idx, &rows[i * dim], dim, 10, out, &n), 0) << s.name;
        ASSERT_EQ(n, 10u) << s.name;
        EXPECT_EQ(out[0].id_lo, i) << s.name;
        for (size_t j = 0; j < n; ++j) {
          EXPECT_TRUE(std::isfinite(out[j].distance)) << s.name;
          if (j > 0) {
            EXPECT_LE(out[j - 1].distance, out[j].distance) << s.name;
          }
        }
      }
    }
  }
}

TEST_F(BadInput, BatchWithANonFiniteRowIsRefusedWhole) {
  const size_t dim = 16;
  std::vector<uint64_t> ids(200);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 5000 + i;
  // Row 17 of a seeded batch (empty index) and of a parallel build (an index
  // past the seeding threshold), and the last float of the last row.
  for (const size_t stored : {size_t{0}, size_t{100}}) {
    for (const size_t bad_float : {17 * dim + 3, 200 * dim - 1}) {
      for (const float bad : {kNaN, kInf, -kInf}) {
        Index idx(dim);
        const auto base = random_rows(stored == 0 ? 1 : stored, dim, 5);
        for (size_t i = 0; i < stored; ++i) ASSERT_EQ(hnsw_insert(idx, i, 0, &base[i * dim], dim), 0);
        auto rows = random_rows(200, dim, 6);
        rows[bad_float] = bad;
        EXPECT_EQ(hnsw_insert_batch(idx, ids.data(), rows.data(), 200, dim), -1);
        EXPECT_EQ(hnsw_insert_batch_flat(idx, ids.data(), rows.data(), 200, dim), -1);
        EXPECT_EQ(hnsw_len(idx), stored);
        EXPECT_EQ(idx.h->index->node_table.length(), stored);
        // Without the row the same batch goes in.
        rows[bad_float] = 0.5f;
        EXPECT_EQ(hnsw_insert_batch(idx, ids.data(), rows.data(), 200, dim), 200);
        EXPECT_EQ(hnsw_len(idx), stored + 200);
      }
    }
  }
}

TEST_F(BadInput, BatchInsertionNamesTheRow) {
  // The index operation that every batch path shares (the Arrow IPC stream
  // passes its text on) refuses before storing and says which row.
  const size_t dim = 8;
  auto index = lumora::hnsw_index_new(dim, lumora::HnswConfig{});
  std::vector<lumora::u128> ids(40);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  for (const size_t row : {size_t{0}, size_t{17}, size_t{39}}) {
    auto rows = random_rows(40, dim, 9);
    rows[row * dim + 5] = kNaN;
    rows[39 * dim + 7] = kInf;  // a later one is not the one named
    const auto r = lumora::insert_batch(*index, ids, 40, rows.data(), rows.size(), dim);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "row " + std::to_string(row) + " holds a NaN or infinite value");
    EXPECT_EQ(lumora::node_count(*index), 0u);
  }
  // The size check comes first.
  std::vector<float> short_rows(10, kNaN);
  const auto r = lumora::insert_batch(*index, ids, 2, short_rows.data(), 10, dim);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Vector data size mismatch", 0), 0u);
}

// Scaled copies of stored vectors, far beyond and far below the magnitudes a
// float sum of squares can hold, are stored and searched as their direction.
TEST_F(BadInput, ExtremeMagnitudesFindTheirDirection) {
  const size_t dim = 32;
  const size_t n = 400;
  const auto rows = random_rows(n, dim, 21);
  Index idx(dim);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(hnsw_insert(idx, i, 0, &rows[i * dim], dim), 0);
  const double scales[] = {1e19, 1e30, 1e36, 1e-12, 1e-25, 1e-30, 1e-40};
  // Stored scaled copies: row 3 · s under id 10000 + k.
  for (size_t k = 0; k < std::size(scales); ++k) {
    std::vector<float> v(dim);
    for (size_t d = 0; d < dim; ++d) v[d] = static_cast<float>(rows[3 * dim + d] * scales[k]);
    ASSERT_EQ(hnsw_insert(idx, 10000 + k, 0, v.data(), dim), 0);
  }
  ASSERT_EQ(hnsw_build_flat_cache(idx), 0);
  for (const auto& s : kSearches) {
    // The plain row finds every scaled copy of itself next to it.
    FfiSearchResult out[16];
    size_t count = 0;
    ASSERT_EQ(s.fn(idx, &rows[3 * dim], dim, 16, out, &count), 0) << s.name;
    size_t copies = 0;
    for (size_t j = 0; j < count; ++j) {
      if (out[j].id_lo == 3 || out[j].id_lo >= 10000) {
        ++copies;
        EXPECT_LT(std::fabs(out[j].distance), 1e-5f) << s.name << " id " << out[j].id_lo;
      }
    }
    EXPECT_EQ(copies, std::size(scales) + 1) << s.name;
    // Scaled queries of other rows find those rows at distance near 0.
    for (const double scale : scales) {
      for (size_t i = 10; i < n; i += 53) {
        std::vector<float> q(dim);
        for (size_t d = 0; d < dim; ++d) q[d] = static_cast<float>(rows[i * dim + d] * scale);
        FfiSearchResult r[1];
        size_t c = 0;
        ASSERT_EQ(s.fn(idx, q.data(), dim, 1, r, &c), 0) << s.name;
        ASSERT_EQ(c, 1u);
        EXPECT_EQ(r[0].id_lo, i) << s.name << " scale " << scale;
        EXPECT_LT(std::fabs(r[0].distance), 1e-5f) << s.name << " scale " << scale;
      }
    }
  }
}

// No graph parameter makes the flat cache unbuildable: the rows follow the
// lists actually held, not m.
TEST_F(BadInput, HugeMStillBuildsTheFlatCache) {
  const size_t dim = 8;
  const auto rows = random_rows(50, dim, 31);
  Index idx(dim, SIZE_MAX, SIZE_MAX);
  for (size_t i = 0; i < 50; ++i) ASSERT_EQ(hnsw_insert(idx, i, 0, &rows[i * dim], dim), 0);
  ASSERT_EQ(hnsw_build_flat_cache(idx), 0);
  for (size_t i = 0; i < 50; ++i) {
    FfiSearchResult a[5], b[5];
    size_t na = 0, nb = 0;
    ASSERT_EQ(hnsw_search_ultra(idx, &rows[i * dim], dim, 5, a, &na), 0);
    ASSERT_EQ(hnsw_search_fast(idx, &rows[i * dim], dim, 5, b, &nb), 0);
    ASSERT_EQ(na, nb);
    for (size_t j = 0; j < na; ++j) {
      EXPECT_EQ(a[j].id_lo, b[j].id_lo);
      EXPECT_EQ(a[j].distance, b[j].distance);
    }
    EXPECT_EQ(a[0].id_lo, i);
  }
}

}  // namespace
