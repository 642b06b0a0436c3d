// Re-inserting identifiers: the older nodes stay in the graph, and the links
// that lead through them must still be followed, or vectors that were never
// re-inserted become unreachable.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hnsw/index.h"
#include "search_fixture.h"

namespace lumora {
namespace {

using search_test::clustered;

// Counts the identifiers whose current vector finds them among the first 5
// results, with a breadth above the number of nodes.
template <class Fn>
std::size_t findable(const HnswIndex& index, const std::vector<std::vector<float>>& current,
                     Fn search_fn) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < current.size(); ++i) {
    auto r = search_fn(index, current[i].data(), current[i].size(), 5);
    if (!r.ok()) continue;
    for (const SearchResult& s : *r) {
      if (s.id == static_cast<u128>(i)) {
        ++found;
        break;
      }
    }
  }
  return found;
}

TEST(Reinsert, EveryStoredVectorStaysFindable) {
  constexpr std::size_t kN = 1500, kDim = 16;
  const std::vector<float> rows = clustered(kN, kDim, 12, 5);
  const std::vector<float> fresh = clustered(kN, kDim, 12, 6);
  seed_level_rng(11);
  auto index = hnsw_index_new(kDim, HnswConfig{});
  std::vector<std::vector<float>> current(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    current[i].assign(rows.begin() + i * kDim, rows.begin() + (i + 1) * kDim);
    ASSERT_TRUE(insert(*index, i, current[i]).ok());
  }
  // Re-insert every node of level 1 or more (the hubs the descents and many
  // layer-0 paths run through) with a new vector.
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < kN; ++i) {
    if (index->node_map.find(i)->level > 0) again.push_back(i);
  }
  ASSERT_GT(again.size(), 100u);
  for (std::size_t i : again) {
    current[i].assign(fresh.begin() + i * kDim, fresh.begin() + (i + 1) * kDim);
    ASSERT_TRUE(insert(*index, i, current[i]).ok());
  }
  ASSERT_EQ(node_count(*index), kN);
  index_set_ef_search(*index, 4 * kN);
  EXPECT_EQ(findable(*index, current, search), kN);
  EXPECT_EQ(findable(*index, current, search_fast), kN);
}

}  // namespace
}  // namespace lumora
