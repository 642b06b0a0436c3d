// What the searches report after identifiers are stored again, and copies of
// one vector under many identifiers, through the C interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "lumora_index.h"
#include "support.h"

namespace {

using lumora_test::brute_force;
using lumora_test::cosine_distance;
using lumora_test::Index;
using lumora_test::kSearches;
using lumora_test::random_rows;

std::vector<FfiSearchResult> search_with(const lumora_test::NamedSearch& s, const Index& idx,
                                         const float* q, size_t dim, size_t k) {
  std::vector<FfiSearchResult> out(k);
  size_t cnt = 0;
  EXPECT_EQ(s.fn(idx, q, dim, k, out.data(), &cnt), 0) << s.name;
  out.resize(cnt);
  return out;
}

// Every reported identifier comes once, with the distance of the vector it
// holds now (a replaced node must not answer for its identifier).
void expect_current_and_unique(const std::vector<FfiSearchResult>& got,
                               const std::map<uint64_t, std::vector<float>>& current,
                               const float* q, size_t dim, const char* what) {
  std::set<uint64_t> seen;
  for (const FfiSearchResult& r : got) {
    EXPECT_TRUE(seen.insert(r.id_lo).second) << what << ": id " << r.id_lo << " twice";
    const auto it = current.find(r.id_lo);
    ASSERT_NE(it, current.end()) << what;
    EXPECT_NEAR(r.distance, cosine_distance(it->second.data(), q, dim), 1e-4)
        << what << ": id " << r.id_lo << " answered by a vector it no longer holds";
  }
}

TEST(Findable, ReplacedVectorIsNeverReported) {
  constexpr size_t kDim = 16, kN = 200;
  const auto rows = random_rows(kN, kDim, 31);
  Index idx(kDim);
  std::map<uint64_t, std::vector<float>> current;
  for (size_t i = 0; i < kN; ++i) {
    ASSERT_EQ(hnsw_insert(idx, i, 0, &rows[i * kDim], kDim), 0);
    current[i].assign(&rows[i * kDim], &rows[(i + 1) * kDim]);
  }
  // Id 7 first holds a, then b, a vector near a.
  const std::vector<float> a(&rows[7 * kDim], &rows[8 * kDim]);
  std::vector<float> b = a;
  b[0] += 0.05f;
  ASSERT_EQ(hnsw_insert(idx, 7, 0, b.data(), kDim), 0);
  current[7] = b;
  ASSERT_EQ(hnsw_len(idx), kN);
  hnsw_build_flat_cache(idx);
  for (const auto& s : kSearches) {
    const auto got = search_with(s, idx, a.data(), kDim, 10);
    ASSERT_EQ(got.size(), 10u) << s.name;
    expect_current_and_unique(got, current, a.data(), kDim, s.name);
  }
}

TEST(Findable, ManyReplacedIdentifiersAnswerOnceWithTheirCurrentVectors) {
  constexpr size_t kDim = 16, kN = 1000, kAgain = 300, kQueries = 40, kK = 20;
  const auto rows = random_rows(kN, kDim, 32);
  const auto fresh = random_rows(kAgain, kDim, 33);
  Index idx(kDim);
  std::map<uint64_t, std::vector<float>> current;
  for (size_t i = 0; i < kN; ++i) {
    ASSERT_EQ(hnsw_insert(idx, i, 0, &rows[i * kDim], kDim), 0);
    current[i].assign(&rows[i * kDim], &rows[(i + 1) * kDim]);
  }
  for (size_t j = 0; j < kAgain; ++j) {
    const uint64_t id = j * 3;
    ASSERT_EQ(hnsw_insert(idx, id, 0, &fresh[j * kDim], kDim), 0);
    current[id].assign(&fresh[j * kDim], &fresh[(j + 1) * kDim]);
  }
  hnsw_build_flat_cache(idx);
  hnsw_set_ef_search(idx, 100);
  for (size_t q = 0; q < kQueries; ++q) {
    // The old vectors of replaced identifiers are the queries that would
    // find the replaced nodes first.
    const float* qv = &rows[(q * 3) * kDim];
    for (const auto& s : kSearches) {
      const auto got = search_with(s, idx, qv, kDim, kK);
      EXPECT_EQ(got.size(), kK) << s.name;
      expect_current_and_unique(got, current, qv, kDim, s.name);
    }
  }
}

// Copies of one vector under distinct identifiers must not close themselves
// off: a search for more results than there are copies still finds the
// copies and the nearest other vectors.
TEST(Findable, CopiesOfOneVectorStayConnectedToTheRest) {
  constexpr size_t kDim = 16, kN = 1000, kCopies = 100, kK = 150;
  auto rows = random_rows(kN, kDim, 34);
  const std::vector<float> v(rows.begin(), rows.begin() + kDim);
  Index idx(kDim);
  for (size_t i = 0; i < kN; ++i) ASSERT_EQ(hnsw_insert(idx, i, 0, &rows[i * kDim], kDim), 0);
  for (size_t c = 0; c < kCopies; ++c) ASSERT_EQ(hnsw_insert(idx, kN + c, 0, v.data(), kDim), 0);
  ASSERT_EQ(hnsw_build_flat_cache(idx), 0);
  std::vector<float> near = v;
  near[1] += 0.01f;
  const std::vector<float>* queries[] = {&v, &near};
  for (const std::vector<float>* q : queries) {
    // The nearest rows other than the copies (row 0 is v itself).
    const std::vector<size_t> truth = brute_force(rows, kDim, q->data(), kK - kCopies + 1);
    // The copies' lists grow past the flat cache's rows of 2·M links by
    // forced back links; the cache keeps the links beyond the row.
    for (const auto& s : kSearches) {
      const auto got = search_with(s, idx, q->data(), kDim, kK);
      ASSERT_EQ(got.size(), kK) << s.name;
      size_t copies = 0, others = 0;
      for (const FfiSearchResult& r : got) {
        if (r.id_lo >= kN || r.id_lo == 0) {
          ++copies;
        } else if (std::find(truth.begin(), truth.end(), r.id_lo) != truth.end()) {
          ++others;
        }
      }
      EXPECT_EQ(copies, kCopies + 1) << s.name;
      EXPECT_GE(others, (kK - kCopies) * 9 / 10) << s.name;
    }
  }
}

}  // namespace
