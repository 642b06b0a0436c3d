// Host threads inserting through every insertion export while others search
// through all three search exports, rebuild the flat cache and change the
// search breadth. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "lumora_index.h"
#include "support.h"
#include "test_env.h"

namespace {

using lumora_test::Index;
using lumora_test::kSearches;
using lumora_test::random_rows;
using lumora_test::sentinel_array;

constexpr size_t kDim = 32;

struct Row {
  uint64_t lo, hi;
  const float* v;
};

TEST(Concurrency, InsertersAndSearchersShareOneIndex) {
  lumora::test::unset_env("LUMORA_BATCH_SAFE_MODE");
  constexpr size_t kSeed = 200, kPerWriter = 320;
  constexpr size_t kWriters = 4;
  const size_t total = kSeed + kWriters * kPerWriter;
  const auto data = random_rows(total, kDim, 77);

  // Identifier of row i: the batch paths take 64-bit identifiers, the single
  // paths get a non-zero high half.
  std::vector<Row> rows(total);
  for (size_t i = 0; i < total; ++i) {
    const size_t writer = i < kSeed ? 99 : (i - kSeed) / kPerWriter;
    const uint64_t hi = (writer == 0 || writer == 1) ? 0x5500000000000000ull + writer : 0;
    rows[i] = {1 + i, hi, &data[i * kDim]};
  }
  auto batch_ids = [&](size_t from, size_t n) {
    std::vector<uint64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = rows[from + i].lo;
    return ids;
  };

  Index idx(kDim);
  {
    auto ids = batch_ids(0, kSeed);
    ASSERT_EQ(hnsw_insert_batch(idx, ids.data(), data.data(), kSeed, kDim),
              static_cast<int>(kSeed));
  }

  std::atomic<size_t> writers_left{kWriters};
  std::atomic<bool> failed{false};
  auto check = [&](bool ok) {
    if (!ok) failed.store(true);
  };
  const size_t base[kWriters] = {kSeed, kSeed + kPerWriter, kSeed + 2 * kPerWriter,
                                 kSeed + 3 * kPerWriter};

  std::vector<std::function<void()>> work;
  work.emplace_back([&] {  // single insertion
    for (size_t i = base[0]; i < base[0] + kPerWriter; ++i)
      check(hnsw_insert(idx, rows[i].lo, rows[i].hi, rows[i].v, kDim) == 0);
    writers_left.fetch_sub(1);
  });
  work.emplace_back([&] {  // duplicate-checked insertion
    for (size_t i = base[1]; i < base[1] + kPerWriter; ++i)
      check(hnsw_insert_flat(idx, rows[i].lo, rows[i].hi, rows[i].v, kDim) == 0);
    writers_left.fetch_sub(1);
  });
  work.emplace_back([&] {  // parallel batches of 40
    for (size_t i = base[2]; i < base[2] + kPerWriter; i += 40) {
      auto ids = batch_ids(i, 40);
      check(hnsw_insert_batch(idx, ids.data(), rows[i].v, 40, kDim) == 40);
    }
    writers_left.fetch_sub(1);
  });
  work.emplace_back([&] {  // small batches through the stack-widened path
    for (size_t i = base[3]; i < base[3] + kPerWriter; i += 16) {
      auto ids = batch_ids(i, 16);
      check(hnsw_insert_batch_flat(idx, ids.data(), rows[i].v, 16, kDim) == 16);
    }
    writers_left.fetch_sub(1);
  });
  for (size_t r = 0; r < 3; ++r) {
    work.emplace_back([&, r] {
      const auto queries = random_rows(64, kDim, static_cast<uint32_t>(100 + r));
      size_t last_len = 0;
      size_t round = 0;
      while (writers_left.load() > 0 || round < 3) {
        for (size_t q = 0; q < 64; ++q) {
          const auto& s = kSearches[(q + r) % 3];
          auto out = sentinel_array(10);
          size_t count = 0;
          check(s.fn(idx, &queries[q * kDim], kDim, 10, out.data(), &count) == 0);
          check(count <= 10);
          for (size_t i = 0; i < count; ++i) {
            // Every answer is a stored identifier, nearest first.
            const uint64_t row = out[i].id_lo - 1;
            check(row < total && rows[row].hi == out[i].id_hi);
            check(out[i].reserved == lumora_test::kSentinel);
            if (i > 0) check(out[i - 1].distance <= out[i].distance);
          }
        }
        const size_t len = hnsw_len(idx);
        check(len >= last_len && len <= total);
        last_len = len;
        if (r == 0) check(hnsw_build_flat_cache(idx) == 0);
        if (r == 1) check(hnsw_set_ef_search(idx, round % 2 ? 80 : 40) == 0);
        ++round;
      }
    });
  }
  {
    std::vector<std::thread> threads;
    for (auto& w : work) threads.emplace_back(w);
    for (auto& t : threads) t.join();
  }
  EXPECT_FALSE(failed.load());

  // Afterwards every identifier is counted once and found by its own vector.
  // A row missed at breadth 200 is searched again with a breadth above the
  // node count, so a miss there means the row is unreachable.
  EXPECT_EQ(hnsw_len(idx), total);
  auto finds = [&](const Row& row) {
    auto out = sentinel_array(10);
    size_t count = 0;
    EXPECT_EQ(hnsw_search(idx, row.v, kDim, 10, out.data(), &count), 0);
    bool found = false;
    for (size_t i = 0; i < count; ++i) found |= out[i].id_lo == row.lo && out[i].id_hi == row.hi;
    return found;
  };
  std::vector<const Row*> missed;
  ASSERT_EQ(hnsw_set_ef_search(idx, 200), 0);
  for (const Row& row : rows) {
    if (!finds(row)) missed.push_back(&row);
  }
  ASSERT_EQ(hnsw_set_ef_search(idx, 2 * total), 0);
  size_t missing = 0;
  for (const Row* row : missed) {
    if (!finds(*row)) {
      ++missing;
      std::printf("unreachable: row %zu\n", static_cast<size_t>(row->lo - 1));
    }
  }
  EXPECT_EQ(missing, 0u);
}

}  // namespace
