// Build time of one index through the public interface alone, so that the
// same source can be linked against any version of the shared library and
// two versions compared on one machine.
//
//   bench_build_time synthetic|fashion batch|single THREADS [FASHION_DIR]
//
// Builds the seeded clustered set (100 000 x 128, as bench_findability) or
// Fashion-MNIST's 60 000 training images with M 16 and ef_construction 100:
// `batch` is one hnsw_insert_batch with the worker pool limited to THREADS,
// `single` is hnsw_insert from THREADS host threads. Prints the wall time
// and the CPU time of the process during the build.
//
// Against another build of the library, e.g. an older commit's:
//   g++ -O2 -std=c++20 -Ibench -Iinclude bench/build_time.cpp -o bt_old -LOLD/build/src
//       -llumora_index -ltbb -Wl,-rpath,OLD/build/src -pthread
// then alternate runs of both binaries and compare the CPU times.
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "lumora_index.h"

namespace {

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bench_data;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s synthetic|fashion batch|single THREADS [FASHION_DIR]\n",
                 argv[0]);
    return 2;
  }
  const std::string_view set = argv[1], mode = argv[2];
  const unsigned threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const char* dir = argc > 4 ? argv[4] : "build/data/fashion-mnist";
  Dataset d;
  if (set == "synthetic") {
    d = make_synthetic(100000, 10, 128);
  } else if (!load_fashion(dir, 60000, 10, d)) {
    std::fprintf(stderr, "no Fashion-MNIST files in %s\n", dir);
    return 1;
  }
  IndexHandle* h = hnsw_new(d.dim, 16, 100);
  std::vector<std::uint64_t> ids(d.n);
  for (std::size_t i = 0; i < d.n; ++i) ids[i] = i;
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  if (mode == "batch") {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const int got = hnsw_insert_batch(h, ids.data(), d.base.data(), d.n, d.dim);
    if (got != static_cast<int>(d.n)) std::printf("hnsw_insert_batch returned %d\n", got);
  } else {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < d.n;) {
          (void)hnsw_insert(h, i, 0, &d.base[i * d.dim], d.dim);
        }
      });
    }
    for (auto& t : pool) t.join();
  }
  const double wall = seconds_since(t0), cpu = cpu_seconds() - c0;
  std::printf("%s %s %u wall %.3f cpu %.3f len %zu\n", argv[1], argv[2], threads, wall, cpu,
              hnsw_len(h));
  hnsw_free(h);
  return 0;
}
