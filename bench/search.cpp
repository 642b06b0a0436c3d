// Search throughput of the three search paths next to hnswlib, at equal
// recall@10, through the C interface the way the benchmark host drives it.
//
//   bench_search [Google Benchmark flags]
//
// Both libraries index the same rows with M 16 and ef_construction 100, one
// insertion at a time, under cosine (hnswlib: inner product on unit
// vectors): the benchmark host's synthetic set (128 dimensions) and
// Fashion-MNIST (784 dimensions).
//
// Three measurements:
//  - Google Benchmark runs BM_Search/<set>/<path>/<ef>: every query once per
//    iteration; items_per_second is the QPS of one thread, the `recall`
//    counter the recall@10 at that ef.
//  - Then, per data set, the comparison tables: recall and QPS of every path
//    at every ef from interleaved passes (see interleaved_points), and each
//    path's QPS at hnswlib's recall relative to hnswlib's.
//  - Then the same passes on an index holding hnswlib's own graph (see
//    build_copy): the answers equal hnswlib's, so the ratios at equal ef
//    compare the searches alone, apart from the graphs the two insertions
//    build.
//
// Environment: LUMORA_BENCH_N (synthetic rows, 20000), LUMORA_BENCH_QUERIES
// (1000), LUMORA_BENCH_FASHION_N (Fashion-MNIST rows, 20000; 0 skips it),
// LUMORA_BENCH_FASHION_DIR (a directory with the uncompressed or gzipped idx
// files; default build/data/fashion-mnist, then
// /usr/share/datasets/fashion-mnist), LUMORA_BENCH_MIN_TIME (seconds per
// Google Benchmark run, 0.2), LUMORA_BENCH_SKIP_RUNS (1: comparison tables
// only), LUMORA_BENCH_CYCLES (interleaved cycles, 5; 0: no tables),
// LUMORA_BENCH_EFS (the ef values, comma-separated), LUMORA_BENCH_SAME_GRAPH
// (0: no same-graph tables).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "idx_images.h"
#include "hnsw/index.h"
#include "lumora_index.h"

#include "hnswlib_avx2.h"
#include "hnswlib_copy.h"

