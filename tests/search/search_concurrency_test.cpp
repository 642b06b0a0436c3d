// Searches of all three paths while other threads insert and one thread
// rebuilds the flat cache: every answer is sorted and names stored vectors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// A flat-cache build that is held up in the middle of its run (at the list
// of a node that nothing links to, whose write lock the test holds) does not
// hold up insertions: all of them complete while the build waits. The held
// node is one whose identifier was stored again, so that no insertion links
// to it either (a registered node without a way in gets one). The wait
// below only bounds the test when insertions do block; it is generous.
TEST(SearchConcurrency, InsertionsCompleteWhileACacheBuildIsRunning) {
  const std::size_t dim = 16;
  const auto rows = clustered(400, dim, 8, 321);
  auto index = build_index(std::vector<float>(rows.begin(), rows.begin() + 200 * dim), dim,
                           config(0));
  HandGraph g(dim, config(0));
  g.index = std::move(index);
  HnswNode* isolated = g.add(u128(10'000), std::vector<float>(dim, 5.0f));  // no links either way
  g.add(u128(10'000), std::vector<float>(dim, 5.0f));  // replaces it in the node map
  ASSERT_FALSE(isolated->in_node_map.load());
  const std::uint64_t rows_at_build = g.index->node_table.length();

  isolated->layer(0).lock.lock();
  std::thread builder([&] { build_flat_cache(*g.index); });
  // Give the build time to start and reach the held list; the insertions
  // below must not depend on where it is.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto inserts = std::async(std::launch::async, [&] {
    std::size_t done = 0;
    for (std::size_t row = 200; row < 400; ++row) {
      std::vector<float> v(rows.begin() + row * dim, rows.begin() + (row + 1) * dim);
      done += insert(*g.index, u128(row), std::move(v)).ok() ? 1 : 0;
    }
    return done;
  });
  const bool finished = inserts.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool build_waiting = !g.index->flat_cache_built.load();
  isolated->layer(0).lock.unlock();
  builder.join();
  EXPECT_TRUE(finished) << "insertions waited on the running cache build";
  EXPECT_TRUE(build_waiting) << "the build did not wait at the held list";
  EXPECT_EQ(inserts.get(), 200u);

  // The build covered the nodes stored when it started (some inserted ones
  // too, had it started late).
  std::shared_lock gf(g.index->flat_neighbors_lock);
  EXPECT_GE(g.index->flat_rows, rows_at_build);
  EXPECT_LE(g.index->flat_rows, g.index->node_table.length());
}

}  // namespace
}  // namespace lumora::search_test
