// Search throughput and memory next to hnswlib on one data set, at one and
// at all threads, from one process:
//
//   bench_versus --set fashion|clustered|synthetic100 [--n N] [--queries Q]
//                [--efs 50,100,200] [--threads 1,15] [--cycles 3]
//                [--memory] [--no-search] [--same-graph] [--graph-stats]
//                [--only PATH --passes P]
//
//  - Both graphs are built in parallel on every hardware thread: the library
//    with hnsw_insert_batch, hnswlib with addPoint from as many threads; M 16,
//    ef_construction 100, cosine (hnswlib: inner product on unit vectors).
//  - Search: for every ef and thread count, passes of the four paths
//    (hnswlib, hnsw_search, hnsw_search_fast, hnsw_search_ultra) follow one
//    another `cycles` times; each thread runs every query once per pass,
//    starting at its own offset, and a path counts with its fastest pass.
//    Machine noise then hits every path alike. Ratios are ours / hnswlib.
//  - --same-graph: the library's paths search a copy of hnswlib's graph
//    (bench/hnswlib_copy.h) through the index operations, so the answers are
//    hnswlib's and the ratios compare the searches alone.
//  - Memory (--memory): each library builds the index in a child process
//    forked after the input is resident; the child reports its resident set
//    before and after the build and its peak, so the figures are the index's
//    own bytes per stored vector. The library's per-node structures are
//    listed by size beside them.
//  - --graph-stats: the number of nodes and the mean list length on every
//    layer of both graphs, and the spread of the layer-0 list lengths.
//  - Profiling (--only standard|fast|ultra|hnswlib): after the build, only
//    that path runs `passes` passes at the first ef on the main thread, for
//    perf record (perf report --tid <pid> shows the passes alone).
//
// Sets: fashion = Fashion-MNIST (60000 x 784 by default; LUMORA_BENCH_FASHION_DIR
// or build/data/fashion-mnist or /usr/share/datasets/fashion-mnist),
// clustered = 100 Gaussian clusters of spread 0.35 in 128 dimensions (100000
// rows by default), synthetic100 = the same at 100 dimensions (20000 rows).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "hnsw/index.h"
#include "idx_images.h"
#include "lumora_index.h"

#include "hnswlib_avx2.h"
#include "hnswlib_copy.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kK = 10;

struct Dataset {
  std::string name;
  std::size_t dim = 0, n = 0, nq = 0;
  std::vector<float> base, unit, queries, unit_queries;
  std::vector<std::uint32_t> truth;
};

using bench_data::normalize_rows;

void make_clustered(Dataset& d, std::size_t n, std::size_t nq, std::size_t dim) {
  bench_data::Dataset s = bench_data::make_synthetic(n, nq, dim);
  d.name = "clustered-" + std::to_string(n) + "x" + std::to_string(dim);
  d.dim = dim;
  d.n = n;
  d.nq = nq;
  d.base = std::move(s.base);
  d.queries = std::move(s.queries);
}

bool load_fashion(Dataset& d, std::size_t n, std::size_t nq) {
  if (!lumora::bench::read_fashion(n, nq, d.base, d.queries, d.n, d.nq, d.dim)) return false;
  d.name = "fashion-" + std::to_string(d.n) + "x" + std::to_string(d.dim);
  return true;
}

void compute_truth(Dataset& d) {
  static_assert(kK == bench_data::kTruth);
  d.truth = bench_data::exact_neighbours(d.unit, d.unit_queries, d.n, d.nq, d.dim);
}

template <class F>
void on_threads(unsigned threads, F&& f) {
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < threads; ++t) ts.emplace_back([&, t] { f(t); });
  for (auto& t : ts) t.join();
}

struct Hnswlib {
  std::unique_ptr<hnswlib::InnerProductSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> alg;
};

