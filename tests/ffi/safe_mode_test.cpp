// The batch safe mode. The switch is read from the environment on every call
// and the warning is printed once per process, so ctest runs each case in a
// fresh process with its own LUMORA_BATCH_SAFE_MODE (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lumora_index.h"
#include "profiling/profiler.h"
#include "support.h"

namespace {

using lumora_test::Index;
using lumora_test::random_rows;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The warning as the host sees it, assembled line by line.
std::string expected_warning() {
  const std::string lines[] = {
      "",
      "╔" + repeat("═", 62) + "╗",
      "║  WARNING: LUMORA_BATCH_SAFE_MODE=1 is active" + std::string(17, ' ') + "║",
      "║  Batch inserts are running 10-100× SLOWER than normal." + std::string(7, ' ') + "║",
      "║  Unset this variable for production/benchmarking." + std::string(12, ' ') + "║",
      "╚" + repeat("═", 62) + "╝",
      "",
  };
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

TEST(SafeModeWarning, IsTheBoxed596ByteText) { EXPECT_EQ(expected_warning().size(), 596u); }

std::map<std::string, std::pair<uint64_t, uint64_t>> records_since(const lumora::OpMap& before) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> d;
  for (const auto& [name, st] : lumora::snapshot_operations(lumora::profiler())) {
    auto it = before.find(name);
    const uint64_t c0 = it == before.end() ? 0 : it->second.count;
    const uint64_t i0 = it == before.end() ? 0 : it->second.item_count;
    if (st.count != c0) d[name] = {st.count - c0, st.item_count - i0};
  }
  return d;
}

// Runs under LUMORA_BATCH_SAFE_MODE set to one value per process;
// LUMORA_TEST_EXPECT_SAFE_MODE says whether that value switches it on.
TEST(SafeMode, FollowsTheSwitchValue) {
  const char* expect = std::getenv("LUMORA_TEST_EXPECT_SAFE_MODE");
  ASSERT_NE(expect, nullptr) << "run through ctest";
  const bool on = std::string(expect) == "on";
  (void)lumora::is_profiling_enabled();
  lumora::set_profiling_enabled(true);

  Index idx(8);
  const auto rows = random_rows(6, 8, 3);
  const uint64_t ids[5] = {1, 100, 2, 3, 4};

  // Three rows of dim 4 on an index of dim 8.
  auto before = lumora::snapshot_operations(lumora::profiler());
  testing::internal::CaptureStderr();
  const int r1 = hnsw_insert_batch(idx, ids, rows.data(), 3, 4);
  const std::string err1 = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r1, on ? 0 : -1);
  EXPECT_EQ(err1, on ? expected_warning() : std::string());
  using R = std::map<std::string, std::pair<uint64_t, uint64_t>>;
  const R only_slice = {{"ffi.slice_from_raw", {1, 1}}};
  const R slice_and_ids = {{"ffi.slice_from_raw", {1, 1}}, {"ffi.id_conversion", {1, 3}}};
  EXPECT_EQ(records_since(before), on ? only_slice : slice_and_ids);

