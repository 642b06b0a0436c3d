// The exported index functions called in-process: status conventions, result
// copying, batch arguments and the profiling records of the batch export.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ffi/internal.h"
#include "hnsw/index.h"
#include "lumora_index.h"
#include "profiling/profiler.h"
#include "support.h"

namespace {

using lumora_test::Index;
using lumora_test::kSearches;
using lumora_test::random_rows;
using lumora_test::sentinel_array;
using lumora_test::untouched;

class Exports : public ::testing::Test {
 protected:
  // The safe mode is read on every batch call: make sure it is off here.
  void SetUp() override { unsetenv("LUMORA_BATCH_SAFE_MODE"); }
};

TEST_F(Exports, NewAcceptsEveryArgumentAndStartsEmpty) {
  const struct {
    size_t dim, m, efc;
  } cases[] = {{0, 0, 0}, {128, 0, 0}, {3, 1, 0}, {7, 48, 400}, {1536, 2, 1}};
  for (const auto& c : cases) {
    Index idx(c.dim, c.m, c.efc);
    ASSERT_NE(idx.h, nullptr);
    EXPECT_EQ(hnsw_dimension(idx), c.dim);
    EXPECT_EQ(hnsw_len(idx), 0u);
    EXPECT_EQ(hnsw_get_ef_search(idx), 50u);
  }
}

// The configuration behind every handle: the two graph parameters from the
// arguments (0 selects the default), everything else fixed.
TEST_F(Exports, NewBuildsTheFixedConfiguration) {
  const struct {
    size_t m, efc, want_m, want_efc;
  } cases[] = {{0, 0, 16, 100}, {48, 400, 48, 400}, {1, 0, 1, 100}, {0, 3, 16, 3}};
  for (const auto& c : cases) {
    Index idx(128, c.m, c.efc);
    const lumora::HnswConfig& cfg = idx.h->index->config;
    EXPECT_EQ(cfg.m, c.want_m);
    EXPECT_EQ(cfg.ef_construction, c.want_efc);
    EXPECT_EQ(cfg.m0, 32u);
    EXPECT_EQ(cfg.ef_search, 50u);
    EXPECT_EQ(cfg.pq_segments, 8u);
    EXPECT_EQ(cfg.pq_bits, 8u);
    EXPECT_EQ(cfg.pq_training_threshold, 50000u);
    EXPECT_TRUE(cfg.normalize);
    EXPECT_FALSE(cfg.enable_pq);
    EXPECT_EQ(cfg.level_factor, 0.36067376f);
    EXPECT_EQ(cfg.precision, 0);
    EXPECT_EQ(cfg.metric, 0);
    EXPECT_EQ(idx.h->index->flat_stride, std::max<std::uint64_t>(2 * c.want_m, 32));
  }
}

TEST_F(Exports, NullHandleIsRefusedEverywhere) {
  hnsw_free(nullptr);
  EXPECT_EQ(hnsw_dimension(nullptr), 0u);
  EXPECT_EQ(hnsw_len(nullptr), 0u);
  EXPECT_EQ(hnsw_get_ef_search(nullptr), 0u);
  EXPECT_EQ(hnsw_set_ef_search(nullptr, 10), -1);
  EXPECT_EQ(hnsw_build_flat_cache(nullptr), -1);
  const float v[4] = {1, 2, 3, 4};
  const uint64_t id = 1;
  EXPECT_EQ(hnsw_insert(nullptr, 1, 0, v, 4), -1);
  EXPECT_EQ(hnsw_insert_flat(nullptr, 1, 0, v, 4), -1);
  EXPECT_EQ(hnsw_insert_batch(nullptr, &id, v, 1, 4), -1);
  EXPECT_EQ(hnsw_insert_batch_flat(nullptr, &id, v, 1, 4), -1);
  auto out = sentinel_array(2);
  size_t count = 77;
  for (const auto& s : kSearches) {
    EXPECT_EQ(s.fn(nullptr, v, 4, 2, out.data(), &count), -1) << s.name;
  }
  EXPECT_EQ(count, 77u);
  EXPECT_TRUE(untouched(out[0]) && untouched(out[1]));
}

TEST_F(Exports, SetEfSearchStoresAnyPositiveValue) {
  Index idx(4);
  EXPECT_EQ(hnsw_set_ef_search(idx, 0), -1);
  EXPECT_EQ(hnsw_get_ef_search(idx), 50u);
  EXPECT_EQ(hnsw_set_ef_search(idx, 1000000), 0);
  EXPECT_EQ(hnsw_get_ef_search(idx), 1000000u);
  EXPECT_EQ(hnsw_set_ef_search(idx, SIZE_MAX), 0);
  EXPECT_EQ(hnsw_get_ef_search(idx), SIZE_MAX);
  EXPECT_EQ(hnsw_set_ef_search(idx, 0), -1);
  EXPECT_EQ(hnsw_get_ef_search(idx), SIZE_MAX);
}

using InsertFn = int (*)(IndexHandle*, uint64_t, uint64_t, const float*, size_t);
const struct {
  const char* name;
  InsertFn fn;
} kInserts[] = {{"hnsw_insert", &hnsw_insert}, {"hnsw_insert_flat", &hnsw_insert_flat}};

TEST_F(Exports, SingleInsertionChecksPointerAndLength) {
  const float v[5] = {0.5f, -1.0f, 2.0f, 0.25f, 3.0f};
  for (const auto& ins : kInserts) {
    SCOPED_TRACE(ins.name);
    Index idx(4);
    EXPECT_EQ(ins.fn(idx, 1, 0, nullptr, 0), -1);
    EXPECT_EQ(ins.fn(idx, 1, 0, nullptr, 4), -1);
    EXPECT_EQ(ins.fn(idx, 1, 0, v, 0), -1);
    EXPECT_EQ(ins.fn(idx, 1, 0, v, 3), -1);
    EXPECT_EQ(ins.fn(idx, 1, 0, v, 5), -1);
    // A length far beyond the buffer: refused without reading it.
    EXPECT_EQ(ins.fn(idx, 1, 0, v, SIZE_MAX), -1);
    EXPECT_EQ(ins.fn(idx, 1, 0, v, SIZE_MAX / 4 + 1), -1);
    EXPECT_EQ(hnsw_len(idx), 0u);
    EXPECT_EQ(ins.fn(idx, 1, 0, v, 4), 0);
    EXPECT_EQ(hnsw_len(idx), 1u);

    Index zero(0);
    EXPECT_EQ(ins.fn(zero, 5, 0, v, 1), -1);
    EXPECT_EQ(ins.fn(zero, 5, 0, v, 0), 0);
    EXPECT_EQ(hnsw_len(zero), 1u);

    Index ones(4);
    EXPECT_EQ(ins.fn(ones, UINT64_MAX, UINT64_MAX, v, 4), 0);
    EXPECT_EQ(hnsw_len(ones), 1u);
  }
}

TEST_F(Exports, DuplicateIdentifiersReplaceOrAreRefused) {
  Index idx(4);
  const float a[4] = {1, 0, 0, 0}, b[4] = {0, 1, 0, 0};
  EXPECT_EQ(hnsw_insert(idx, 9, 1, a, 4), 0);
  EXPECT_EQ(hnsw_insert(idx, 9, 1, b, 4), 0);
  EXPECT_EQ(hnsw_len(idx), 1u);
  EXPECT_EQ(hnsw_insert_flat(idx, 9, 1, a, 4), -1);  // stored through hnsw_insert
  EXPECT_EQ(hnsw_insert_flat(idx, 9, 2, a, 4), 0);   // other high half: new id
  EXPECT_EQ(hnsw_insert_flat(idx, 9, 2, b, 4), -1);
  EXPECT_EQ(hnsw_len(idx), 2u);
}

TEST_F(Exports, SearchArgumentChecks) {
  const float q[5] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  Index empty(4);
  Index filled(4);
  const auto rows = random_rows(3, 4, 1);
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(hnsw_insert(filled, i, 0, &rows[i * 4], 4), 0);

  for (const auto& s : kSearches) {
    SCOPED_TRACE(s.name);
    for (IndexHandle* h : {empty.h, filled.h}) {
      auto out = sentinel_array(4);
      size_t count = 77;
      EXPECT_EQ(s.fn(h, nullptr, 4, 3, out.data(), &count), -1);
      EXPECT_EQ(s.fn(h, q, 4, 3, nullptr, &count), -1);
      EXPECT_EQ(s.fn(h, q, 4, 0, nullptr, &count), -1);
      EXPECT_EQ(s.fn(h, q, 4, 3, out.data(), nullptr), -1);
      EXPECT_EQ(s.fn(h, q, 4, 0, out.data(), nullptr), -1);
      EXPECT_EQ(s.fn(h, q, 3, 3, out.data(), &count), -1);
      EXPECT_EQ(s.fn(h, q, 5, 3, out.data(), &count), -1);
      EXPECT_EQ(s.fn(h, q, 5, 0, out.data(), &count), -1);
      EXPECT_EQ(count, 77u);
      // k = 0 runs the search and writes only the count.
      EXPECT_EQ(s.fn(h, q, 4, 0, out.data(), &count), 0);
      EXPECT_EQ(count, 0u);
      for (const auto& r : out) EXPECT_TRUE(untouched(r));
    }
    // An empty index answers with no result.
    auto out = sentinel_array(4);
    size_t count = 77;
    EXPECT_EQ(s.fn(empty, q, 4, 4, out.data(), &count), 0);
    EXPECT_EQ(count, 0u);
    for (const auto& r : out) EXPECT_TRUE(untouched(r));
  }
  EXPECT_EQ(hnsw_build_flat_cache(empty), 0);
  size_t count = 77;
  auto out = sentinel_array(1);
  EXPECT_EQ(hnsw_search_ultra(empty, q, 4, 1, out.data(), &count), 0);
  EXPECT_EQ(count, 0u);
}

// Answers carry both identifier halves and the distance, nearest first, and
// leave the last four bytes of every record alone.
TEST_F(Exports, ResultsCarryFullIdentifiersAndKeepReservedBytes) {
  constexpr size_t kDim = 16, kN = 40;
  const auto rows = random_rows(kN, kDim, 7);
  Index idx(kDim);
  for (uint64_t i = 0; i < kN; ++i) {
    ASSERT_EQ(hnsw_insert(idx, 1000 + i, 0xAB00000000000000ull | i, &rows[i * kDim], kDim), 0);
  }
  ASSERT_EQ(hnsw_build_flat_cache(idx), 0);
  for (const auto& s : kSearches) {
    SCOPED_TRACE(s.name);
    for (uint64_t target : {0ull, 17ull, 39ull}) {
      auto out = sentinel_array(12);
      size_t count = 0;
      ASSERT_EQ(s.fn(idx, &rows[target * kDim], kDim, 10, out.data(), &count), 0);
      ASSERT_EQ(count, 10u);
      EXPECT_EQ(out[0].id_lo, 1000 + target);
      EXPECT_EQ(out[0].id_hi, 0xAB00000000000000ull | target);
      EXPECT_NEAR(out[0].distance, 0.0f, 1e-5f);
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(out[i].reserved, lumora_test::kSentinel) << "record " << i;
        EXPECT_EQ(out[i].id_hi, 0xAB00000000000000ull | (out[i].id_lo - 1000));
        const double ref = lumora_test::cosine_distance(
            &rows[(out[i].id_lo - 1000) * kDim], &rows[target * kDim], kDim);
        EXPECT_NEAR(out[i].distance, ref, 1e-4);
        if (i > 0) {
          EXPECT_LE(out[i - 1].distance, out[i].distance);
        }
      }
      EXPECT_TRUE(untouched(out[10]) && untouched(out[11]));
    }
  }
}

