// Batch insertions on several host threads at once, beside single insertions
// and searches on the same index: every row ends up stored, the graph stays
// sound, and the nodes can be found.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "batch_support.h"

namespace lumora::batch_test {
namespace {

constexpr std::uint64_t kDim = 24;

// Rows [row0, row0 + n) of data in batches of the given sizes, identifiers
// first + row offset.
void batches(HnswIndex& index, const std::vector<float>& data, std::size_t row0, std::size_t n,
             u128 first, std::initializer_list<std::size_t> sizes) {
  std::size_t done = 0;
  auto size = sizes.begin();
  while (done < n) {
    const std::size_t b = std::min(*size, n - done);
    if (++size == sizes.end()) size = sizes.begin();
    const std::vector<u128> ids = iota_ids(b, first + done);
    Result<std::uint64_t> r =
        insert_batch(index, ids, b, &data[(row0 + done) * kDim], b * kDim, kDim);
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      EXPECT_EQ(*r, b);
    }
    done += b;
  }
}

// Finds every identifier of [first, first + n) by its own row.
std::size_t found_by_own_row(const HnswIndex& index, const std::vector<float>& data,
                             std::size_t row0, std::size_t n, u128 first) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (const IdCandidate& c : graph_search(index, &data[(row0 + i) * kDim], 10, 64)) {
      if (c.id == first + i) {
        ++found;
        break;
      }
    }
  }
  return found;
}