Hnswlib build_hnswlib(const Dataset& d, unsigned threads) {
  Hnswlib h;
  h.space = std::make_unique<hnswlib::InnerProductSpace>(d.dim);
  h.alg = std::make_unique<hnswlib::HierarchicalNSW<float>>(h.space.get(), d.n, 16, 100);
  std::atomic<std::size_t> next{0};
  on_threads(threads, [&](unsigned) {
    for (std::size_t i; (i = next.fetch_add(1)) < d.n;) h.alg->addPoint(&d.unit[i * d.dim], i);
  });
  return h;
}

IndexHandle* build_lumora(const Dataset& d) {
  IndexHandle* h = hnsw_new(d.dim, 16, 100);
  std::vector<std::uint64_t> ids(d.n);
  std::iota(ids.begin(), ids.end(), 0);
  if (hnsw_insert_batch(h, ids.data(), d.base.data(), d.n, d.dim) != int(d.n)) {
    std::fprintf(stderr, "hnsw_insert_batch failed\n");
    std::exit(1);
  }
  return h;
}

enum Path : int { kHnswlib = 0, kStandard = 1, kFast = 2, kUltra = 3 };
const char* const kPathNames[] = {"hnswlib", "standard", "fast", "ultra"};

struct Searchers {
  const Dataset* d = nullptr;
  Hnswlib* ref = nullptr;
  IndexHandle* ours = nullptr;
  // With --same-graph: hnswlib's graph, searched through the index operations.
  const lumora::HnswIndex* copy = nullptr;

  // One query of a path; the identifiers found go to got (at most kK).
  std::size_t run(int path, std::size_t q, std::uint64_t* got) const {
    if (path == kHnswlib) {
      // hnswlib gets the normalised query, as its users would pass it; the
      // normalisation is counted (the library normalises itself).
      thread_local std::vector<float> nq;
      nq.assign(&d->queries[q * d->dim], &d->queries[(q + 1) * d->dim]);
      normalize_rows(nq, d->dim);
      auto r = ref->alg->searchKnn(nq.data(), kK);
      std::size_t c = 0;
      while (!r.empty()) {
        got[c++] = r.top().second;
        r.pop();
      }
      return c;
    }
    if (copy != nullptr) {
      using Op = lumora::Result<std::vector<lumora::SearchResult>> (*)(
          const lumora::HnswIndex&, const float*, std::size_t, std::size_t);
      static const Op ops[] = {nullptr, lumora::search, lumora::search_fast, lumora::search_ultra};
      auto r = ops[path](*copy, &d->queries[q * d->dim], d->dim, kK);
      if (!r.ok()) return 0;
      std::size_t c = 0;
      for (const lumora::SearchResult& x : r.value()) got[c++] = lumora::u128_lo(x.id);
      return c;
    }
    using Fn = int (*)(const IndexHandle*, const float*, size_t, size_t, FfiSearchResult*, size_t*);
    static const Fn fns[] = {nullptr, hnsw_search, hnsw_search_fast, hnsw_search_ultra};
    FfiSearchResult out[kK];
    std::size_t cnt = 0;
    if (fns[path](ours, &d->queries[q * d->dim], d->dim, kK, out, &cnt) != 0) return 0;
    for (std::size_t i = 0; i < cnt; ++i) got[i] = out[i].id_lo;
    return cnt;
  }

  void set_ef(int path, std::size_t ef) const {
    if (path == kHnswlib) {
      ref->alg->setEf(ef);
    } else if (copy != nullptr) {
      lumora::index_set_ef_search(*const_cast<lumora::HnswIndex*>(copy), ef);
    } else {
      hnsw_set_ef_search(ours, ef);
    }
  }

  double recall(int path) const {
    std::size_t hit = 0;
    std::uint64_t got[kK];
    for (std::size_t q = 0; q < d->nq; ++q) {
      const std::size_t c = run(path, q, got);
      const std::uint32_t* t = &d->truth[q * kK];
      for (std::size_t i = 0; i < c; ++i) hit += std::count(t, t + kK, std::uint32_t(got[i])) > 0;
    }
    return double(hit) / double(d->nq * kK);
  }