TEST_F(Exports, UltraBeforeAnyCacheIsTheFastSearch) {
  constexpr size_t kDim = 12, kN = 300;
  const auto rows = random_rows(kN, kDim, 11);
  std::vector<uint64_t> ids(kN);
  for (size_t i = 0; i < kN; ++i) ids[i] = 5 * i + 3;
  Index idx(kDim);
  ASSERT_EQ(hnsw_insert_batch(idx, ids.data(), rows.data(), kN, kDim), static_cast<int>(kN));
  const auto queries = random_rows(20, kDim, 12);
  for (size_t q = 0; q < 20; ++q) {
    auto a = sentinel_array(15), b = sentinel_array(15);
    size_t na = 0, nb = 0;
    ASSERT_EQ(hnsw_search_fast(idx, &queries[q * kDim], kDim, 15, a.data(), &na), 0);
    ASSERT_EQ(hnsw_search_ultra(idx, &queries[q * kDim], kDim, 15, b.data(), &nb), 0);
    ASSERT_EQ(na, 15u);
    ASSERT_EQ(na, nb);
    for (size_t i = 0; i < na; ++i) {
      EXPECT_EQ(a[i].id_lo, b[i].id_lo);
      EXPECT_EQ(a[i].id_hi, 0u);  // 64-bit identifiers come back with a zero high half
      EXPECT_EQ(b[i].id_hi, 0u);
      EXPECT_EQ(a[i].distance, b[i].distance);
    }
  }
}

