// Several host threads ingesting Arrow streams into one index at once,
// beside single insertions and searches; a failing stream on one thread
// leaves its text in that thread's slot only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stream_builder.h"
#include "support.h"

namespace lumora::test::arrow {
namespace {

constexpr std::size_t kDim = 16;

TEST(ArrowConcurrency, StreamsBesideInsertionsAndSearches) {
  Handle h = new_index(kDim);
  constexpr int kStreamThreads = 3;
  constexpr int kStreamsPerThread = 2;
  constexpr std::size_t kRows = 80;  // per batch, two batches per stream

  // Each stream thread's ids are its own range; the single inserter's too.
  std::vector<Bytes> streams;
  std::vector<std::uint64_t> all_ids;
  for (int t = 0; t < kStreamThreads; ++t) {
    for (int s = 0; s < kStreamsPerThread; ++s) {
      const std::uint64_t base = 100000u * (t + 1) + 1000u * s;
      const auto a = id_range(base, kRows), b = id_range(base + 500, kRows);
      streams.push_back(StreamBuilder(s % 2 == 1)
                            .vector_schema(kDim)
                            .batch(a, rows_of(a, kDim), kDim)
                            .batch(b, rows_of(b, kDim), kDim)
                            .end()
                            .take());
      all_ids.insert(all_ids.end(), a.begin(), a.end());
      all_ids.insert(all_ids.end(), b.begin(), b.end());
    }
  }
  const auto singles = id_range(1, 150);
  all_ids.insert(all_ids.end(), singles.begin(), singles.end());
  const Bytes bad = StreamBuilder().vector_schema(kDim + 1).end().take();
  const std::string bad_text = "Dimension mismatch: index expects 16, got 17";

  // The index holds one vector before the writers start: insertions that
  // meet an index without an entry point at the same moment are not what
  // this test is about.
  {
    const std::uint64_t first = 7777777;
    std::vector<float> v(kDim);
    for (std::size_t j = 0; j < kDim; ++j) v[j] = vector_value(first, j);
    ASSERT_EQ(hnsw_insert(h.get(), first, 0, v.data(), kDim), 0);
    all_ids.push_back(first);
  }

  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kStreamThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int s = 0; s < kStreamsPerThread; ++s) {
        const Bytes& stream = streams[static_cast<std::size_t>(t * kStreamsPerThread + s)];
        if (hnsw_insert_arrow_ipc(h.get(), stream.data(), stream.size()) != 2 * kRows) ++failures;
        if (hnsw_arrow_ipc_last_error() != nullptr) ++failures;
        // Odd threads also send a stream of the wrong dimension; standard
        // error is not captured here (not thread-safe), the slot is checked.
        if (t % 2 == 1) {
          if (hnsw_insert_arrow_ipc(h.get(), bad.data(), bad.size()) != -1) ++failures;
          const char* last = hnsw_arrow_ipc_last_error();
          if (last == nullptr || bad_text != last) ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (std::uint64_t id : singles) {
      std::vector<float> v(kDim);
      for (std::size_t j = 0; j < kDim; ++j) v[j] = vector_value(id, j);
      if (hnsw_insert(h.get(), id, 0, v.data(), kDim) != 0) ++failures;
    }
  });
  std::thread searcher([&] {
    std::vector<float> q(kDim, 0.25f);
    FfiSearchResult out[5];
    while (!done.load()) {
      std::size_t n = 0;
      if (hnsw_search(h.get(), q.data(), kDim, 5, out, &n) != 0) ++failures;
      if (hnsw_search_fast(h.get(), q.data(), kDim, 5, out, &n) != 0) ++failures;
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  searcher.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(hnsw_len(h.get()), all_ids.size());
  // Every row is in the graph: a search as wide as the index reaches them
  // all. (Top-1 recall of a graph built by concurrent writers is a matter
  // for the search benchmarks.)
  const std::size_t total = all_ids.size();
  ASSERT_EQ(hnsw_set_ef_search(h.get(), 2 * total), 0);
  std::vector<FfiSearchResult> out(total);
  std::size_t n = 0;
  const std::vector<float> q = rows_of({all_ids[0]}, kDim);
  ASSERT_EQ(hnsw_search(h.get(), q.data(), kDim, total, out.data(), &n), 0);
  std::set<std::uint64_t> found;
  for (std::size_t i = 0; i < n; ++i) found.insert(out[i].id_lo);
  EXPECT_EQ(found, std::set<std::uint64_t>(all_ids.begin(), all_ids.end()));
}

}  // namespace
}  // namespace lumora::test::arrow
