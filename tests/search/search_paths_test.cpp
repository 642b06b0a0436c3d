// The three search paths: argument and index edge cases, breadth, ordering,
// oversized breadths, and agreement with exact models.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "search_fixture.h"

namespace lumora::search_test {
namespace {

struct PathCase {
  const char* name;
  SearchFn fn;
  bool build_cache;  // build the flat cache before searching (search_ultra)
};

const PathCase kPaths[] = {
    {"standard", &search, false},
    {"fast", &search_fast, false},
    {"ultra_unbuilt", &search_ultra, false},
    {"ultra_built", &search_ultra, true},
};

class AllPaths : public ::testing::TestWithParam<PathCase> {
 protected:
  Result<std::vector<SearchResult>> run(HnswIndex& index, const std::vector<float>& q,
                                        std::size_t k) {
    if (GetParam().build_cache && !index.flat_cache_built.load()) build_flat_cache(index);
    return GetParam().fn(index, q.data(), q.size(), k);
  }
};

TEST_P(AllPaths, QueryLengthIsCheckedFirstEvenOnAnEmptyIndex) {
  for (const bool empty : {true, false}) {
    auto index = hnsw_index_new(4, config());
    if (!empty) {
      ASSERT_TRUE(insert(*index, 1, {1, 2, 3, 4}).ok());
    }
    for (const std::size_t len : {3u, 5u, 0u}) {
      auto r = run(*index, std::vector<float>(len, 1.0f), 5);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Query dimension mismatch: expected 4, got " + std::to_string(len));
    }
  }
}

TEST_P(AllPaths, EmptyIndexAndZeroK) {
  auto index = hnsw_index_new(4, config());
  EXPECT_TRUE(must(run(*index, {1, 0, 0, 0}, 10)).empty());
  ASSERT_TRUE(insert(*index, 5, {1, 0, 0, 0}).ok());
  ASSERT_TRUE(insert(*index, 6, {0, 1, 0, 0}).ok());
  EXPECT_TRUE(must(run(*index, {1, 0, 0, 0}, 0)).empty());
}

TEST_P(AllPaths, SingleNodeAnswersEveryK) {
  auto index = hnsw_index_new(3, config());
  ASSERT_TRUE(insert(*index, 42, {3, 4, 0}).ok());
  for (const std::size_t k : {1u, 2u, 100u}) {
    // A positive multiple of the stored vector is at cosine distance 0
    // (the standard search normalises it, the fast searches ignore scale).
    const auto r = must(run(*index, {6, 8, 0}, k));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].id == 42);
    EXPECT_NEAR(r[0].distance, 0.0f, 1e-6f);
  }
}

TEST_P(AllPaths, BreadthIsTheLargerOfEfSearchAndK) {
  const std::size_t dim = 8;
  const auto rows = clustered(300, dim, 6, 11);
  auto index = build_index(rows, dim, config(1));
  const auto queries = clustered(10, dim, 6, 12);
  for (std::size_t qi = 0; qi < 10; ++qi) {
    const std::vector<float> q(queries.begin() + qi * dim, queries.begin() + (qi + 1) * dim);
    // ef_search below k: searched with breadth k.
    index_set_ef_search(*index, 5);
    const auto below = must(run(*index, q, 20));
    index_set_ef_search(*index, 20);
    const auto at_k = must(run(*index, q, 20));
    EXPECT_EQ(below.size(), 20u);
    expect_same(below, at_k, "ef_search 5, k 20");
    // ef_search above k: the first k of the breadth-ef_search answer.
    index_set_ef_search(*index, 50);
    const auto cut = must(run(*index, q, 10));
    const auto full = must(run(*index, q, 50));
    ASSERT_EQ(full.size(), 50u);
    expect_same(cut, std::vector<SearchResult>(full.begin(), full.begin() + 10), "ef_search 50, k 10");
  }
}

TEST_P(AllPaths, KBeyondTheReachableNodesReturnsEachOnceAscending) {
  const std::size_t dim = 6;
  const auto rows = clustered(40, dim, 3, 21);
  auto index = build_index(rows, dim, config(1), 3, 1000);
  const std::vector<float> q(rows.begin(), rows.begin() + dim);
  const auto r = must(run(*index, q, 100));
  ASSERT_EQ(r.size(), 40u);
  std::set<u128> seen;
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_TRUE(r[i].id >= 1000 && r[i].id < 1040);
    EXPECT_TRUE(seen.insert(r[i].id).second) << "identifier twice";
    if (i > 0) {
      EXPECT_LE(r[i - 1].distance, r[i].distance);
    }
  }
}