  // Wall time of one pass: every thread runs every query once.
  double pass(int path, unsigned threads) const {
    const auto t0 = Clock::now();
    on_threads(threads, [&](unsigned t) {
      std::uint64_t got[kK];
      const std::size_t start = (d->nq / threads) * t;
      for (std::size_t i = 0; i < d->nq; ++i) {
        (void)run(path, (start + i) % d->nq, got);
      }
    });
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

std::vector<std::size_t> parse_list(const char* s) {
  std::vector<std::size_t> v;
  while (*s != '\0') {
    char* end = nullptr;
    const unsigned long long x = std::strtoull(s, &end, 10);
    if (end == s) break;
    if (x > 0) v.push_back(std::size_t(x));
    s = *end != '\0' ? end + 1 : end;
  }
  return v;
}

// Resident and peak resident bytes of this process.
std::size_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, rss = 0;
  if (std::fscanf(f, "%llu %llu", &size, &rss) != 2) rss = 0;
  std::fclose(f);
  return std::size_t(rss) * std::size_t(sysconf(_SC_PAGESIZE));
}
std::size_t peak_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtoull(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kb * 1024;
}

struct Footprint {
  double final_per_vector = 0, peak_per_vector = 0;
  // Of the heap after the build, per vector: bytes in use in malloc's
  // arenas, bytes free in them, bytes in its own mappings.
  double heap_used = 0, heap_free = 0, heap_mapped = 0;
};

// Builds with `build` in a forked child and returns the bytes it added per
// stored vector (resident after the build, and at the peak).
template <class Build>
Footprint footprint_in_child(const Dataset& d, Build&& build) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::size_t before = resident_bytes();
    build();
    const std::size_t after = resident_bytes();
    const std::size_t peak = peak_bytes();
    const struct mallinfo2 mi = mallinfo2();
    const double n = double(d.n);
    double r[5] = {double(after - before) / n, double(peak > before ? peak - before : 0) / n,
                   double(mi.uordblks) / n, double(mi.fordblks) / n, double(mi.hblkhd) / n};
    if (write(fds[1], r, sizeof r) != sizeof r) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double r[5] = {0, 0, 0, 0, 0};
  if (read(fds[0], r, sizeof r) != sizeof r) std::fill(r, r + 5, 0.0);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {r[0], r[1], r[2], r[3], r[4]};
}

void report_memory(const Dataset& d, unsigned threads) {
  std::printf("\n### %s: index memory per stored vector (resident bytes added by the build, "
              "forked child each)\n\n", d.name.c_str());
  // The children exit with the indexes alive: resident after the build.
  const Footprint ours = footprint_in_child(d, [&] { (void)build_lumora(d); });
  const Footprint ref =
      footprint_in_child(d, [&] { (void)new Hnswlib(build_hnswlib(d, threads)); });
  std::printf("| library | bytes/vector after build | bytes/vector at peak | heap in use | "
              "heap free in arenas | heap mappings |\n|---|---|---|---|---|---|\n");
  for (const auto& [name, f] : {std::pair<const char*, Footprint>{"hnswlib", ref}, {"lumora", ours}}) {
    std::printf("| %s | %.0f | %.0f | %.0f | %.0f | %.0f |\n", name, f.final_per_vector,
                f.peak_per_vector, f.heap_used, f.heap_free, f.heap_mapped);
  }
  std::printf("| ratio lumora/hnswlib | %.3f | %.3f | | | |\n",
              ours.final_per_vector / ref.final_per_vector,
              ours.peak_per_vector / ref.peak_per_vector);
  std::printf("\nvector elements alone: %zu bytes; hnswlib level-0 record: %zu bytes\n",
              d.dim * sizeof(float), d.dim * sizeof(float) + 4 + 32 * 4 + 8);
  std::printf(
      "library structures: HnswNode %zu, LayerLinks %zu, NodeCell %zu, VectorRef %zu, "
      "LinkDistances %zu (only for layer-0 lists a replacement has measured)\n",
      sizeof(lumora::HnswNode), sizeof(lumora::LayerLinks), sizeof(lumora::NodeCell),
      sizeof(lumora::VectorRef), sizeof(lumora::LinkDistances));
  std::fflush(stdout);
}

}  // namespace