// The cache is a snapshot: nodes inserted after it have no row until the next
// build, and searching meanwhile is still sound.
TEST_F(Exports, FlatCacheIsASnapshotUntilRebuilt) {
  constexpr size_t kDim = 16, kOld = 150, kNew = 150;
  const auto rows = random_rows(kOld + kNew, kDim, 81);
  Index idx(kDim);
  for (uint64_t i = 0; i < kOld; ++i) ASSERT_EQ(hnsw_insert(idx, i, 0, &rows[i * kDim], kDim), 0);
  ASSERT_EQ(hnsw_build_flat_cache(idx), 0);
  for (uint64_t i = kOld; i < kOld + kNew; ++i) {
    ASSERT_EQ(hnsw_insert(idx, i, 0, &rows[i * kDim], kDim), 0);
  }
  auto self_found = [&] {
    size_t found = 0;
    for (uint64_t i = kOld; i < kOld + kNew; ++i) {
      auto out = sentinel_array(5);
      size_t count = 0;
      EXPECT_EQ(hnsw_search_ultra(idx, &rows[i * kDim], kDim, 5, out.data(), &count), 0);
      EXPECT_EQ(count, 5u);
      for (size_t r = 0; r < count; ++r) {
        EXPECT_LT(out[r].id_lo, kOld + kNew);
        found += out[r].id_lo == i;
      }
    }
    return found;
  };
  self_found();
  ASSERT_EQ(hnsw_build_flat_cache(idx), 0);
  EXPECT_EQ(self_found(), kNew);
}