// A host may set any ef_search and ask for any k: nothing is reserved for
// more entries than the index holds, and the answers are those of a breadth
// equal to the node count.
TEST_P(AllPaths, HugeBreadthOrKGivesTheNodeCountAnswer) {
  const std::size_t dim = 8;
  const auto rows = clustered(120, dim, 4, 31);
  auto index = build_index(rows, dim, config(0));
  const std::vector<float> q(rows.begin() + dim, rows.begin() + 2 * dim);
  const std::size_t n = 120;

  index_set_ef_search(*index, n);
  const auto reference = must(run(*index, q, n));
  ASSERT_EQ(reference.size(), n);
  const auto reference10 = must(run(*index, q, 10));

  index_set_ef_search(*index, std::uint64_t{1} << 40);
  expect_same(must(run(*index, q, 10)), reference10, "ef_search 2^40");
  index_set_ef_search(*index, std::numeric_limits<std::uint64_t>::max());
  expect_same(must(run(*index, q, 10)), reference10, "ef_search 2^64-1");
  index_set_ef_search(*index, 50);
  expect_same(must(run(*index, q, std::size_t{1} << 60)), reference, "k 2^60");
  expect_same(must(run(*index, q, std::numeric_limits<std::size_t>::max())), reference,
              "k 2^64-1");
}

