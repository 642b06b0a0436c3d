// Scaling of the parallel batch build with the size of the worker pool.
//
//   bench_batch [--n N] [--dim D] [--threads 1,4,15] [--reps R] [--phases]
//
// Builds one index per thread count from the same clustered rows with one
// insert_batch call (M 16, ef_construction 100, cosine), the pool limited
// with tbb::global_control, and prints rows per second, the speed-up over the
// first thread count and the recall@10 of a graph search against brute force.
// --phases also prints the time of each phase of the build, from the
// profiler's records. The best of R repetitions is reported.
#include "hnsw/batch.h"

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "hnsw/api.h"
#include "hnsw/index.h"
#include "profiling/profiler.h"

namespace {

using namespace lumora;
using Clock = std::chrono::steady_clock;

// Draws the centres first and then the rows in order from one generator, so a given seed and dim
// yield the same leading rows whatever n is. Reordering the draws would change the whole data set.
std::vector<float> clustered(std::size_t n, std::size_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.f, 1.f);
  const std::size_t clusters = 100;
  std::vector<float> centres(clusters * dim);
  for (auto& c : centres) c = g(rng);
  std::vector<float> out(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = rng() % clusters;
    for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + 0.35f * g(rng);
  }
  return out;
}

// Cosine distance, 0 for the same direction and 2 for opposite ones. Sums in double, so rounding
// hardly disturbs the exact ranking. Both rows must be non-zero: a zero row makes this 0/0, a NaN
// that cannot be sorted.
double cosine(const float* a, const float* b, std::size_t dim) {
  double d = 0, na = 0, nb = 0;
  for (std::size_t j = 0; j < dim; ++j) {
    d += double(a[j]) * b[j];
    na += double(a[j]) * a[j];
    nb += double(b[j]) * b[j];
  }
  return 1.0 - d / std::sqrt(na * nb);
}

// Descends from the entry point to layer 0, as a k-nearest query on the graph. Returns an empty
// list when the index has no entry point or its node is not in the map, which then counts as no
// hits.
std::vector<IdCandidate> graph_search(const HnswIndex& index, const float* q, std::size_t k,
                                      std::size_t ef) {
  const EntryPointSnapshot s = read_entry_point_snapshot(index);
  const HnswNode* e = s.entry_point ? index.node_map.find(*s.entry_point) : nullptr;
  if (e == nullptr) return {};
  const QuantizedVector qv =
      convert_vector(index, std::vector<float>(q, q + index.dimension), true);
  const VectorRef qr = make_vector_ref(qv);
  std::vector<IdCandidate> entries{
      IdCandidate(e->id, metric_distance(index, qr, stored_vector(index.vector_slots, *e)), e)};
  // Each upper layer is searched with a width of 1, and its result is the starting point of the
  // layer below. The loop stops before layer 0, which needs the wide search.
  for (std::uint64_t l = s.max_level; l > 0; --l)
    entries = search_layer(index, index.vector_slots, qr, entries, 1, l);
  // The width is never below k, otherwise the list could not hold k results.
  auto r = search_layer(index, index.vector_slots, qr, entries, std::max(ef, k), 0);
  if (r.size() > k) r.resize(k);
  return r;
}