// A breadth or k far above what the index holds must neither reserve memory
// for it nor write past the answers that exist. The host array here has room
// only for the records that can exist, plus a guard that must stay intact.
TEST_F(Exports, HugeBreadthOrCountReturnsWhatExists) {
  constexpr size_t kDim = 8, kN = 60, kGuard = 8;
  const auto rows = random_rows(kN, kDim, 21);
  Index idx(kDim);
  for (uint64_t i = 0; i < kN; ++i) ASSERT_EQ(hnsw_insert(idx, i, 0, &rows[i * kDim], kDim), 0);
  ASSERT_EQ(hnsw_build_flat_cache(idx), 0);
  const auto q = random_rows(1, kDim, 22);
  const auto truth = lumora_test::brute_force(rows, kDim, q.data(), kN);

  const struct {
    size_t ef, k, expect;
  } cases[] = {{size_t{1} << 40, 10, 10},
               {50, SIZE_MAX / 32, kN},
               {size_t{1} << 40, SIZE_MAX / 32, kN},
               {SIZE_MAX, SIZE_MAX, kN}};
  for (const auto& c : cases) {
    ASSERT_EQ(hnsw_set_ef_search(idx, c.ef), 0);
    for (const auto& s : kSearches) {
      SCOPED_TRACE(std::string(s.name) + " ef=" + std::to_string(c.ef) +
                   " k=" + std::to_string(c.k));
      auto out = sentinel_array(kN + kGuard);
      size_t count = 0;
      ASSERT_EQ(s.fn(idx, q.data(), kDim, c.k, out.data(), &count), 0);
      ASSERT_EQ(count, c.expect);
      // A breadth covering the whole index finds the exact neighbours.
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(out[i].id_lo, truth[i]) << "rank " << i;
      for (size_t i = kN; i < kN + kGuard; ++i) EXPECT_TRUE(untouched(out[i]));
    }
  }
}