  testing::internal::CaptureStderr();
  const int r2 = hnsw_insert_batch_flat(idx, ids, rows.data(), 3, 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // at most once per process
  EXPECT_EQ(r2, on ? 0 : -1);
  EXPECT_EQ(hnsw_len(idx), 0u);

  // Sizes that cannot exist are refused in both modes, before reading.
  EXPECT_EQ(hnsw_insert_batch(idx, ids, rows.data(), (size_t{1} << 62) + 1, 8), -1);
  EXPECT_EQ(hnsw_insert_batch_flat(idx, ids, rows.data(), (size_t{1} << 62) + 1, 8), -1);
  EXPECT_EQ(hnsw_insert_batch(idx, ids, rows.data(), 0, 8), -1);

  // Rows go in under their 64-bit identifiers and are found again.
  before = lumora::snapshot_operations(lumora::profiler());
  EXPECT_EQ(hnsw_insert_batch(idx, ids, rows.data(), 3, 8), 3);
  if (on) {
    EXPECT_EQ(records_since(before), only_slice);
  }
  EXPECT_EQ(hnsw_insert_batch_flat(idx, ids + 3, rows.data() + 3 * 8, 2, 8), 2);
  lumora::set_profiling_enabled(false);
  EXPECT_EQ(hnsw_len(idx), 5u);
  for (size_t i = 0; i < 5; ++i) {
    FfiSearchResult out[1];
    size_t n = 0;
    ASSERT_EQ(hnsw_search(idx, &rows[i * 8], 8, 1, out, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(out[0].id_lo, ids[i]);
    EXPECT_EQ(out[0].id_hi, 0u);
  }

  // A row whose identifier is already stored replaces it and still counts.
  Index dup(8);
  ASSERT_EQ(hnsw_insert(dup, 100, 0, &rows[5 * 8], 8), 0);
  EXPECT_EQ(hnsw_insert_batch(dup, ids, rows.data(), 3, 8), 3);
  EXPECT_EQ(hnsw_insert_batch_flat(dup, ids, rows.data(), 2, 8), 2);
  EXPECT_EQ(hnsw_len(dup), 3u);

  // A row holding a NaN or an infinity: skipped like a row of the wrong
  // length in safe mode, the whole call refused otherwise.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()}) {
    Index nf(8);
    auto bad_rows = random_rows(3, 8, 4);
    bad_rows[8 + 2] = bad;
    EXPECT_EQ(hnsw_insert_batch(nf, ids, bad_rows.data(), 3, 8), on ? 2 : -1);
    EXPECT_EQ(hnsw_insert_batch_flat(nf, ids, bad_rows.data(), 3, 8), on ? 2 : -1);
    EXPECT_EQ(hnsw_len(nf), on ? 2u : 0u);
  }
}

// Starts with the variable unset; the host changes it between calls.
TEST(SafeMode, FollowsTheEnvironmentBetweenCalls) {
  ASSERT_EQ(std::getenv("LUMORA_BATCH_SAFE_MODE"), nullptr) << "run through ctest";
  Index idx(8);
  const auto rows = random_rows(3, 8, 5);
  const uint64_t ids[3] = {7, 8, 9};
  const struct {
    const char* value;  // nullptr: unset
    int result;
    bool warns;
  } steps[] = {{nullptr, -1, false}, {"1", 0, true},    {nullptr, -1, false},
               {"tRuE", 0, false},   {"yes", -1, false}, {"true", 0, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.value ? s.value : "(unset)");
    if (s.value) {
      setenv("LUMORA_BATCH_SAFE_MODE", s.value, 1);
    } else {
      unsetenv("LUMORA_BATCH_SAFE_MODE");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(hnsw_insert_batch(idx, ids, rows.data(), 3, 4), s.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), s.warns ? expected_warning() : "");
    EXPECT_EQ(hnsw_insert_batch_flat(idx, ids, rows.data(), 3, 4), s.result);
  }
  EXPECT_EQ(hnsw_len(idx), 0u);
}

// Many host threads reach the safe mode for the first time together: the
// warning appears once and every row of every thread is inserted.
TEST(SafeModeConcurrency, FirstCallsTogetherPrintOneWarning) {
  ASSERT_NE(std::getenv("LUMORA_BATCH_SAFE_MODE"), nullptr) << "run through ctest";
  constexpr size_t kThreads = 8, kRows = 20, kDim = 8;
  Index idx(kDim);
  const auto rows = random_rows(kThreads * kRows, kDim, 9);
  std::vector<uint64_t> ids(kThreads * kRows);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::atomic<size_t> ready{0};
  std::vector<int> results(kThreads, -2);
  testing::internal::CaptureStderr();
  {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        auto fn = t % 2 ? &hnsw_insert_batch : &hnsw_insert_batch_flat;
        results[t] = fn(idx, &ids[t * kRows], &rows[t * kRows * kDim], kRows, kDim);
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected_warning());
  for (int r : results) EXPECT_EQ(r, static_cast<int>(kRows));
  EXPECT_EQ(hnsw_len(idx), kThreads * kRows);
}

}  // namespace