// The order is that of the phase columns in the table header, and the count must match the size of
// phase_ms and the bound of the loop that fills it.
constexpr const char* kPhases[] = {"hnsw.phase1.quantize_parallel", "hnsw.phase2.map_insert",
                                   "hnsw.phase3.connect_total",     "hnsw.phase3.search_layer",
                                   "hnsw.phase3.neighbor_select",   "hnsw.phase3.add_connections"};

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 20000, dim = 128, queries = 200;
  int reps = 1;
  bool phases = false;
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> threads = {1, 4, hw};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A missing value reads as an empty string, which the number parsers turn into 0.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--n")
      n = std::strtoull(next(), nullptr, 10);
    else if (a == "--dim")
      dim = std::strtoull(next(), nullptr, 10);
    else if (a == "--threads")
      threads = bench_data::parse_counts(next());
    else if (a == "--reps")
      reps = std::max(1, std::atoi(next()));
    else if (a == "--phases")
      phases = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (phases) {
    (void)is_profiling_enabled();
    set_profiling_enabled(true);
  }

  // The last `queries` rows are never inserted. Drawing them in the same call gives them the same
  // centres as the stored rows.
  const std::vector<float> data = clustered(n + queries, dim, 42);
  std::vector<u128> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = i;

  // Exact neighbours of the queries.
  std::vector<std::vector<std::size_t>> truth(queries);
  for (std::size_t q = 0; q < queries; ++q) {
    std::vector<std::pair<double, std::size_t>> all(n);
    for (std::size_t i = 0; i < n; ++i)
      all[i] = {cosine(&data[(n + q) * dim], &data[i * dim], dim), i};
    // Needs n of at least 10. Equal distances are ordered by row number, the second member of the
    // pair.
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    for (std::size_t j = 0; j < 10; ++j) truth[q].push_back(all[j].second);
  }

  std::printf(
      "# parallel batch build: %zu x %zu clustered, M 16, ef_construction 100, cosine; "
      "hardware threads %u\n\n",
      n, dim, hw);
  std::printf(
      "| threads | rows/s | speed-up | efficiency | recall@10 (ef 100) |%s\n",
      phases ? " phase 1 ms | phase 2 ms | phase 3 ms | search ms | select ms | link ms |" : "");
  std::printf("|---|---|---|---|---|%s\n", phases ? "---|---|---|---|---|---|" : "");
  double base = 0;
  for (const unsigned t : threads) {
    double best = 0, recall = 0;
    std::vector<double> phase_ms(6, 0);
    for (int rep = 0; rep < reps; ++rep) {
      HnswConfig cfg;
      auto index = hnsw_index_new(dim, cfg);
      OpMap before;
      // The recorded totals carry over from earlier builds, so each build is measured as the
      // difference between two snapshots.
      if (phases) before = snapshot_operations(profiler());
      double secs;
      {
        // The limit lasts until the end of this block, so it covers the build but not the recall
        // searches.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, t);
        const auto t0 = Clock::now();
        Result<std::uint64_t> r = insert_batch(*index, ids, n, data.data(), n * dim, dim);
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!r.ok() || *r != n) {
          std::fprintf(stderr, "insert_batch failed\n");
          return 1;
        }
      }
      const double rate = double(n) / secs;
      // A slower repetition is dropped here, before its phases and recall are computed, so all
      // printed figures belong to the fastest one.
      if (rate <= best) continue;
      best = rate;
      if (phases) {
        const OpMap after = snapshot_operations(profiler());
        for (std::size_t p = 0; p < 6; ++p) {
          const auto a = after.find(kPhases[p]);
          const auto b = before.find(kPhases[p]);
          const std::uint64_t ns = (a == after.end() ? 0 : a->second.total_ns) -
                                   (b == before.end() ? 0 : b->second.total_ns);
          phase_ms[p] = double(ns) / 1e6;
        }
      }
      std::size_t hits = 0;
      for (std::size_t q = 0; q < queries; ++q)
        for (const IdCandidate& c : graph_search(*index, &data[(n + q) * dim], 10, 100))
          hits += std::count(truth[q].begin(), truth[q].end(), std::size_t(c.id));
      recall = double(hits) / double(queries * 10);
    }
    // With 4 threads first at 8000 rows/s, base is 2000. A later row of 16 threads at 24000 rows/s
    // then shows a speed-up of 24000 / 8000 = 3 and an efficiency of 24000 / 32000 = 0.75.
    if (base == 0) base = best / t;  // per-thread rate of the first row
    const double speedup = best / (base * threads.front());
    std::printf("| %u | %.0f | %.2f | %.2f | %.4f |", t, best, speedup, best / (base * t), recall);
    if (phases)
      for (double ms : phase_ms) std::printf(" %.1f |", ms);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
