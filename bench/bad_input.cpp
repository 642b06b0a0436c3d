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
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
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

}  // namespace

BENCHMARK_MAIN();
