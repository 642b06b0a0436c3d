// The benchmark host: drives the library through its C interface the way an
// embedding process would, and measures it side by side with hnswlib built in
// the same program with the same graph parameters.
//
//   bench_host [--dataset synthetic|fashion|all] [--n N] [--queries Q]
//              [--threads 1,4,15] [--fashion-dir DIR] [--skip-single]
//
// Every figure of one run comes from the same process on the same machine, so
// the ratios between the two libraries are what to read; absolute times vary
// with the machine's load.
#include <hnswlib/hnswlib.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "lumora_index.h"

namespace {

using namespace bench_data;

template <class Fn>
double recall_of(const Dataset& d, Fn&& search_one) {
  std::size_t hit = 0;
  std::vector<std::uint64_t> got;
  for (std::size_t q = 0; q < d.nq; ++q) {
    got.clear();
    search_one(&d.queries[q * d.dim], got);
    const std::uint32_t* t = &d.truth[q * kTruth];
    for (auto id : got)
      for (std::size_t j = 0; j < kK; ++j)
        if (t[j] == id) {
          ++hit;
          break;
        }
  }
  return double(hit) / double(d.nq * kK);
}

// Queries per second of one thread over all queries (best of two passes).
template <class Fn>
double qps_of(const Dataset& d, Fn&& search_one) {
  std::vector<std::uint64_t> got;
  double best = 0;
  for (int pass = 0; pass < 2; ++pass) {
    auto t0 = Clock::now();
    for (std::size_t q = 0; q < d.nq; ++q) {
      got.clear();
      search_one(&d.queries[q * d.dim], got);
    }
    best = std::max(best, double(d.nq) / seconds_since(t0));
  }
  return best;
}

using LumoraSearch = int (*)(const IndexHandle*, const float*, size_t, size_t, FfiSearchResult*,
                             size_t*);

struct Hnswlib {
  std::unique_ptr<hnswlib::InnerProductSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> alg;
  std::vector<float> normalized;  // inner product on unit vectors = cosine
};

Hnswlib hnswlib_new(const Dataset& d) {
  Hnswlib h;
  h.space = std::make_unique<hnswlib::InnerProductSpace>(d.dim);
  h.alg = std::make_unique<hnswlib::HierarchicalNSW<float>>(h.space.get(), d.n, 16, 100);
  h.normalized = d.base;
  normalize_rows(h.normalized, d.dim);
  return h;
}

void parallel_for_rows(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& f) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) f(i);
    });
  for (auto& t : ts) t.join();
}

void print_search_table(const Dataset& d, IndexHandle* h, Hnswlib& ref, const char* graph) {
  std::printf("\n### %s: search, one thread, recall@10 and QPS (%s)\n\n", d.name.c_str(), graph);
  std::printf("| ef | hnswlib recall | hnswlib QPS | standard recall | standard QPS | fast recall | fast QPS | flat-cache recall | flat-cache QPS | standard/hnswlib | fast/hnswlib | flat/hnswlib |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  hnsw_build_flat_cache(h);
  std::vector<FfiSearchResult> out(kK);
  for (std::size_t ef : {50, 100, 200}) {
    ref.alg->setEf(ef);
    auto hs = [&](const float* q, std::vector<std::uint64_t>& got) {
      // hnswlib searches the normalised query; lumora normalises itself.
      thread_local std::vector<float> nq;
      nq.assign(q, q + d.dim);
      normalize_rows(nq, d.dim);
      auto r = ref.alg->searchKnn(nq.data(), kK);
      while (!r.empty()) {
        got.push_back(r.top().second);
        r.pop();
      }
    };
    double hr = recall_of(d, hs), hq = qps_of(d, hs);
    hnsw_set_ef_search(h, ef);
    double lr[3], lq[3];
    LumoraSearch fns[3] = {hnsw_search, hnsw_search_fast, hnsw_search_ultra};
    for (int p = 0; p < 3; ++p) {
      auto ls = [&](const float* q, std::vector<std::uint64_t>& got) {
        std::size_t cnt = 0;
        if (fns[p](h, q, d.dim, kK, out.data(), &cnt) != 0) return;
        for (std::size_t i = 0; i < cnt; ++i) got.push_back(out[i].id_lo);
      };
      lr[p] = recall_of(d, ls);
      lq[p] = qps_of(d, ls);
    }
    std::printf("| %zu | %.4f | %.0f | %.4f | %.0f | %.4f | %.0f | %.4f | %.0f | %.2f | %.2f | %.2f |\n",
                ef, hr, hq, lr[0], lq[0], lr[1], lq[1], lr[2], lq[2], lq[0] / hq, lq[1] / hq,
                lq[2] / hq);
  }
  std::fflush(stdout);
}

void run_single(const Dataset& d) {
  std::printf("\n## %s: single insertion, one thread (M 16, ef_construction 100, cosine)\n\n",
              d.name.c_str());
  Hnswlib ref = hnswlib_new(d);
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < d.n; ++i) ref.alg->addPoint(&ref.normalized[i * d.dim], i);
  double ht = seconds_since(t0);

  IndexHandle* h = hnsw_new(d.dim, 16, 100);
  t0 = Clock::now();
  for (std::size_t i = 0; i < d.n; ++i) hnsw_insert(h, i, 0, &d.base[i * d.dim], d.dim);
  double lt = seconds_since(t0);
  std::printf("| library | inserts/s | ratio to hnswlib |\n|---|---|---|\n");
  std::printf("| hnswlib addPoint | %.0f | 1.00 |\n", double(d.n) / ht);
  std::printf("| lumora hnsw_insert | %.0f | %.2f |\n", double(d.n) / lt, ht / lt);
  print_search_table(d, h, ref, "graphs built one insertion at a time");
  hnsw_free(h);
}

