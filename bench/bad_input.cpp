// What the refusal of non-finite rows costs a batch insertion.
//
//   bench_bad_input [--benchmark_filter=...]
//
// BM_NonFiniteCheck/<dim>: the one pass over the floats of a batch of 1000
// rows that insert_batch makes before it stores anything (all finite, so the
// whole batch is read).
//
// BM_InsertBatch/<dim>: insert_batch of the same 1000 rows into a fresh
// index (cosine, M 16, ef_construction 100), the check included.
//
// Read the two side by side from one run: the check's share of the batch is
// the ratio of their times.
//
// BM_InsertDuringCacheBuilds/<builders>: two threads insert 2000 vectors of
// 32 floats each into an index of 20000 while `builders` threads rebuild the
// flat cache in a loop; compare the rates of 0 and 2 builders.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "hnsw/api.h"
#include "hnsw/index.h"
#include "vector_quantized/quantized.h"

namespace {

using namespace lumora;

constexpr std::size_t kRows = 1000;

std::vector<float> rows_of(std::size_t dim) {
  std::mt19937_64 rng(7);
  std::normal_distribution<float> g(0.f, 1.f);
  std::vector<float> v(kRows * dim);
  for (float& x : v) x = g(rng);
  return v;
}

void BM_NonFiniteCheck(benchmark::State& state) {
  const std::size_t dim = static_cast<std::size_t>(state.range(0));
  const std::vector<float> rows = rows_of(dim);
  for (auto _ : state) {
    benchmark::DoNotOptimize(first_non_finite(rows.data(), rows.size()));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_NonFiniteCheck)->Arg(128)->Arg(784)->ArgName("dim");

void BM_InsertBatch(benchmark::State& state) {
  const std::size_t dim = static_cast<std::size_t>(state.range(0));
  const std::vector<float> rows = rows_of(dim);
  std::vector<u128> ids(kRows);
  for (std::size_t i = 0; i < kRows; ++i) ids[i] = i;
  for (auto _ : state) {
    state.PauseTiming();
    auto index = hnsw_index_new(dim, HnswConfig{});
    state.ResumeTiming();
    benchmark::DoNotOptimize(insert_batch(*index, ids, kRows, rows.data(), rows.size(), dim));
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_InsertBatch)->Arg(128)->Arg(784)->ArgName("dim")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InsertDuringCacheBuilds(benchmark::State& state) {
  const std::size_t dim = 32;
  const std::size_t seeded = 20000;
  const std::size_t per_thread = 1000;
  const int builders = static_cast<int>(state.range(0));
  std::mt19937_64 rng(3);
  std::normal_distribution<float> g(0.f, 1.f);
  std::vector<float> rows((seeded + 2 * per_thread) * dim);
  for (float& x : rows) x = g(rng);
  std::vector<u128> ids(seeded);
  for (std::size_t i = 0; i < seeded; ++i) ids[i] = i;
  for (auto _ : state) {
    state.PauseTiming();
    auto index = hnsw_index_new(dim, HnswConfig{});
    (void)insert_batch(*index, ids, seeded, rows.data(), seeded * dim, dim);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loop;
    for (int b = 0; b < builders; ++b) {
      loop.emplace_back([&] {
        while (!stop.load()) build_flat_cache(*index);
      });
    }
    state.ResumeTiming();
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        for (std::size_t i = 0; i < per_thread; ++i) {
          const std::size_t row = seeded + w * per_thread + i;
          (void)insert(*index, row, std::vector<float>(rows.begin() + row * dim,
                                                       rows.begin() + (row + 1) * dim));
        }
      });
    }
    for (auto& t : writers) t.join();
    state.PauseTiming();
    stop.store(true);
    for (auto& t : loop) t.join();
    index.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * per_thread));
}
BENCHMARK(BM_InsertDuringCacheBuilds)->Arg(0)->Arg(2)->ArgName("builders")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