// Nodes and mean list length per layer of both graphs, and how many
// layer-0 lists have each length (ours can pass 2 * M through forced links).
void print_graph_stats(const IndexHandle* ours, const hnswlib::HierarchicalNSW<float>& h) {
  const lumora::HnswIndex& g = *reinterpret_cast<lumora::HnswIndex* const*>(ours)[0];
  constexpr std::size_t kLayers = 24, kLengths = 65;
  std::vector<double> nodes(kLayers), links(kLayers), hnodes(kLayers), hlinks(kLayers);
  std::vector<std::size_t> lengths(kLengths), hlengths(kLengths);
  for (std::uint64_t i = 0; i < g.node_table.length(); ++i) {
    const lumora::HnswNode* n = g.node_table.get(i);
    if (n == nullptr) continue;
    for (std::uint64_t l = 0; l <= n->level && l < kLayers; ++l) {
      const std::size_t deg = n->layer(l).degree();
      nodes[l] += 1;
      links[l] += static_cast<double>(deg);
      if (l == 0) lengths[std::min(deg, kLengths - 1)] += 1;
    }
  }
  for (std::size_t i = 0; i < h.cur_element_count; ++i) {
    const auto id = static_cast<hnswlib::tableint>(i);
    for (int l = 0; l <= h.element_levels_[i] && static_cast<std::size_t>(l) < kLayers; ++l) {
      const std::size_t deg = h.getListCount(h.get_linklist_at_level(id, l));
      hnodes[l] += 1;
      hlinks[l] += static_cast<double>(deg);
      if (l == 0) hlengths[std::min(deg, kLengths - 1)] += 1;
    }
  }
  std::printf("\n| layer | lumora nodes | lumora mean links | hnswlib nodes | hnswlib mean links |\n"
              "|---|---|---|---|---|\n");
  for (std::size_t l = 0; l < kLayers; ++l) {
    if (nodes[l] == 0 && hnodes[l] == 0) continue;
    std::printf("| %zu | %.0f | %.2f | %.0f | %.2f |\n", l, nodes[l],
                nodes[l] > 0 ? links[l] / nodes[l] : 0.0, hnodes[l],
                hnodes[l] > 0 ? hlinks[l] / hnodes[l] : 0.0);
  }
  std::printf("\nlayer-0 list lengths (length: lumora nodes / hnswlib nodes):");
  for (std::size_t k = 0; k < kLengths; ++k) {
    if (lengths[k] != 0 || hlengths[k] != 0) {
      std::printf(" %zu%s: %zu/%zu", k, k + 1 == kLengths ? "+" : "", lengths[k], hlengths[k]);
    }
  }
  std::printf("\n");
}