void run_batch(const Dataset& d, const std::vector<unsigned>& thread_counts) {
  std::printf("\n## %s: parallel build (M 16, ef_construction 100, cosine)\n\n", d.name.c_str());
  std::printf("| threads | hnswlib addPoint rows/s | lumora hnsw_insert_batch rows/s | ratio | hnswlib recall@10 ef 50/100/200 | lumora fast recall@10 ef 50/100/200 |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::vector<std::uint64_t> ids(d.n);
  std::iota(ids.begin(), ids.end(), 0);
  for (unsigned threads : thread_counts) {
    Hnswlib ref = hnswlib_new(d);
    auto t0 = Clock::now();
    parallel_for_rows(d.n, threads,
                      [&](std::size_t i) { ref.alg->addPoint(&ref.normalized[i * d.dim], i); });
    double ht = seconds_since(t0);

    IndexHandle* h = hnsw_new(d.dim, 16, 100);
    double lt;
    {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      t0 = Clock::now();
      int r = hnsw_insert_batch(h, ids.data(), d.base.data(), d.n, d.dim);
      lt = seconds_since(t0);
      if (r != int(d.n)) std::printf("hnsw_insert_batch returned %d\n", r);
    }
    char hrec[64], lrec[64];
    int hp = 0, lp = 0;
    std::vector<FfiSearchResult> out(kK);
    for (std::size_t ef : {50, 100, 200}) {
      ref.alg->setEf(ef);
      double hr = recall_of(d, [&](const float* q, std::vector<std::uint64_t>& got) {
        std::vector<float> nq(q, q + d.dim);
        normalize_rows(nq, d.dim);
        auto res = ref.alg->searchKnn(nq.data(), kK);
        while (!res.empty()) {
          got.push_back(res.top().second);
          res.pop();
        }
      });
      hnsw_set_ef_search(h, ef);
      double lr = recall_of(d, [&](const float* q, std::vector<std::uint64_t>& got) {
        std::size_t cnt = 0;
        if (hnsw_search_fast(h, q, d.dim, kK, out.data(), &cnt) != 0) return;
        for (std::size_t i = 0; i < cnt; ++i) got.push_back(out[i].id_lo);
      });
      hp += std::snprintf(hrec + hp, sizeof hrec - hp, "%s%.3f", ef == 50 ? "" : " / ", hr);
      lp += std::snprintf(lrec + lp, sizeof lrec - lp, "%s%.3f", ef == 50 ? "" : " / ", lr);
    }
    std::printf("| %u | %.0f | %.0f | %.2f | %s | %s |\n", threads, double(d.n) / ht,
                double(d.n) / lt, ht / lt, hrec, lrec);
    std::fflush(stdout);
    hnsw_free(h);
  }
}

std::vector<unsigned> parse_threads(const char* s) {
  std::vector<unsigned> v;
  while (*s) {
    char* end;
    unsigned long x = std::strtoul(s, &end, 10);
    if (end == s) break;
    if (x > 0) v.push_back(unsigned(x));
    s = *end ? end + 1 : end;
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = "all";
  std::size_t n = 20000, nq = 1000, fashion_n = 60000;
  std::string fashion_dir = "build/data/fashion-mnist";
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> threads = {1, 4, hw};
  bool single = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--dataset") which = next();
    else if (a == "--n") n = std::strtoull(next(), nullptr, 10);
    else if (a == "--fashion-n") fashion_n = std::strtoull(next(), nullptr, 10);
    else if (a == "--queries") nq = std::strtoull(next(), nullptr, 10);
    else if (a == "--threads") threads = parse_threads(next());
    else if (a == "--fashion-dir") fashion_dir = next();
    else if (a == "--skip-single") single = false;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::printf("# Lumora benchmark host\n\nrecall@10 against exact cosine neighbours of %zu queries; "
              "QPS of one thread; hardware threads: %u\n", nq, hw);

  std::vector<Dataset> sets;
  if (which == "all" || which == "synthetic") {
    sets.push_back(make_synthetic(n, nq, 128));
    sets.push_back(make_synthetic(n, nq, 100));
  }
  if (which == "all" || which == "fashion") {
    Dataset f;
    if (load_fashion(fashion_dir, fashion_n, nq, f)) sets.push_back(std::move(f));
    else std::printf("\n(Fashion-MNIST not found in %s; skipped)\n", fashion_dir.c_str());
  }
  for (auto& d : sets) {
    auto t0 = Clock::now();
    compute_truth(d);
    std::printf("\n(%s: exact neighbours in %.1f s)\n", d.name.c_str(), seconds_since(t0));
    if (single) run_single(d);
    run_batch(d, threads);
  }
  return 0;
}