TEST(BatchConcurrency, BatchesSinglesAndSearchesOnOneIndex) {
  auto index = hnsw_index_new(kDim, config_with(1));
  // Rows: 0-99 seed, then one range per writer.
  constexpr std::size_t kSeed = 100, kPerBatchThread = 600, kPerSingleThread = 150, kShared = 80;
  const std::size_t rows = kSeed + 3 * kPerBatchThread + 2 * kPerSingleThread + kShared;
  const std::vector<float> data = clustered(rows, kDim, 21, 30);
  ASSERT_EQ(batch(*index, data, kSeed), kSeed);

  const std::size_t b0 = kSeed, s0 = kSeed + 3 * kPerBatchThread, sh0 = s0 + 2 * kPerSingleThread;
  std::atomic<bool> writing{true};
  std::atomic<std::size_t> bad_results{0}, searches{0};
  std::vector<std::thread> writers, readers;
  for (std::size_t t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      const std::size_t r0 = b0 + t * kPerBatchThread;
      batches(*index, data, r0, kPerBatchThread, 10000 + (r0 - kSeed), {7, 33, 100, 64, 1});
      // Two of the batch threads also insert one shared range. Its nodes are
      // kept at level 0: a node that replaces the entry point's or an upper
      // hub's map entry hides that node's upper layers from every search,
      // which is not what this test looks at.
      if (t < 2) {
        const std::vector<u128> ids = iota_ids(kShared, 50000);
        const std::vector<std::uint64_t> levels(kShared, 0);
        EXPECT_EQ(parallel_build_with_levels(*index, ids, kShared, &data[sh0 * kDim],
                                             kShared * kDim, kDim, levels),
                  kShared);
      }
    });
  }
  for (std::size_t t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      const std::size_t r0 = s0 + t * kPerSingleThread;
      for (std::size_t i = 0; i < kPerSingleThread; ++i) {
        const float* row = &data[(r0 + i) * kDim];
        const u128 id = 30000 + (r0 - s0) + i;
        if (t == 0) {
          EXPECT_TRUE(insert(*index, id, std::vector<float>(row, row + kDim)).ok());
        } else {
          EXPECT_TRUE(insert_flat(*index, id, row, kDim).ok());
        }
      }
    });
  }
  // Readers: the standard and the fast search, and the layer search alone.
  auto check = [&](const std::vector<std::pair<u128, float>>& r) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (index->node_map.find(r[i].first) == nullptr) bad_results.fetch_add(1);
      if (i > 0 && r[i].second < r[i - 1].second) bad_results.fetch_add(1);
    }
    searches.fetch_add(1);
  };
  for (std::size_t t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::vector<std::pair<u128, float>> got;
      for (std::size_t q = t; writing.load(); q += 7) {
        const float* query = &data[(q % rows) * kDim];
        got.clear();
        if (t == 2) {
          for (const IdCandidate& c : graph_search(*index, query, 10, 40))
            got.emplace_back(c.id, c.distance);
        } else {
          Result<std::vector<SearchResult>> r =
              t == 0 ? search(*index, query, kDim, 10) : search_fast(*index, query, kDim, 10);
          if (!r.ok()) {
            bad_results.fetch_add(1);
            continue;
          }
          for (const SearchResult& x : *r) got.emplace_back(x.id, x.distance);
        }
        check(got);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  writing.store(false);
  for (std::thread& r : readers) r.join();

  EXPECT_EQ(bad_results.load(), 0u);
  EXPECT_GT(searches.load(), 0u);
  const std::size_t distinct = kSeed + 3 * kPerBatchThread + 2 * kPerSingleThread + kShared;
  EXPECT_EQ(node_count(*index), distinct);
  // The shared range went in twice.
  EXPECT_EQ(index->next_dense_number.load(), distinct + kShared);
  expect_sound_graph(*index, true);

  // Every identifier is stored with its own row.
  auto expect_stored = [&](std::size_t row0, std::size_t n, u128 first) {
    for (std::size_t i = 0; i < n; ++i) {
      const HnswNode* node = index->node_map.find(first + i);
      ASSERT_NE(node, nullptr) << "row " << row0 + i;
      EXPECT_EQ(std::memcmp(stored_vector(index->vector_slots, *node).f32, &data[(row0 + i) * kDim],
                            kDim * sizeof(float)),
                0);
    }
  };
  expect_stored(0, kSeed, 0);
  expect_stored(b0, 3 * kPerBatchThread, 10000);
  expect_stored(s0, 2 * kPerSingleThread, 30000);
  expect_stored(sh0, kShared, 50000);

  std::size_t found = found_by_own_row(*index, data, 0, kSeed, 0);
  found += found_by_own_row(*index, data, b0, 3 * kPerBatchThread, 10000);
  found += found_by_own_row(*index, data, s0, 2 * kPerSingleThread, 30000);
  found += found_by_own_row(*index, data, sh0, kShared, 50000);
  // A reverse link that loses a race for its list is dropped, not retried,
  // so under contention some nodes end up with no neighbour linking to them
  // (about 1 in 200 here at full speed, up to 1 in 40 under the sanitizer).
  EXPECT_GE(double(found), 0.95 * double(distinct));
}

TEST(BatchConcurrency, ConcurrentBatchesIntoAnEmptyIndex) {
  // Every thread finds the index small and seeds it while the others do,
  // then builds; the seeding threshold is read anew by every call.
  auto index = hnsw_index_new(kDim, config_with(1));
  constexpr std::size_t kThreads = 4, kPer = 250;
  const std::vector<float> data = clustered(kThreads * kPer, kDim, 22, 30);
  std::vector<std::thread> ts;
  for (std::size_t t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      batches(*index, data, t * kPer, kPer, t * kPer, {kPer / 2, kPer / 2});
    });
  }
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(node_count(*index), kThreads * kPer);
  EXPECT_EQ(index->next_dense_number.load(), kThreads * kPer);
  // Overlapping first insertions into an empty index may leave a node or
  // two without links; the tables stay consistent.
  expect_sound_graph(*index, false);
  for (std::size_t i = 0; i < kThreads * kPer; ++i) {
    const HnswNode* n = index->node_map.find(i);
    ASSERT_NE(n, nullptr) << i;
    EXPECT_EQ(std::memcmp(stored_vector(index->vector_slots, *n).f32, &data[i * kDim],
                          kDim * sizeof(float)),
              0);
  }
  // Besides the few nodes that lose every reverse link, each overlapping
  // first insertion (up to one per thread) may be an unlinked island.
  EXPECT_GE(double(found_by_own_row(*index, data, 0, kThreads * kPer, 0)),
            0.95 * double(kThreads * kPer));
}

}  // namespace
}  // namespace lumora::batch_test