int main(int argc, char** argv) {
  std::string set = "clustered";
  std::size_t n = 0, nq = 1000, cycles = 3, passes = 20;
  std::vector<std::size_t> efs = {50, 100, 200};
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::size_t> threads = {1, hw};
  bool memory = false, search = true, same_graph = false, graph_stats = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--set") set = next();
    else if (a == "--n") n = std::strtoull(next(), nullptr, 10);
    else if (a == "--queries") nq = std::strtoull(next(), nullptr, 10);
    else if (a == "--efs") efs = parse_list(next());
    else if (a == "--threads") threads = parse_list(next());
    else if (a == "--cycles") cycles = std::strtoull(next(), nullptr, 10);
    else if (a == "--memory") memory = true;
    else if (a == "--no-search") search = false;
    else if (a == "--same-graph") same_graph = true;
    else if (a == "--graph-stats") graph_stats = true;
    else if (a == "--only") only = next();
    else if (a == "--passes") passes = std::strtoull(next(), nullptr, 10);
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  Dataset d;
  if (set == "fashion") {
    if (!load_fashion(d, n != 0 ? n : 60000, nq)) {
      std::fprintf(stderr, "Fashion-MNIST not found\n");
      return 1;
    }
  } else if (set == "clustered") {
    make_clustered(d, n != 0 ? n : 100000, nq, 128);
  } else if (set == "synthetic100") {
    make_clustered(d, n != 0 ? n : 20000, nq, 100);
  } else {
    std::fprintf(stderr, "unknown set %s\n", set.c_str());
    return 2;
  }
  d.unit = d.base;
  normalize_rows(d.unit, d.dim);
  d.unit_queries = d.queries;
  normalize_rows(d.unit_queries, d.dim);

  std::printf("# %s, %zu queries, k %zu, M 16, ef_construction 100, cosine\n", d.name.c_str(),
              d.nq, kK);
  if (memory) report_memory(d, hw);
  if (!search && only.empty()) return 0;

  // The set-up runs off the main thread, so that a profile of the main
  // thread (perf report --tid <pid>) holds the --only passes alone.
  Hnswlib ref;
  IndexHandle* ours = nullptr;
  double th = 0, tl = 0;
  std::thread([&] {
    if (only.empty()) compute_truth(d);
    const auto t0 = Clock::now();
    ref = build_hnswlib(d, hw);
    th = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto t1 = Clock::now();
    ours = build_lumora(d);
    tl = std::chrono::duration<double>(Clock::now() - t1).count();
    hnsw_build_flat_cache(ours);
  }).join();
  std::printf("\nbuild on %u threads: hnswlib %.1f s, lumora %.1f s (ratio %.2f)\n", hw, th, tl,
              th / tl);
  if (graph_stats) print_graph_stats(ours, *ref.alg);
  Searchers s{&d, &ref, ours, nullptr};
  std::unique_ptr<lumora::HnswIndex> copy;
  if (same_graph) {
    copy = copy_hnswlib_graph(*ref.alg, d.dim);
    s.copy = copy.get();
    std::printf("searching hnswlib's graph through the index operations\n");
  }

  if (!only.empty()) {
    int path = -1;
    for (int p = 0; p < 4; ++p) {
      if (only == kPathNames[p]) path = p;
    }
    if (path < 0) {
      std::fprintf(stderr, "unknown path %s\n", only.c_str());
      return 2;
    }
    s.set_ef(path, efs.front());
    std::printf("profiling %s at ef %zu: %zu passes, pid %d\n", only.c_str(), efs.front(), passes,
                int(getpid()));
    std::fflush(stdout);
    double best = 1e300;
    std::uint64_t got[kK];
    for (std::size_t p = 0; p < passes; ++p) {
      const auto t0 = Clock::now();
      for (std::size_t q = 0; q < d.nq; ++q) (void)s.run(path, q, got);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::printf("best pass %.0f QPS\n", double(d.nq) / best);
    hnsw_free(ours);
    return 0;
  }

  std::printf("\n| ef | threads | hnswlib recall | standard recall | fast recall | ultra recall | "
              "hnswlib QPS | standard/hnswlib | fast/hnswlib | ultra/hnswlib |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const std::size_t ef : efs) {
    double rec[4];
    for (int p = 0; p < 4; ++p) {
      s.set_ef(p, ef);
      rec[p] = s.recall(p);
    }
    for (const std::size_t t : threads) {
      double best[4] = {1e300, 1e300, 1e300, 1e300};
      for (std::size_t c = 0; c < cycles; ++c) {
        for (int p = 0; p < 4; ++p) {
          s.set_ef(p, ef);
          best[p] = std::min(best[p], s.pass(p, unsigned(t)));
        }
      }
      const double hq = double(d.nq * t) / best[0];
      std::printf("| %zu | %zu | %.4f | %.4f | %.4f | %.4f | %.0f | %.2f | %.2f | %.2f |\n", ef, t,
                  rec[0], rec[1], rec[2], rec[3], hq, best[0] / best[1], best[0] / best[2],
                  best[0] / best[3]);
      std::fflush(stdout);
    }
  }
  hnsw_free(ours);
  return 0;
}