TEST_F(Exports, BatchArgumentChecks) {
  using BatchFn = int (*)(IndexHandle*, const uint64_t*, const float*, size_t, size_t);
  const struct {
    const char* name;
    BatchFn fn;
  } batches[] = {{"hnsw_insert_batch", &hnsw_insert_batch},
                 {"hnsw_insert_batch_flat", &hnsw_insert_batch_flat}};
  // Buffers far smaller than the counts claim: any read past them would be
  // caught (or crash), so each case must be refused before reading rows.
  const uint64_t ids[3] = {1, 2, 3};
  const float v[12] = {1, 2, 3, 4, 4, 3, 2, 1, 1, -1, 1, -1};
  const struct {
    const uint64_t* ids;
    const float* vectors;
    size_t count, dim;
  } bad[] = {
      {nullptr, v, 3, 4},
      {ids, nullptr, 3, 4},
      {ids, nullptr, 0, 4},
      {ids, v, 0, 4},
      {ids, v, 3, 8},                             // dim differs from the index's 4
      {ids, v, 3, 2},
      {ids, v, SIZE_MAX / 2 + 1, 2},              // count * dim wraps to 0
      {ids, v, size_t{1} << 62, 4},               // count * dim wraps to 0
      {ids, v, (size_t{1} << 62) + 1, 4},         // wraps to 4: a size check would pass
      {ids, v, size_t{1} << 40, size_t{1} << 20}, // fits 64 bits, not any memory
      {ids, v, size_t{1} << 61, 0},               // identifiers alone cannot exist
  };
  for (const auto& b : batches) {
    SCOPED_TRACE(b.name);
    Index idx(4);
    EXPECT_EQ(b.fn(nullptr, ids, v, 3, 4), -1);
    for (const auto& c : bad) {
      EXPECT_EQ(b.fn(idx, c.ids, c.vectors, c.count, c.dim), -1)
          << "count " << c.count << " dim " << c.dim;
    }
    EXPECT_EQ(hnsw_len(idx), 0u);
    EXPECT_EQ(b.fn(idx, ids, v, 3, 4), 3);
    EXPECT_EQ(hnsw_len(idx), 3u);

    // On an index whose dimension matches the claimed row length, 2^32 rows
    // of 2^32 + 1 floats wrap to 2^32 floats: a size check on the wrapped
    // product would pass and the rows would be read far past the buffer.
    const size_t wide_dim = (size_t{1} << 32) + 1;
    Index wide(wide_dim);
    EXPECT_EQ(b.fn(wide, ids, v, size_t{1} << 32, wide_dim), -1);
    EXPECT_EQ(hnsw_len(wide), 0u);
  }
}

