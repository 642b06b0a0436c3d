// Distance-kernel throughput at each processor level the machine offers, the
// dimension-specialised kernels, and hnswlib's distance functions on the same
// data. At the end a table gives lumora time / hnswlib time per size.
//
//   bench_kernels [--benchmark_filter=...] [--benchmark_repetitions=N]
//
// With repetitions the table uses the fastest repetition of each benchmark.
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "distance/dim_kernels.h"
#include "distance/kernels.h"
#include "distance/simd_level.h"
#include "product_quantizer/product_quantizer.h"
#include "vector_quantized/quantized.h"

namespace {

using lumora::Operand;
using lumora::SimdLevel;

// These sizes are both the registered benchmarks and the table columns. 784 and 960 have no case
// in main's switch, so their dim/ entries print as "-".
const std::size_t kDims[] = {128, 384, 768, 784, 960, 1536};

// A query and a pool of vectors that stays in the L2 cache: each iteration
// computes the distance of the query to every vector of the pool.
struct Pool {
  std::size_t dim;
  std::size_t count;
  std::vector<float> query;
  std::vector<float> data;

  // The pool holds about 65536 floats (256 KiB) at each size: 512 vectors at 128 dimensions, 42 at
  // 1536. The floor of 16 vectors would apply only above 4096 dimensions. Seeding with the
  // dimension gives the same data for a size in every run.
  explicit Pool(std::size_t d) : dim(d), count(std::max<std::size_t>(16, 65536 / d)) {
    std::mt19937 gen(static_cast<std::uint32_t>(d));
    std::normal_distribution<float> g(0.0f, 1.0f);
    query.resize(d);
    for (auto& x : query) x = g(gen);
    data.resize(count * d);
    for (auto& x : data) x = g(gen);
  }
  const float* row(std::size_t i) const { return data.data() + i * dim; }
};

// Builds each pool on first use and returns the same one afterwards. The registered lambdas keep
// references to these pools, which works because std::map never moves its elements on insertion
// and the static map outlives the runs.
const Pool& pool(std::size_t dim) {
  static std::map<std::size_t, Pool> pools;
  auto it = pools.find(dim);
  if (it == pools.end()) it = pools.emplace(dim, Pool(dim)).first;
  return it->second;
}

// Times f over the whole pool once per iteration. Summing into sink and handing it to
// DoNotOptimize keeps the compiler from dropping the distance calls.
template <class F>
void run(benchmark::State& state, const Pool& p, F f) {
  float sink = 0.0f;
  for (auto _ : state) {
    for (std::size_t i = 0; i < p.count; ++i) sink += f(p.query.data(), p.row(i));
    benchmark::DoNotOptimize(sink);
  }
  // One item is one distance, so items_per_second can be inverted to time per distance whatever
  // the pool size.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.count));
  // Counts the pool vectors only, at 4 bytes per float; the query is not included. At 128
  // dimensions an iteration is 512 * 128 * 4 = 262144 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.count * p.dim * 4));
}

// l must be 0 to 3, in the order of kLevels, since main uses one number for the name, the kernels
// and the SimdLevel cast.
const char* level_name(int l) {
  static const char* names[] = {"scalar", "sse41", "avx2", "avx512"};
  return names[l];
}

using Kernel = float (*)(Operand, Operand) noexcept;

struct LevelKernels {
  Kernel l2, dot;
};
// Indexed by level number. main reads rows only up to the detected level, so kernels above it are
// never called.
const LevelKernels kLevels[] = {
    {lumora::l2_squared_scalar, lumora::dot_scalar},
    {lumora::l2_squared_sse, lumora::dot_sse},
    {lumora::l2_squared_avx2, lumora::dot_avx2},
    {lumora::l2_squared_avx512, lumora::dot_avx512},
};

// Per benchmark name, nanoseconds per distance, filled by the reporter.
std::map<std::string, double> g_ns_per_item;

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // With --benchmark_repetitions the fastest repetition counts: on a shared
  // machine the others mostly measure interference.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregate rows such as mean or stddev are skipped too, because a stddev taken as a speed
      // would corrupt the minimum.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const auto items = r.counters.find("items_per_second");
      // A benchmark that sets no item count, such as pq_train, is left out here.
      if (items == r.counters.end() || items->second.value <= 0) continue;
      // Items per second to nanoseconds per item: 2e7 distances per second give 50 ns.
      const double ns = 1e9 / items->second.value;
      const std::string name = r.run_name.str();
      // Repetitions share one run name, so they compete for a single entry and the smallest time
      // stays.
      const auto it = g_ns_per_item.find(name);
      if (it == g_ns_per_item.end() || ns < it->second) g_ns_per_item[name] = ns;
    }
    // The base class still prints the usual console lines; this override only collects on the way.
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_ratios(int max_level) {
  std::printf("\nlumora time / hnswlib time per distance (below 1: lumora faster)\n");
  std::printf("%-26s", "kernel");
  for (std::size_t d : kDims) std::printf("%8zu", d);
  std::printf("\n");
  // Prints one table line by looking up "name/dim" for both sides. The prefixes passed in must
  // match the names registered in main exactly, or the cells turn into "-".
  auto row = [&](const std::string& label, const std::string& ours, const std::string& ref) {
    std::printf("%-26s", label.c_str());
    for (std::size_t d : kDims) {
      const auto a = g_ns_per_item.find(ours + "/" + std::to_string(d));
      const auto b = g_ns_per_item.find(ref + "/" + std::to_string(d));
      // A missing side is normal: a --benchmark_filter may have excluded it, or the size has no
      // specialised kernel.
      if (a == g_ns_per_item.end() || b == g_ns_per_item.end()) {
        std::printf("%8s", "-");
      } else {
        // 20 ns against 40 ns prints 0.500.
        std::printf("%8.3f", a->second / b->second);
      }
    }
    std::printf("\n");
  };
  // Starts at 1, so the scalar kernels are measured but get no row in the table.
  for (int l = 1; l <= max_level; ++l) {
    row(std::string("l2_squared_") + level_name(l), std::string("l2/") + level_name(l),
        "hnswlib/L2Sqr");
    row(std::string("dot_") + level_name(l), std::string("dot/") + level_name(l),
        "hnswlib/InnerProduct");
  }
  row("euclidean_dim_N", "dim/euclidean", "hnswlib/L2Sqr");
  row("dot_dim_N", "dim/dot", "hnswlib/InnerProduct");
  // hnswlib has no cosine distance (its users normalise and take the inner
  // product); these rows set three sums against its one.
  for (int l = 1; l <= max_level; ++l) {
    row(std::string("cosine_distance_") + level_name(l) + " *", std::string("cosine/") + level_name(l),
        "hnswlib/InnerProduct");
  }
  row("cosine_dim_N *", "dim/cosine", "hnswlib/InnerProduct");
  std::printf("* three sums (a.b, a.a, b.b) against hnswlib's one inner product\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int max_level = static_cast<int>(lumora::detect_simd_level());
  for (std::size_t d : kDims) {
    const Pool& p = pool(d);
    std::string ds(1, '/');  // not `"/" + std::string`: GCC 12's false -Wrestrict at -O3
    ds += std::to_string(d);
    for (int l = 0; l <= max_level; ++l) {
      // Copied into the lambdas below, as they run only after this loop has ended.
      const LevelKernels k = kLevels[l];
      const auto lv = static_cast<SimdLevel>(l);
      benchmark::RegisterBenchmark((std::string("l2/") + level_name(l) + ds).c_str(),
                                   [&p, k, d](benchmark::State& s) {
                                     run(s, p, [k, d](const float* a, const float* b) {
                                       return k.l2(Operand(a, d), Operand(b, d));
                                     });
                                   });
      benchmark::RegisterBenchmark((std::string("dot/") + level_name(l) + ds).c_str(),
                                   [&p, k, d](benchmark::State& s) {
                                     run(s, p, [k, d](const float* a, const float* b) {
                                       return k.dot(Operand(a, d), Operand(b, d));
                                     });
                                   });
      // Cosine takes the level as an argument, so it needs no entry in kLevels.
      benchmark::RegisterBenchmark((std::string("cosine/") + level_name(l) + ds).c_str(),
                                   [&p, lv, d](benchmark::State& s) {
                                     run(s, p, [lv, d](const float* a, const float* b) {
                                       return lumora::cosine_distance(lv, Operand(a, d),
                                                                      Operand(b, d));
                                     });
                                   });
    }
    // The named dimension-specialised members, as the metric dispatch calls
    // them (at the process level).
    using DimFn = float (*)(const float*, const float*) noexcept;
    // The order dot, euclidean, cosine must match dim_names below. Entries left null by the switch
    // are skipped at registration.
    DimFn dim_fns[3] = {nullptr, nullptr, nullptr};
    switch (d) {
      case 128:
        dim_fns[0] = lumora::dot_dim_128, dim_fns[1] = lumora::euclidean_dim_128,
        dim_fns[2] = lumora::cosine_dim_128;
        break;
      case 384:
        dim_fns[0] = lumora::dot_dim_384, dim_fns[1] = lumora::euclidean_dim_384,
        dim_fns[2] = lumora::cosine_dim_384;
        break;
      case 768:
        dim_fns[0] = lumora::dot_dim_768, dim_fns[1] = lumora::euclidean_dim_768,
        dim_fns[2] = lumora::cosine_dim_768;
        break;
      case 1536:
        dim_fns[0] = lumora::dot_dim_1536, dim_fns[1] = lumora::euclidean_dim_1536,
        dim_fns[2] = lumora::cosine_dim_1536;
        break;
      default:
        break;
    }
    const char* dim_names[] = {"dim/dot", "dim/euclidean", "dim/cosine"};
    for (int f = 0; f < 3; ++f) {
      if (!dim_fns[f]) continue;
      const DimFn fn = dim_fns[f];
      // These functions have their length built in and take two bare pointers, so they go to run
      // without a wrapper.
      benchmark::RegisterBenchmark((std::string(dim_names[f]) + ds).c_str(),
                                   [&p, fn](benchmark::State& s) { run(s, p, fn); });
    }
    // hnswlib's functions as its spaces select them for this build.
    benchmark::RegisterBenchmark(("hnswlib/L2Sqr" + ds).c_str(), [&p, d](benchmark::State& s) {
      // The space must live until run returns, because param points at the dimension stored inside
      // it. Creating it here also keeps the setup out of the timed loop.
      hnswlib::L2Space space(d);
      const auto fn = space.get_dist_func();
      const void* param = space.get_dist_func_param();
      run(s, p, [fn, param](const float* a, const float* b) { return fn(a, b, param); });
    });
    benchmark::RegisterBenchmark(("hnswlib/InnerProduct" + ds).c_str(),
                                 [&p, d](benchmark::State& s) {
                                   hnswlib::InnerProductSpace space(d);
                                   const auto fn = space.get_dist_func();
                                   const void* param = space.get_dist_func_param();
                                   run(s, p, [fn, param](const float* a, const float* b) {
                                     return fn(a, b, param);
                                   });
                                 });
  }

  // Stored-vector distances and quantizer operations at 768 floats.
  {
    const Pool& p = pool(768);
    for (auto prec : {lumora::Precision::F32, lumora::Precision::F16, lumora::Precision::BF16}) {
      // Indexed by the Precision value, so the order must follow the enum.
      static const char* pn[] = {"f32", "f16", "bf16"};
      benchmark::RegisterBenchmark(
          (std::string("quantized_dot/") + pn[static_cast<int>(prec)] + "/768").c_str(),
          [&p, prec](benchmark::State& s) {
            // Query and pool are converted before the timed loop, so only quantized_dot is
            // measured, over 85 vectors at 768 dimensions.
            std::vector<lumora::QuantizedVector> q;
            for (std::size_t i = 0; i < p.count; ++i) {
              q.push_back(lumora::quantize(
                  lumora::F32Array(std::vector<float>(p.row(i), p.row(i) + p.dim)), prec));
            }
            const auto qq = lumora::quantize(lumora::F32Array(p.query), prec);
            float sink = 0.0f;
            for (auto _ : s) {
              for (const auto& v : q) sink += lumora::quantized_dot(qq, v);
              benchmark::DoNotOptimize(sink);
            }
            s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations() * q.size()));
          });
    }
  }
  // Training is timed as a whole, with the iteration count fixed at one per repetition. The
  // samples are generated outside the timed loop from a fixed seed.
  benchmark::RegisterBenchmark("pq_train/n=20000,d=128,seg=8,bits=8", [](benchmark::State& s) {
    std::mt19937 gen(1);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<std::vector<float>> samples(20000, std::vector<float>(128));
    for (auto& v : samples) {
      for (auto& x : v) x = g(gen);
    }
    for (auto _ : s) {
      auto r = lumora::pq_train(samples, 8, 8);
      benchmark::DoNotOptimize(r.ok());
    }
  })->Unit(benchmark::kMillisecond)->Iterations(1);

  // Takes the --benchmark flags out of argv; it has to come before the run, which obeys the filter
  // and repetition settings.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, since the reporter fills g_ns_per_item while the benchmarks execute.
  print_ratios(max_level);
  benchmark::Shutdown();
  return 0;
}