namespace {

constexpr std::size_t kK = 10;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

using bench_data::normalize_rows;

struct Dataset {
  std::string name;
  std::size_t dim = 0, n = 0, nq = 0;
  std::vector<float> base, queries;
  std::vector<std::uint32_t> truth;  // nq x kK
  IndexHandle* lumora = nullptr;
  std::unique_ptr<hnswlib::InnerProductSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> ref;
  // An index holding hnswlib's graph (same vectors, levels, links and entry
  // point), searched through the index operations while `on_copy` is set.
  std::unique_ptr<lumora::HnswIndex> copy;
  bool on_copy = false;
};

// The benchmark host's synthetic set: 100 Gaussian clusters, spread 0.35.
void make_synthetic(Dataset& d, std::size_t n, std::size_t nq, std::size_t dim) {
  d.name = "synthetic-" + std::to_string(dim);
  d.dim = dim;
  d.n = n;
  d.nq = nq;
  bench_data::Dataset s = bench_data::make_synthetic(n, nq, dim);
  d.base = std::move(s.base);
  d.queries = std::move(s.queries);
}


bool load_fashion(Dataset& d, std::size_t n, std::size_t nq) {
  if (!lumora::bench::read_fashion(n, nq, d.base, d.queries, d.n, d.nq, d.dim)) return false;
  normalize_rows(d.base, d.dim);
  normalize_rows(d.queries, d.dim);
  d.name = "fashion-" + std::to_string(d.dim);
  return true;
}

void compute_truth(Dataset& d) {
  static_assert(kK == bench_data::kTruth);
  std::vector<float> nb = d.base, nqv = d.queries;
  normalize_rows(nb, d.dim);
  normalize_rows(nqv, d.dim);
  d.truth = bench_data::exact_neighbours(nb, nqv, d.n, d.nq, d.dim);
}

void build_indexes(Dataset& d) {
  compute_truth(d);
  d.lumora = hnsw_new(d.dim, 16, 100);
  for (std::size_t i = 0; i < d.n; ++i) hnsw_insert(d.lumora, i, 0, &d.base[i * d.dim], d.dim);
  hnsw_build_flat_cache(d.lumora);
  d.space = std::make_unique<hnswlib::InnerProductSpace>(d.dim);
  d.ref = std::make_unique<hnswlib::HierarchicalNSW<float>>(d.space.get(), d.n, 16, 100);
  std::vector<float> unit = d.base;
  normalize_rows(unit, d.dim);
  for (std::size_t i = 0; i < d.n; ++i) d.ref->addPoint(&unit[i * d.dim], i);
}

Dataset* dataset(int which) {
  static Dataset sets[2];
  static bool ready[2] = {false, false};
  static bool present[2] = {false, false};
  if (!ready[which]) {
    ready[which] = true;
    const std::size_t nq = env_size("LUMORA_BENCH_QUERIES", 1000);
    if (which == 0) {
      make_synthetic(sets[0], env_size("LUMORA_BENCH_N", 20000), nq, 128);
      present[0] = true;
    } else {
      const std::size_t fn = env_size("LUMORA_BENCH_FASHION_N", 20000);
      present[1] = fn > 0 && load_fashion(sets[1], fn, nq);
    }
    if (present[which]) build_indexes(sets[which]);
  }
  return present[which] ? &sets[which] : nullptr;
}

enum Path : int { kHnswlib = 0, kStandard = 1, kFast = 2, kFlat = 3 };
const char* const kPathNames[] = {"hnswlib", "standard", "fast", "flat-cache"};

// One query: the identifiers found, appended to got.
void run_query(Dataset& d, int path, const float* q, std::vector<std::uint64_t>& got) {
  if (path == kHnswlib) {
    // As the benchmark host does: hnswlib gets the normalised query.
    thread_local std::vector<float> nq;
    nq.assign(q, q + d.dim);
    normalize_rows(nq, d.dim);
    auto r = d.ref->searchKnn(nq.data(), kK);
    while (!r.empty()) {
      got.push_back(r.top().second);
      r.pop();
    }
    return;
  }
  if (d.on_copy) {
    using Op = lumora::Result<std::vector<lumora::SearchResult>> (*)(
        const lumora::HnswIndex&, const float*, std::size_t, std::size_t);
    static const Op ops[] = {nullptr, lumora::search, lumora::search_fast, lumora::search_ultra};
    auto r = ops[path](*d.copy, q, d.dim, kK);
    if (!r.ok()) return;
    for (const lumora::SearchResult& s : r.value()) got.push_back(lumora::u128_lo(s.id));
    return;
  }
  using Fn = int (*)(const IndexHandle*, const float*, size_t, size_t, FfiSearchResult*, size_t*);
  static const Fn fns[] = {nullptr, hnsw_search, hnsw_search_fast, hnsw_search_ultra};
  FfiSearchResult out[kK];
  std::size_t cnt = 0;
  if (fns[path](d.lumora, q, d.dim, kK, out, &cnt) != 0) return;
  for (std::size_t i = 0; i < cnt; ++i) got.push_back(out[i].id_lo);
}

void set_ef(Dataset& d, int path, std::size_t ef) {
  if (path == kHnswlib) {
    d.ref->setEf(ef);
  } else if (d.on_copy) {
    lumora::index_set_ef_search(*d.copy, ef);
  } else {
    hnsw_set_ef_search(d.lumora, ef);
  }
}

double recall_of(Dataset& d, int path) {
  std::size_t hit = 0;
  std::vector<std::uint64_t> got;
  for (std::size_t q = 0; q < d.nq; ++q) {
    got.clear();
    run_query(d, path, &d.queries[q * d.dim], got);
    const std::uint32_t* t = &d.truth[q * kK];
    for (auto id : got) hit += std::count(t, t + kK, std::uint32_t(id)) > 0 ? 1 : 0;
  }
  return double(hit) / double(d.nq * kK);
}

void BM_Search(benchmark::State& state, int which, int path) {
  Dataset* d = dataset(which);
  if (d == nullptr) {
    state.SkipWithError("data set not available");
    return;
  }
  const std::size_t ef = static_cast<std::size_t>(state.range(0));
  set_ef(*d, path, ef);
  const double recall = recall_of(*d, path);
  std::vector<std::uint64_t> got;
  got.reserve(kK);
  for (auto _ : state) {
    for (std::size_t q = 0; q < d->nq; ++q) {
      got.clear();
      run_query(*d, path, &d->queries[q * d->dim], got);
      benchmark::DoNotOptimize(got.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d->nq));
  state.counters["recall"] = recall;
  state.SetLabel(d->name);
}

// The ef values measured: LUMORA_BENCH_EFS (comma-separated) or a sweep.
std::vector<std::size_t> ef_list() {
  std::vector<std::size_t> efs;
  if (const char* e = std::getenv("LUMORA_BENCH_EFS")) {
    for (const char* p = e; *p != '\0';) {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(p, &end, 10);
      if (end == p) break;
      if (v > 0) efs.push_back(static_cast<std::size_t>(v));
      p = *end != '\0' ? end + 1 : end;
    }
  }
  if (efs.empty()) efs = {10, 16, 24, 32, 48, 64, 100, 150, 200, 300, 400};
  return efs;
}
const std::vector<std::size_t> kEfs = ef_list();

struct Point {
  double recall = 0, qps = 0;
};

// The comparison: at each ef, every path's recall, then its QPS measured in
// interleaved passes. A pass runs all queries of one path in blocks of 100;
// the passes of the four paths follow one another `cycles` times, and each
// block counts with its fastest time over the cycles. Machine noise (other
// processes, frequency changes) then hits all paths alike, while every pass
// still runs on caches warmed by its own path.
std::map<int, std::map<std::size_t, Point>> interleaved_points(Dataset& d, std::size_t cycles) {
  using Clock = std::chrono::steady_clock;
  std::map<int, std::map<std::size_t, Point>> points;
  const std::size_t block = 100;
  const std::size_t blocks = (d.nq + block - 1) / block;
  std::vector<std::uint64_t> got;
  for (const std::size_t ef : kEfs) {
    std::vector<std::vector<double>> best(4, std::vector<double>(blocks, 1e300));
    for (int p = 0; p < 4; ++p) {
      set_ef(d, p, ef);
      points[p][ef].recall = recall_of(d, p);
    }
    for (std::size_t c = 0; c < cycles; ++c) {
      for (int p = 0; p < 4; ++p) {
        set_ef(d, p, ef);
        for (std::size_t b = 0; b < blocks; ++b) {
          const auto t0 = Clock::now();
          for (std::size_t q = b * block; q < std::min(d.nq, (b + 1) * block); ++q) {
            got.clear();
            run_query(d, p, &d.queries[q * d.dim], got);
            benchmark::DoNotOptimize(got.data());
          }
          const double t = std::chrono::duration<double>(Clock::now() - t0).count();
          best[p][b] = std::min(best[p][b], t);
        }
      }
    }
    for (int p = 0; p < 4; ++p) {
      double total = 0;
      for (double t : best[p]) total += t;
      points[p][ef].qps = double(d.nq) / total;
    }
  }
  return points;
}

// QPS of a path at a recall, by linear interpolation between the two ef
// points whose recalls bracket it; a path already at or above the recall at
// its smallest ef counts with that ef's QPS. Nothing when the curve does not
// reach the recall.
bool qps_at(const std::map<std::size_t, Point>& curve, double recall, double& qps) {
  std::vector<Point> pts;
  for (const auto& [ef, p] : curve) pts.push_back(p);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (pts[i].recall >= recall) {
      if (i == 0 || pts[i].recall == pts[i - 1].recall) {
        qps = pts[i].qps;
        return true;
      }
      const double t = (recall - pts[i - 1].recall) / (pts[i].recall - pts[i - 1].recall);
      qps = pts[i - 1].qps + t * (pts[i].qps - pts[i - 1].qps);
      return true;
    }
  }
  return false;
}

void print_comparison(Dataset& d, std::size_t cycles) {
  const auto points = interleaved_points(d, cycles);
  std::printf("\n%s (%zu rows, %zu queries): recall@10 and one-thread QPS, interleaved passes\n",
              d.name.c_str(), d.n, d.nq);
  std::printf("| ef | hnswlib recall | hnswlib QPS | standard recall | standard QPS | fast recall | fast QPS | flat-cache recall | flat-cache QPS |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const std::size_t ef : kEfs) {
    std::printf("| %zu |", ef);
    for (int p = 0; p < 4; ++p) {
      const Point& pt = points.at(p).at(ef);
      std::printf(" %.4f | %.0f |", pt.recall, pt.qps);
    }
    std::printf("\n");
  }
  std::printf("\n%s: QPS at hnswlib's recall@10, each path interpolated on its own curve\n",
              d.name.c_str());
  std::printf("| hnswlib ef | recall | hnswlib QPS | standard/hnswlib | fast/hnswlib | flat-cache/hnswlib |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& [ef, hp] : points.at(kHnswlib)) {
    std::printf("| %zu | %.4f | %.0f |", ef, hp.recall, hp.qps);
    for (int p : {kStandard, kFast, kFlat}) {
      double q = 0;
      if (qps_at(points.at(p), hp.recall, q)) {
        std::printf(" %.2f |", q / hp.qps);
      } else {
        std::printf(" - |");
      }
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

void build_copy(Dataset& d) { d.copy = copy_hnswlib_graph(*d.ref, d.dim); }

// The search paths on hnswlib's own graph: with the graph fixed, the answers
// (and so the recall) are those of hnswlib at every ef, and the QPS ratios
// measure the search alone.
void print_same_graph(Dataset& d, std::size_t cycles) {
  if (!d.copy) build_copy(d);
  d.on_copy = true;
  const auto points = interleaved_points(d, cycles);
  d.on_copy = false;
  std::printf("\n%s: the search paths on hnswlib's graph, QPS relative to hnswlib at the same ef\n",
              d.name.c_str());
  std::printf("| ef | hnswlib recall | standard recall | fast recall | flat-cache recall | hnswlib QPS | standard/hnswlib | fast/hnswlib | flat-cache/hnswlib |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const std::size_t ef : kEfs) {
    const Point& h = points.at(kHnswlib).at(ef);
    std::printf("| %zu | %.4f | %.4f | %.4f | %.4f | %.0f | %.2f | %.2f | %.2f |\n", ef, h.recall,
                points.at(kStandard).at(ef).recall, points.at(kFast).at(ef).recall,
                points.at(kFlat).at(ef).recall, h.qps, points.at(kStandard).at(ef).qps / h.qps,
                points.at(kFast).at(ef).qps / h.qps, points.at(kFlat).at(ef).qps / h.qps);
  }
  std::fflush(stdout);
}

void register_all() {
  const char* const sets[] = {"synthetic", "fashion"};
  const char* mt = std::getenv("LUMORA_BENCH_MIN_TIME");
  const double min_time = mt != nullptr && *mt != '\0' ? std::strtod(mt, nullptr) : 0.2;
  for (int which = 0; which < 2; ++which) {
    for (const std::size_t ef : kEfs) {
      for (int path = 0; path < 4; ++path) {
        const std::string name = std::string("BM_Search/") + sets[which] + "/" + kPathNames[path];
        benchmark::RegisterBenchmark(name.c_str(), BM_Search, which, path)
            ->Arg(static_cast<std::int64_t>(ef))
            ->Unit(benchmark::kMillisecond)
            ->MinTime(min_time);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (env_size("LUMORA_BENCH_SKIP_RUNS", 0) == 0) benchmark::RunSpecifiedBenchmarks();
  const std::size_t cycles = env_size("LUMORA_BENCH_CYCLES", 5);
  if (cycles > 0) {
    for (int which = 0; which < 2; ++which) {
      if (Dataset* d = dataset(which)) {
        print_comparison(*d, cycles);
        if (env_size("LUMORA_BENCH_SAME_GRAPH", 1) != 0) print_same_graph(*d, cycles);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
