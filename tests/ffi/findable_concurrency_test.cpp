// Concurrent single insertions through the C interface: every row an
// insertion reported as stored can be found, a search never starts from a
// node whose lists are not written yet, and the duplicate check of
// hnsw_insert_flat holds when two threads store one identifier at once.
// Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "lumora_index.h"
#include "support.h"

namespace {

using lumora_test::Index;
using lumora_test::kSearches;
using lumora_test::random_rows;

using InsertFn = int (*)(IndexHandle*, uint64_t, uint64_t, const float*, size_t);

struct NamedInsert {
  const char* name;
  InsertFn fn;
};
const NamedInsert kInserts[] = {{"hnsw_insert", &hnsw_insert},
                                {"hnsw_insert_flat", &hnsw_insert_flat}};

// Starts every thread's body at once and joins them.
void run_together(size_t threads, const std::function<void(size_t)>& body) {
  std::atomic<size_t> ready{0};
  std::vector<std::thread> ts;
  for (size_t t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      body(t);
    });
  }
  for (auto& t : ts) t.join();
}

// The identifiers a search of every stored row finds, with k = all rows and
// a breadth above them: whatever is reachable from the entry point at all.
std::set<uint64_t> reachable(const Index& idx, const std::vector<float>& rows, size_t dim,
                             size_t n) {
  std::set<uint64_t> found;
  hnsw_set_ef_search(idx, 2 * n + 16);
  std::vector<FfiSearchResult> out(n);
  size_t cnt = 0;
  // One search from the first row's vector reaches every connected node.
  EXPECT_EQ(hnsw_search(idx, rows.data(), dim, n, out.data(), &cnt), 0);
  for (size_t i = 0; i < cnt; ++i) found.insert(out[i].id_lo);
  return found;
}

// Threads inserting into a new index at once: each insertion that read an
// empty entry point must still be linked, whichever thread became the entry.
TEST(FindableConcurrency, RacingInsertionsIntoAnEmptyIndexAreAllLinked) {
  constexpr size_t kThreads = 8, kEach = 4, kDim = 8, kN = kThreads * kEach;
  for (const NamedInsert& ins : kInserts) {
    for (uint32_t round = 0; round < 40; ++round) {
      const auto rows = random_rows(kN, kDim, 1000 + round);
      Index idx(kDim);
      run_together(kThreads, [&](size_t t) {
        for (size_t j = 0; j < kEach; ++j) {
          const size_t i = t * kEach + j;
          ASSERT_EQ(ins.fn(idx, i + 1, 0, &rows[i * kDim], kDim), 0);
        }
      });
      ASSERT_EQ(hnsw_len(idx), kN);
      const std::set<uint64_t> found = reachable(idx, rows, kDim, kN);
      ASSERT_EQ(found.size(), kN) << ins.name << " round " << round;
    }
  }
}

// Many threads inserting into a small index: no row may end without a way in
// (reverse links refused under contention, or replaced away later).
TEST(FindableConcurrency, ConcurrentInsertionsLeaveNoRowUnreachable) {
  constexpr size_t kThreads = 8, kFirst = 200, kN = 10000, kDim = 32;
  const auto rows = random_rows(kN, kDim, 4242);
  for (const NamedInsert& ins : kInserts) {
    Index idx(kDim);
    for (size_t i = 0; i < kFirst; ++i) ASSERT_EQ(ins.fn(idx, i, 0, &rows[i * kDim], kDim), 0);
    std::atomic<size_t> next{kFirst};
    run_together(kThreads, [&](size_t) {
      for (size_t i; (i = next.fetch_add(1)) < kN;) {
        ASSERT_EQ(ins.fn(idx, i, 0, &rows[i * kDim], kDim), 0);
      }
    });
    ASSERT_EQ(hnsw_len(idx), kN);
    EXPECT_EQ(reachable(idx, rows, kDim, kN).size(), kN) << ins.name;
  }
}

// A search running beside a single inserter gets k results once the index
// holds more than k rows: the entry point is raised only after its node is
// linked, so no search starts from a node without lists.
TEST(FindableConcurrency, SearchesBesideAnInserterNeverComeBackShort) {
  constexpr size_t kN = 700, kDim = 16, kK = 10, kReady = 20;
  const auto rows = random_rows(kN, kDim, 99);
  for (const auto& s : kSearches) {
    Index idx(kDim);
    std::atomic<size_t> stored{0};
    std::atomic<bool> done{false};
    std::atomic<size_t> searches{0}, short_answers{0};
    std::thread writer([&] {
      for (size_t i = 0; i < kN; ++i) {
        ASSERT_EQ(hnsw_insert(idx, i, 0, &rows[i * kDim], kDim), 0);
        stored.store(i + 1);
      }
      done.store(true);
    });
    std::thread reader([&] {
      std::vector<FfiSearchResult> out(kK);
      for (size_t q = 0; !done.load(); ++q) {
        if (stored.load() < kReady) continue;
        size_t cnt = 0;
        ASSERT_EQ(s.fn(idx, &rows[(q % kN) * kDim], kDim, kK, out.data(), &cnt), 0);
        searches.fetch_add(1);
        if (cnt < kK) short_answers.fetch_add(1);
      }
    });
    writer.join();
    reader.join();
    EXPECT_GT(searches.load(), 0u) << s.name;
    EXPECT_EQ(short_answers.load(), 0u) << s.name << " of " << searches.load();
  }
}

// Two threads storing one new identifier through hnsw_insert_flat: exactly
// one succeeds and the other gets -1, as for an identifier already stored.
TEST(FindableConcurrency, DuplicateCheckHoldsForTwoThreadsAtOnce) {
  constexpr size_t kDim = 8;
  const auto rows = random_rows(2, kDim, 5);
  for (uint32_t round = 0; round < 300; ++round) {
    Index idx(kDim);
    int status[2] = {1, 1};
    run_together(2, [&](size_t t) {
      status[t] = hnsw_insert_flat(idx, 7, 0, &rows[t * kDim], kDim);
    });
    ASSERT_EQ(status[0] + status[1], -1) << "round " << round << ": " << status[0] << ", "
                                         << status[1];
    ASSERT_EQ(hnsw_len(idx), 1u);
  }
}

}  // namespace
