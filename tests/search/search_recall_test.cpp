// Recall of the three search paths against exact cosine neighbours on
// clustered synthetic sets (clusters with a lower-dimensional spread, so that
// the true neighbours are well separated), at a length with a specialised kernel (128) and
// one without (100).
#include <gtest/gtest.h>

#include "search_fixture.h"

namespace lumora::search_test {
namespace {

struct RecallCase {
  std::size_t n;
  std::size_t dim;
};

class Recall : public ::testing::TestWithParam<RecallCase> {};

TEST_P(Recall, AllPathsFindTheTrueNeighboursAtEf100) {
  const auto [n, dim] = GetParam();
  const std::size_t nq = 100;
  const std::size_t k = 10;
  const auto base = clustered_subspace(n, dim, 1000 + dim);
  const auto queries = clustered_subspace(nq, dim, 2000 + dim);
  const auto truth = cosine_truth(base, queries, dim, k);
  auto index = build_index(base, dim, config(0));
  build_flat_cache(*index);
  index_set_ef_search(*index, 100);

  const struct {
    const char* name;
    SearchFn fn;
  } paths[] = {{"standard", &search}, {"fast", &search_fast}, {"flat-cache", &search_ultra}};
  for (const auto& p : paths) {
    std::size_t hits = 0;
    for (std::size_t qi = 0; qi < nq; ++qi) {
      const auto r = must(p.fn(*index, queries.data() + qi * dim, dim, k));
      ASSERT_EQ(r.size(), k);
      for (const SearchResult& s : r) {
        for (std::size_t t : truth[qi]) hits += s.id == t ? 1 : 0;
      }
    }
    const double recall = double(hits) / double(nq * k);
    EXPECT_GE(recall, 0.95) << p.name << " n " << n << " dim " << dim;
    RecordProperty(std::string(p.name) + "_recall", std::to_string(recall));
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, Recall,
                         ::testing::Values(RecallCase{10000, 128}, RecallCase{5000, 100}),
                         [](const auto& info) {
                           return std::to_string(info.param.n) + "x" +
                                  std::to_string(info.param.dim);
                         });

}  // namespace
}  // namespace lumora::search_test