// Every row of a batch is stored and reachable: found again by its own
// vector. 256 rows widen their identifiers on the stack, 257 on the heap.
TEST_F(Exports, BatchesAroundTheStackLimitInsertEveryRow) {
  constexpr size_t kDim = 24;
  using BatchFn = int (*)(IndexHandle*, const uint64_t*, const float*, size_t, size_t);
  for (BatchFn fn : {&hnsw_insert_batch_flat, &hnsw_insert_batch}) {
    for (size_t n : {size_t{1}, size_t{255}, size_t{256}, size_t{257}, size_t{700}}) {
      SCOPED_TRACE("rows " + std::to_string(n));
      const auto rows = random_rows(n, kDim, static_cast<uint32_t>(n));
      std::vector<uint64_t> ids(n);
      for (size_t i = 0; i < n; ++i) ids[i] = 0xF000000000000000ull + 7 * i;
      Index idx(kDim);
      ASSERT_EQ(fn(idx, ids.data(), rows.data(), n, kDim), static_cast<int>(n));
      ASSERT_EQ(hnsw_len(idx), n);
      // A breadth above the node count: a row not found is unreachable.
      ASSERT_EQ(hnsw_set_ef_search(idx, 4 * n), 0);
      size_t found = 0;
      for (size_t i = 0; i < n; ++i) {
        auto out = sentinel_array(5);
        size_t count = 0;
        ASSERT_EQ(hnsw_search(idx, &rows[i * kDim], kDim, 5, out.data(), &count), 0);
        for (size_t r = 0; r < count; ++r) {
          if (out[r].id_lo == ids[i] && out[r].id_hi == 0) {
            ++found;
            break;
          }
        }
      }
      EXPECT_EQ(found, n);
    }
  }
}

TEST_F(Exports, DuplicateIdentifiersInOneBatchCountOnce) {
  constexpr size_t kDim = 8;
  Index idx(kDim);
  const auto seed = random_rows(100, kDim, 31);
  std::vector<uint64_t> ids(100);
  for (size_t i = 0; i < 100; ++i) ids[i] = i;
  ASSERT_EQ(hnsw_insert_batch(idx, ids.data(), seed.data(), 100, kDim), 100);
  const auto more = random_rows(10, kDim, 32);
  std::vector<uint64_t> dup = {500, 501, 502, 500, 503, 504, 505, 506, 507, 3};
  ASSERT_EQ(hnsw_insert_batch(idx, dup.data(), more.data(), 10, kDim), 10);
  EXPECT_EQ(hnsw_len(idx), 108u);
}

// ---- profiling records of hnsw_insert_batch ---------------------------------

struct Delta {
  uint64_t count, items;
  bool operator==(const Delta&) const = default;
};
using Deltas = std::map<std::string, Delta>;

Deltas diff(const lumora::OpMap& before, const lumora::OpMap& after) {
  Deltas d;
  for (const auto& [name, st] : after) {
    auto it = before.find(name);
    const uint64_t c0 = it == before.end() ? 0 : it->second.count;
    const uint64_t i0 = it == before.end() ? 0 : it->second.item_count;
    if (st.count != c0) d[name] = {st.count - c0, st.item_count - i0};
  }
  return d;
}

class BatchProfiling : public Exports {
 protected:
  void SetUp() override {
    Exports::SetUp();
    (void)lumora::is_profiling_enabled();  // the one-time environment read
    lumora::set_profiling_enabled(false);
  }
  void TearDown() override { lumora::set_profiling_enabled(false); }

  // Runs `call` with profiling on and returns what it recorded.
  template <class F>
  Deltas recorded(F call) {
    const auto before = lumora::snapshot_operations(lumora::profiler());
    lumora::set_profiling_enabled(true);
    call();
    lumora::set_profiling_enabled(false);
    last_ = lumora::snapshot_operations(lumora::profiler());
    last_before_ = before;
    return diff(before, last_);
  }
  uint64_t total_ns(const std::string& name) {
    auto it = last_before_.find(name);
    return last_.at(name).total_ns - (it == last_before_.end() ? 0 : it->second.total_ns);
  }

  lumora::OpMap last_, last_before_;
};

const char* const kPhases[] = {"hnsw.phase1.quantize_parallel", "hnsw.phase2.map_insert",
                               "hnsw.phase3.connect_total",     "hnsw.phase3.search_layer",
                               "hnsw.phase3.neighbor_select",   "hnsw.phase3.add_connections"};

