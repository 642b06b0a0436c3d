// Findability of stored rows: whether every vector an insertion stored can be
// found again, for single and batch builds, with hnswlib built beside them in
// the same run.
//
//   bench_findability [--dataset synthetic|fashion|all] [--n N] [--fashion-n N]
//                     [--queries Q] [--threads 1,4,15] [--builds batch,single,hnswlib]
//                     [--repeat R] [--fashion-dir DIR] [--search fast|standard]
//                     [--no-graph] [--build-only]
//
// For each data set, thread count, repetition and build kind, one index is
// built (M 16, ef_construction 100, cosine) and measured:
//   - self-query misses: every stored row searched with k = 10 at ef 50 and
//     ef 800; a miss is a row whose own identifier does not come back;
//   - recall@10 of the cluster (or test-set) queries at ef 50, 100 and 200
//     against exact cosine neighbours;
//   - build time (wall and CPU of the whole process), and hnswlib's build
//     time over ours at the same thread count (above 1 means ours is faster);
//   - for our graphs: layer-0 nodes that no other node links to, links on
//     upper layers to nodes that are not on that layer, and how many of the
//     ef-800 misses a walk of layer 0 from the entry point does not reach;
//     with FINDABILITY_DETAIL set, for each reachable row missed at ef 800,
//     the rank of its nearest in-linker, where a search for it ends, and
//     the distances of its links.
// Build kinds: `batch` is one hnsw_insert_batch call with the worker pool
// limited to the thread count; `single` is hnsw_insert from that many host
// threads at once; `hnswlib` is addPoint from that many threads.
//
// The synthetic set is the seeded 100-cluster set of the benchmark host
// (centres N(0,1), spread 0.35), 128 dimensions.
#include <hnswlib/hnswlib.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "ffi/internal.h"
#include "hnsw/api.h"
#include "hnsw/index.h"
#include "lumora_index.h"