INSTANTIATE_TEST_SUITE_P(Paths, AllPaths, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// Equal distances: the standard search puts the larger identifier first, the
// fast searches the larger dense number. Identifier 7 takes dense number 0
// and identifier 3 dense number 1, so the two orders differ.
TEST(SearchOrdering, EqualDistancesTieBreaks) {
  auto index = hnsw_index_new(3, config(1));
  ASSERT_TRUE(insert(*index, 7, {1, 2, 3}).ok());
  ASSERT_TRUE(insert(*index, 3, {1, 2, 3}).ok());
  const std::vector<float> q{0, 0, 1};
  const auto standard = must(search(*index, q.data(), 3, 2));
  ASSERT_EQ(standard.size(), 2u);
  EXPECT_TRUE(standard[0].id == 7 && standard[1].id == 3);
  for (const bool built : {false, true}) {
    if (built) build_flat_cache(*index);
    for (SearchFn fn : {&search_fast, &search_ultra}) {
      const auto r = must(fn(*index, q.data(), 3, 2));
      ASSERT_EQ(r.size(), 2u);
      EXPECT_TRUE(r[0].id == 3 && r[1].id == 7);
      EXPECT_EQ(bits(r[0].distance), bits(r[1].distance));
    }
  }
}

// The fast searches use only F32 vectors: on an F16 or BF16 index they fail
// once the index holds a vector, built cache or not; the standard search
// answers.
TEST(SearchPrecision, HalfPrecisionIndexHasNoFastSearch) {
  for (const std::uint8_t precision : {1, 2}) {
    auto index = hnsw_index_new(4, config(0, precision));
    const std::vector<float> q{1, 0, 0, 0};
    EXPECT_TRUE(must(search_fast(*index, q.data(), 4, 3)).empty());
    build_flat_cache(*index);
    EXPECT_TRUE(must(search_ultra(*index, q.data(), 4, 3)).empty());
    ASSERT_TRUE(insert(*index, 1, {1, 0, 0, 0}).ok());
    ASSERT_TRUE(insert(*index, 2, {0, 1, 0, 0}).ok());
    for (const bool rebuilt : {false, true}) {
      if (rebuilt) build_flat_cache(*index);
      for (SearchFn fn : {&search_fast, &search_ultra}) {
        auto r = fn(*index, q.data(), 4, 3);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Vector not found");
      }
      const auto s = must(search(*index, q.data(), 4, 3));
      ASSERT_EQ(s.size(), 2u);
      EXPECT_TRUE(s[0].id == 1);
    }
  }
}

TEST(SearchEntryPoint, EntryWithoutANodeFails) {
  HandGraph g(2, config(1));
  HnswNode* a = g.add(1, {0, 0});
  g.make_entry(a);
  // The entry point names an identifier the node map lacks.
  {
    std::unique_lock ge(g.index->entry_point_lock);
    g.index->entry_point = u128(99);
  }
  const std::vector<float> q{0, 0};
  for (SearchFn fn : {&search, &search_fast, &search_ultra}) {
    auto r = fn(*g.index, q.data(), 2, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Entry point not found");
  }
  build_flat_cache(*g.index);
  auto r = search_ultra(*g.index, q.data(), 2, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Entry point not found");
}

// ---------------------------------------------------------------------------
// Exact models on small indexes where the breadth covers every node.

struct KernelModel {
  std::uint8_t metric;
  float operator()(const std::vector<float>& q, const float* b, std::size_t dim) const {
    const SimdLevel level = dispatch_simd_level();
    const Operand a(q.data(), q.size());
    const Operand v(b, dim);
    if (metric == 0) return cosine_distance(level, a, v);
    if (metric == 1) return std::sqrt(l2_squared(level, a, v));
    return -dot(level, a, v);
  }
};

// Puts a ring link (dense number i to i + 1) at the front of each layer-0
// list, so that every node can be reached from every other whatever the
// metric did to the graph, also through rows cut to the flat stride.
void close_layer0_ring(HnswIndex& index) {
  const std::uint64_t n = index.node_table.length();
  for (std::uint64_t i = 0; i < n; ++i) {
    HnswNode* node = index.node_table.get(i);
    const LinkSnapshot s = node->layer(0).snapshot();
    DenseList links{static_cast<std::uint32_t>((i + 1) % n)};
    links.insert(links.end(), s.links.begin(), s.links.end());
    set_layer_links(*node, 0, links);
  }
}

TEST(FastSearchModel, BreadthCoveringTheIndexGivesTheExactTopKInOrder) {
  const std::size_t dim = 13;  // a length with kernel tails
  const std::size_t n = 150;
  for (const std::uint8_t metric : {0, 1, 2}) {
    // Unnormalised rows: the fast search measures the caller's query against
    // the stored vectors as they are (normalised at insertion under cosine).
    auto rows = clustered(n, dim, 5, 40 + metric);
    auto index = build_index(rows, dim, config(metric), 9, 500);
    close_layer0_ring(*index);
    index_set_ef_search(*index, 1000);
    const auto queries = clustered(8, dim, 5, 50 + metric, 1.0f);
    for (std::size_t qi = 0; qi < 8; ++qi) {
      const std::vector<float> q(queries.begin() + qi * dim, queries.begin() + (qi + 1) * dim);
      // Model: every stored vector by dense number, ascending distance,
      // larger dense number first among equal distances.
      std::vector<DenseCandidate> all;
      for (std::uint32_t d = 0; d < n; ++d) {
        const HnswNode* node = index->node_table.get(d);
        ASSERT_NE(node, nullptr);
        all.push_back({KernelModel{metric}(q, node->vector(index->vector_slots).f32, dim), d});
      }
      std::sort(all.begin(), all.end(), [](const DenseCandidate& a, const DenseCandidate& b) {
        return compare_candidates(a, b) > 0;
      });
      for (const bool built : {false, true}) {
        if (built) build_flat_cache(*index);
        for (SearchFn fn : {&search_fast, &search_ultra}) {
          const auto r = must(fn(*index, q.data(), dim, 25));
          ASSERT_EQ(r.size(), 25u);
          for (std::size_t i = 0; i < 25; ++i) {
            EXPECT_TRUE(r[i].id == 500 + all[i].dense_number) << "metric " << int(metric) << " rank " << i;
            EXPECT_EQ(bits(r[i].distance), bits(all[i].distance));
          }
        }
      }
    }
  }
}

// The standard search under the Euclidean metric measures with the metric
// dispatch on the converted (here unchanged) query; covering the index it
// returns the exact top k, larger identifier first among equal distances.
TEST(StandardSearchModel, BreadthCoveringTheIndexGivesTheExactTopKInOrder) {
  for (const std::size_t dim : {16u, 128u}) {
    const std::size_t n = 150;
    auto rows = clustered(n, dim, 5, 60);
    // Repeat a few rows so that equal distances occur.
    for (std::size_t i = 0; i < 5; ++i) {
      std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(i * dim), dim,
                  rows.begin() + static_cast<std::ptrdiff_t>((n - 1 - i) * dim));
    }
    auto index = build_index(rows, dim, config(1));
    close_layer0_ring(*index);
    index_set_ef_search(*index, 1000);
    const auto queries = clustered(6, dim, 5, 61);
    for (std::size_t qi = 0; qi < 6; ++qi) {
      const std::vector<float> q(queries.begin() + qi * dim, queries.begin() + (qi + 1) * dim);
      const QuantizedVector qv = quantize(F32Array(q), Precision::F32);
      std::vector<IdCandidate> all;
      for (std::uint32_t d = 0; d < n; ++d) {
        const HnswNode* node = index->node_table.get(d);
        all.emplace_back(node->id, metric_distance(*index, make_vector_ref(qv),
                                                   stored_vector(index->vector_slots, *node)));
      }
      std::sort(all.begin(), all.end(), [](const IdCandidate& a, const IdCandidate& b) {
        return compare_candidates(a, b) > 0;
      });
      const auto r = must(search(*index, q.data(), dim, 30));
      ASSERT_EQ(r.size(), 30u);
      for (std::size_t i = 0; i < 30; ++i) {
        EXPECT_TRUE(r[i].id == all[i].id) << "dim " << dim << " rank " << i;
        EXPECT_EQ(bits(r[i].distance), bits(all[i].distance));
      }
    }
  }
}

}  // namespace
}  // namespace lumora::search_test