TEST_F(BatchProfiling, ParallelBatchRecordsSpansPhasesAndTotal) {
  constexpr size_t kDim = 16;
  Index idx(kDim);
  const auto seed = random_rows(200, kDim, 41);
  std::vector<uint64_t> ids(300);
  for (size_t i = 0; i < 300; ++i) ids[i] = i + 1;
  const auto off_before = lumora::snapshot_operations(lumora::profiler());
  ASSERT_EQ(hnsw_insert_batch(idx, ids.data(), seed.data(), 200, kDim), 200);
  ASSERT_TRUE(diff(off_before, lumora::snapshot_operations(lumora::profiler())).empty())
      << "profiling off records nothing";

  const auto rows = random_rows(100, kDim, 42);
  const Deltas got = recorded([&] {
    EXPECT_EQ(hnsw_insert_batch(idx, ids.data() + 200, rows.data(), 100, kDim), 100);
  });
  Deltas want = {{"ffi.slice_from_raw", {1, 1}},
                 {"ffi.id_conversion", {1, 100}},
                 {"ffi.insert_batch", {1, 100}},
                 {"ffi.hnsw_insert_batch.total", {1, 100}}};
  for (const char* p : kPhases) want[p] = {1, 100};
  EXPECT_EQ(got, want);
  // Sequence as timed: the phases inside the insertion span, the three
  // spans inside the total.
  EXPECT_GE(total_ns("ffi.insert_batch"), total_ns("hnsw.phase1.quantize_parallel") +
                                               total_ns("hnsw.phase2.map_insert") +
                                               total_ns("hnsw.phase3.connect_total"));
  EXPECT_GE(total_ns("ffi.hnsw_insert_batch.total"),
            total_ns("ffi.slice_from_raw") + total_ns("ffi.id_conversion") +
                total_ns("ffi.insert_batch"));
  EXPECT_EQ(hnsw_len(idx), 300u);
}

TEST_F(BatchProfiling, SeededBatchAndRejectionsRecordOnlyTheirSteps) {
  constexpr size_t kDim = 8;
  Index idx(kDim);
  const auto rows = random_rows(10, kDim, 51);
  std::vector<uint64_t> ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

  // Ten rows on an empty index go through single insertion: no phase records.
  EXPECT_EQ(recorded([&] { EXPECT_EQ(hnsw_insert_batch(idx, ids.data(), rows.data(), 10, kDim), 10); }),
            (Deltas{{"ffi.slice_from_raw", {1, 1}},
                    {"ffi.id_conversion", {1, 10}},
                    {"ffi.insert_batch", {1, 10}},
                    {"ffi.hnsw_insert_batch.total", {1, 10}}}));
  // A row length other than the dimension stops after the conversion.
  EXPECT_EQ(recorded([&] { EXPECT_EQ(hnsw_insert_batch(idx, ids.data(), rows.data(), 3, 4), -1); }),
            (Deltas{{"ffi.slice_from_raw", {1, 1}}, {"ffi.id_conversion", {1, 3}}}));
  // Argument errors record nothing; neither does the flat export by itself.
  EXPECT_TRUE(recorded([&] {
                EXPECT_EQ(hnsw_insert_batch(idx, ids.data(), rows.data(), 0, kDim), -1);
                EXPECT_EQ(hnsw_insert_batch(idx, nullptr, rows.data(), 2, kDim), -1);
                EXPECT_EQ(hnsw_insert_batch_flat(idx, ids.data(), rows.data(), 10, kDim), 10);
              }).empty());
}

TEST_F(BatchProfiling, FlatBatchRecordsOnlyTheParallelBuild) {
  constexpr size_t kDim = 8;
  Index idx(kDim);
  const auto rows = random_rows(164, kDim, 61);
  std::vector<uint64_t> ids(164);
  for (size_t i = 0; i < 164; ++i) ids[i] = i;
  ASSERT_EQ(hnsw_insert_batch_flat(idx, ids.data(), rows.data(), 64, kDim), 64);
  Deltas want;
  for (const char* p : kPhases) want[p] = {1, 100};
  EXPECT_EQ(recorded([&] {
              EXPECT_EQ(hnsw_insert_batch_flat(idx, ids.data() + 64, rows.data() + 64 * kDim,
                                               100, kDim),
                        100);
            }),
            want);
}

}  // namespace
