// Searches of all three paths while other threads insert and one thread
// rebuilds the flat cache: every answer is sorted and names stored vectors.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "search_fixture.h"

namespace lumora::search_test {
namespace {

TEST(SearchConcurrency, SearchesDuringInsertionsAndCacheBuilds) {
  const std::size_t dim = 16;
  const std::size_t seeded = 300;
  const std::size_t per_writer = 600;
  const std::size_t writers = 2;
  const std::size_t total = seeded + writers * per_writer;
  const auto rows = clustered(total, dim, 8, 123);
  auto index = build_index(std::vector<float>(rows.begin(), rows.begin() + seeded * dim), dim,
                           config(0));
  index_set_ef_search(*index, 40);

  std::atomic<bool> done{false};
  std::atomic<std::size_t> failures{0};
  std::atomic<std::size_t> answers{0};

  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (std::size_t i = 0; i < per_writer; ++i) {
        const std::size_t row = seeded + w * per_writer + i;
        std::vector<float> v(rows.begin() + row * dim, rows.begin() + (row + 1) * dim);
        if (!insert(*index, u128(row), std::move(v)).ok()) failures.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      build_flat_cache(*index);
      std::this_thread::yield();
    }
  });
  const SearchFn fns[] = {&search, &search_fast, &search_ultra};
  std::vector<std::thread> searchers;
  for (std::size_t s = 0; s < 3; ++s) {
    searchers.emplace_back([&, s] {
      std::mt19937_64 rng(s);
      for (std::size_t i = 0; i < 400; ++i) {
        const std::size_t row = rng() % total;
        const std::size_t k = 1 + rng() % 20;
        if (i % 50 == 0) index_set_ef_search(*index, 10 + rng() % 60);
        auto r = fns[s](*index, rows.data() + row * dim, dim, k);
        if (!r.ok() || r.value().size() > k) {
          failures.fetch_add(1);
          continue;
        }
        const auto& list = r.value();
        for (std::size_t j = 0; j < list.size(); ++j) {
          if (list[j].id >= total) failures.fetch_add(1);
          if (j > 0 && !(list[j - 1].distance <= list[j].distance)) failures.fetch_add(1);
        }
        answers.fetch_add(list.size());
      }
    });
  }
  for (auto& t : searchers) t.join();
  for (std::size_t w = 0; w < writers; ++w) threads[w].join();
  done.store(true);
  threads.back().join();

  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(answers.load(), 0u);
  EXPECT_EQ(node_count(*index), total);
  // After the last build every node has a row, and the paths agree again.
  build_flat_cache(*index);
  for (std::size_t row = 0; row < total; row += 97) {
    const float* q = rows.data() + row * dim;
    expect_same(must(search_ultra(*index, q, dim, 10)), must(search_fast(*index, q, dim, 10)),
                "after the inserts");
  }
}

}  // namespace
}  // namespace lumora::search_test