namespace {

using namespace bench_data;

unsigned g_query_threads = 1;

// CPU seconds of the whole process (all threads) so far: on a shared
// machine the build's CPU time varies less than its wall time.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}
bool g_build_only = false;  // build times alone, no searches


// A search of one query: the identifiers of the k results.
using SearchOne = std::function<void(const float*, std::size_t k, std::vector<std::uint64_t>&)>;

std::size_t self_misses(const Dataset& d, const SearchOne& search,
                        std::vector<std::uint8_t>* which = nullptr) {
  std::atomic<std::size_t> missed{0};
  if (which != nullptr) which->assign(d.n, 0);
  parallel_for(d.n, g_query_threads, [&](std::size_t i) {
    thread_local std::vector<std::uint64_t> got;
    got.clear();
    search(&d.base[i * d.dim], kK, got);
    if (std::find(got.begin(), got.end(), i) == got.end()) {
      missed.fetch_add(1);
      if (which != nullptr) (*which)[i] = 1;
    }
  });
  return missed.load();
}

double recall(const Dataset& d, const SearchOne& search) {
  std::atomic<std::size_t> hit{0};
  parallel_for(d.nq, g_query_threads, [&](std::size_t q) {
    thread_local std::vector<std::uint64_t> got;
    got.clear();
    search(&d.queries[q * d.dim], kK, got);
    const std::uint32_t* t = &d.truth[q * kTruth];
    std::size_t h = 0;
    for (auto id : got) h += std::find(t, t + kK, id) != t + kK ? 1 : 0;
    hit.fetch_add(h);
  });
  return double(hit.load()) / double(d.nq * kK);
}

struct Row {
  std::string build;
  unsigned threads = 0;
  unsigned rep = 0;
  double seconds = 0;
  double cpu = 0;  // CPU seconds of the build
  double hnswlib_seconds = 0;
  std::size_t miss50 = 0, miss800 = 0;
  double rec[3] = {0, 0, 0};
  long no_inlink = -1, off_layer = -1, no_back = -1, unreached = -1;
  long missed_unreached = -1;          // ef-800 misses that layer 0 does not reach
  std::vector<std::uint8_t> missed800;  // by row: missed at ef 800
  std::uint64_t top = 0;
};

void print_header() {
  std::printf("| build | threads | rep | build s | build CPU s | hnswlib s / ours | misses ef 50 | misses ef 800 | "
              "recall@10 ef 50 / 100 / 200 | layer-0 nodes without in-link | without a link back "
              "from their neighbours | unreachable on layer 0 | upper links off their layer | "
              "of the ef-800 misses unreachable | top level |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
}

void print_row(const Dataset& d, const Row& r) {
  char graph[160] = "- | - | - | - | - | -";
  if (r.no_inlink >= 0) {
    std::snprintf(graph, sizeof graph, "%ld | %ld | %ld | %ld | %ld | %llu", r.no_inlink, r.no_back,
                  r.unreached, r.off_layer, r.missed_unreached,
                  static_cast<unsigned long long>(r.top));
  }
  std::printf("| %s | %u | %u | %.2f | %.2f | %.2f | %zu (%.3f %%) | %zu (%.3f %%) | %.4f / %.4f / %.4f | %s |\n",
              r.build.c_str(), r.threads, r.rep, r.seconds, r.cpu,
              r.hnswlib_seconds > 0 ? r.hnswlib_seconds / r.seconds : 1.0, r.miss50,
              100.0 * double(r.miss50) / double(d.n), r.miss800,
              100.0 * double(r.miss800) / double(d.n), r.rec[0], r.rec[1], r.rec[2], graph);
  std::fflush(stdout);
}

void measure(const Dataset& d, const std::function<void(std::size_t ef)>& set_ef,
             const SearchOne& search, Row& r) {
  if (g_build_only) return;
  set_ef(50);
  r.miss50 = self_misses(d, search);
  set_ef(800);
  r.miss800 = self_misses(d, search, &r.missed800);
  const std::size_t efs[3] = {50, 100, 200};
  for (int i = 0; i < 3; ++i) {
    set_ef(efs[i]);
    r.rec[i] = recall(d, search);
  }
}

// For each reachable row missed at ef 800: how near to it (rank by cosine
// distance among all rows) its nearest layer-0 in-linker lies, and its
// in-link and out-link counts.
void miss_detail(const Dataset& d, const lumora::HnswIndex& index,
                 const std::vector<std::uint8_t>& seen, const Row& r) {
  const std::uint64_t len = index.node_table.length();
  std::vector<std::vector<std::uint32_t>> in(d.n);
  lumora::LinkList links;
  for (std::uint64_t i = 0; i < len; ++i) {
    const lumora::HnswNode* n = index.node_table.get(i);
    if (n == nullptr) continue;
    n->layer(0).copy_links(links);
    for (std::uint32_t x : links) {
      const lumora::HnswNode* t = index.node_table.get(x);
      if (t != nullptr && t != n) in[std::size_t(t->id)].push_back(std::uint32_t(n->id));
    }
  }
  std::vector<float> unit = d.base;
  normalize_rows(unit, d.dim);
  auto dist = [&](std::size_t a, std::size_t b) {
    float s = 0;
    for (std::size_t j = 0; j < d.dim; ++j) s += unit[a * d.dim + j] * unit[b * d.dim + j];
    return 1.0f - s;
  };
  for (std::uint64_t i = 0; i < len; ++i) {
    const lumora::HnswNode* n = index.node_table.get(i);
    if (n == nullptr || !seen[i] || !n->in_node_map.load()) continue;
    const auto q = static_cast<std::size_t>(n->id);
    if (q >= r.missed800.size() || !r.missed800[q]) continue;
    float best = 2.0f;
    for (std::uint32_t x : in[q]) best = std::min(best, dist(q, x));
    std::size_t rank = 0;
    for (std::size_t x = 0; x < d.n; ++x) rank += x != q && dist(q, x) < best ? 1 : 0;
    // Where the search ends: the nearest result's distance from the row,
    // beside the row's true 10th neighbour distance.
    std::vector<float> all(d.n);
    for (std::size_t x = 0; x < d.n; ++x) all[x] = dist(q, x);
    std::nth_element(all.begin(), all.begin() + 10, all.end());
    // At the index's ef search of that moment (the last one measured).
    lumora::Result<std::vector<lumora::SearchResult>> res =
        lumora::search_fast(index, &d.base[q * d.dim], d.dim, 10);
    float first = -1;
    if (res.ok() && !res.value().empty()) first = res.value()[0].distance;
    std::nth_element(all.begin(), all.begin() + 1, all.begin() + 10);
    std::string outs;
    n->layer(0).copy_links(links);
    for (std::uint32_t x : links) {
      const lumora::HnswNode* t = index.node_table.get(x);
      if (t != nullptr) outs += " " + std::to_string(dist(q, std::size_t(t->id))).substr(0, 6);
    }
    std::printf("  miss row %zu: level %llu, %zu in-links, %zu out-links, nearest in-linker rank %zu"
                " at %.4f, first result at %.4f, true 1st %.4f 10th at %.4f, out-links at%s\n",
                q, static_cast<unsigned long long>(n->level), in[q].size(), n->layer(0).degree(),
                rank, best, first, all[1], all[10], outs.c_str());
  }
}

// Layer-0 nodes of the node map without an in-link from another node, and
// upper-layer links that name a node whose level is below that layer.
void graph_counts(const Dataset& d, const IndexHandle* h, Row& r) {
  const lumora::HnswIndex& index = *h->index;
  const std::uint64_t len = index.node_table.length();
  std::vector<std::uint8_t> linked(len, 0);
  long off = 0;
  lumora::LinkList links;
  for (std::uint64_t i = 0; i < len; ++i) {
    const lumora::HnswNode* n = index.node_table.get(i);
    if (n == nullptr) continue;
    for (std::uint64_t l = 0; l <= n->level; ++l) {
      n->layer(l).copy_links(links);
      for (std::uint32_t x : links) {
        if (x >= len || x == i) continue;
        if (l == 0) linked[x] = 1;
        const lumora::HnswNode* t = index.node_table.get(x);
        if (l > 0 && t != nullptr && t->level < l) ++off;
      }
    }
  }
  long none = 0;
  for (std::uint64_t i = 0; i < len; ++i) {
    const lumora::HnswNode* n = index.node_table.get(i);
    if (n != nullptr && !linked[i] && n->in_node_map.load()) ++none;
  }
  r.no_inlink = none;
  // Nodes none of whose own layer-0 neighbours links back, and nodes that a
  // walk of layer 0 from the entry point does not reach.
  long no_back = 0;
  lumora::LinkList theirs;
  for (std::uint64_t i = 0; i < len; ++i) {
    const lumora::HnswNode* n = index.node_table.get(i);
    if (n == nullptr) continue;
    n->layer(0).copy_links(links);
    bool back = false;
    for (std::uint32_t x : links) {
      const lumora::HnswNode* t = x < len ? index.node_table.get(x) : nullptr;
      if (t == nullptr) continue;
      t->layer(0).copy_links(theirs);
      if (std::find(theirs.begin(), theirs.end(), std::uint32_t(i)) != theirs.end()) back = true;
    }
    if (!back) ++no_back;
  }
  r.no_back = no_back;
  std::vector<std::uint8_t> seen(len, 0);
  std::vector<std::uint32_t> stack;
  const auto snap = lumora::read_entry_point_snapshot(index);
  if (snap.entry_point) {
    const lumora::HnswNode* e = index.node_map.find(*snap.entry_point);
    stack.push_back(e->dense_number);
    seen[e->dense_number] = 1;
  }
  while (!stack.empty()) {
    const std::uint32_t x = stack.back();
    stack.pop_back();
    index.node_table.get(x)->layer(0).copy_links(links);
    for (std::uint32_t y : links) {
      if (y < len && !seen[y] && index.node_table.get(y) != nullptr) {
        seen[y] = 1;
        stack.push_back(y);
      }
    }
  }
  long unreached = 0;
  for (std::uint64_t i = 0; i < len; ++i) {
    if (index.node_table.get(i) != nullptr && !seen[i]) ++unreached;
  }
  r.unreached = unreached;
  if (!r.missed800.empty()) {
    // Rows are stored under their row number as identifier.
    r.missed_unreached = 0;
    for (std::uint64_t i = 0; i < len; ++i) {
      const lumora::HnswNode* n = index.node_table.get(i);
      if (n == nullptr || seen[i] || !n->in_node_map.load()) continue;
      const auto row = static_cast<std::size_t>(n->id);
      if (row < r.missed800.size() && r.missed800[row]) ++r.missed_unreached;
    }
    if (std::getenv("FINDABILITY_DETAIL") != nullptr) miss_detail(d, index, seen, r);
  }
  r.off_layer = off;
  r.top = lumora::read_entry_point_snapshot(index).max_level;
}

using LumoraSearch = int (*)(const IndexHandle*, const float*, size_t, size_t, FfiSearchResult*,
                             size_t*);

Row run_lumora(const Dataset& d, bool batch, unsigned threads, unsigned rep, LumoraSearch fn,
               bool graph) {
  Row r;
  r.build = batch ? "lumora hnsw_insert_batch" : "lumora hnsw_insert";
  r.threads = threads;
  r.rep = rep;
  IndexHandle* h = hnsw_new(d.dim, 16, 100);
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  if (batch) {
    std::vector<std::uint64_t> ids(d.n);
    std::iota(ids.begin(), ids.end(), 0);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const int got = hnsw_insert_batch(h, ids.data(), d.base.data(), d.n, d.dim);
    if (got != int(d.n)) std::printf("hnsw_insert_batch returned %d\n", got);
  } else {
    parallel_for(d.n, threads, [&](std::size_t i) {
      if (hnsw_insert(h, i, 0, &d.base[i * d.dim], d.dim) != 0) std::printf("insert failed\n");
    });
  }
  r.seconds = seconds_since(t0);
  r.cpu = cpu_seconds() - c0;
  if (hnsw_len(h) != d.n) std::printf("hnsw_len %zu of %zu\n", hnsw_len(h), d.n);
  measure(
      d, [&](std::size_t ef) { hnsw_set_ef_search(h, ef); },
      [&](const float* q, std::size_t k, std::vector<std::uint64_t>& got) {
        thread_local std::vector<FfiSearchResult> out;
        out.resize(k);
        std::size_t cnt = 0;
        if (fn(h, q, d.dim, k, out.data(), &cnt) != 0) return;
        for (std::size_t i = 0; i < cnt; ++i) got.push_back(out[i].id_lo);
      },
      r);
  if (graph) graph_counts(d, h, r);
  hnsw_free(h);
  return r;
}

Row run_hnswlib(const Dataset& d, unsigned threads, unsigned rep) {
  Row r;
  r.build = "hnswlib addPoint";
  r.threads = threads;
  r.rep = rep;
  hnswlib::InnerProductSpace space(d.dim);
  hnswlib::HierarchicalNSW<float> alg(&space, d.n, 16, 100);
  std::vector<float> normalized = d.base;
  normalize_rows(normalized, d.dim);
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  parallel_for(d.n, threads, [&](std::size_t i) { alg.addPoint(&normalized[i * d.dim], i); });
  r.seconds = seconds_since(t0);
  r.cpu = cpu_seconds() - c0;
  measure(
      d, [&](std::size_t ef) { alg.setEf(ef); },
      [&](const float* q, std::size_t k, std::vector<std::uint64_t>& got) {
        thread_local std::vector<float> nq;
        nq.assign(q, q + d.dim);
        normalize_rows(nq, d.dim);
        auto res = alg.searchKnn(nq.data(), k);
        while (!res.empty()) {
          got.push_back(res.top().second);
          res.pop();
        }
      },
      r);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = "synthetic", builds = "batch,single,hnswlib", path = "fast";
  std::size_t n = 100000, nq = 2000, fashion_n = 60000;
  unsigned repeat = 1;
  bool graph = true;
  std::string fashion_dir = "build/data/fashion-mnist";
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> threads = {1, 4, hw};
  g_query_threads = hw;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--dataset") which = next();
    else if (a == "--n") n = std::strtoull(next(), nullptr, 10);
    else if (a == "--fashion-n") fashion_n = std::strtoull(next(), nullptr, 10);
    else if (a == "--queries") nq = std::strtoull(next(), nullptr, 10);
    else if (a == "--threads") threads = parse_counts(next());
    else if (a == "--builds") builds = next();
    else if (a == "--repeat") repeat = unsigned(std::max(1ul, std::strtoul(next(), nullptr, 10)));
    else if (a == "--fashion-dir") fashion_dir = next();
    else if (a == "--search") path = next();
    else if (a == "--no-graph") graph = false;
    else if (a == "--build-only") g_build_only = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const LumoraSearch fn = path == "standard" ? hnsw_search : hnsw_search_fast;
  auto wanted = [&](const char* b) { return builds.find(b) != std::string::npos; };

  std::vector<Dataset> sets;
  if (which == "all" || which == "synthetic") sets.push_back(make_synthetic(n, nq, 128));
  if (which == "all" || which == "fashion") {
    Dataset f;
    if (load_fashion(fashion_dir, fashion_n, nq, f)) sets.push_back(std::move(f));
    else std::printf("(Fashion-MNIST not found in %s; skipped)\n", fashion_dir.c_str());
  }
  std::printf("# Findability of stored rows (M 16, ef_construction 100, cosine, k 10, %s search)\n",
              path.c_str());
  for (Dataset& d : sets) {
    compute_truth(d);
    std::printf("\n## %s, %zu queries\n\n", d.name.c_str(), d.nq);
    print_header();
    for (unsigned t : threads) {
      for (unsigned rep = 0; rep < repeat; ++rep) {
        double href = 0;
        if (wanted("hnswlib")) {
          const Row r = run_hnswlib(d, t, rep);
          href = r.seconds;
          print_row(d, r);
        }
        if (wanted("single")) {
          Row r = run_lumora(d, false, t, rep, fn, graph);
          r.hnswlib_seconds = href;
          print_row(d, r);
        }
        if (wanted("batch")) {
          Row r = run_lumora(d, true, t, rep, fn, graph);
          r.hnswlib_seconds = href;
          print_row(d, r);
        }
      }
    }
  }
  return 0;
}
