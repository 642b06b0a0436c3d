// The graph index core: what the layer search costs on a built graph, single
// and multi-threaded; the batched stored-vector distances against one at a
// time; and the reader locks the hot paths take.
//
//   bench_hnsw_core [--benchmark_filter=...]
//
// BM_FallbackDistance/<dim>/<mode>: cosine distance of one query to 16 stored
// vectors of a length without a specialised kernel. mode 0: the stored-vector
// distance of the vector-quantized module (norms recomputed on every call);
// mode 1: the metric dispatch one vector at a time (norms cached per vector);
// mode 2: the metric dispatch on all 16 at once (one accumulator per lane).
// All three give bit-identical distances.
//
// BM_Insert/<dim>/<batched>/<metric>: single insertion into a fresh index
// (the cosine kernels from cached self dot products at 128, the in-order
// stored-vector sums at 100 and 784).
//
// BM_SearchLayer/<dim>/<batched>: one query per iteration (greedy descent,
// then layer 0 with breadth 64) on a graph of 20000 nodes built by insert,
// with the neighbours of a candidate measured together (1) or one at a time
// (0); run with 1 to 12 threads to see what the shared locks cost.
//
// BM_ReadLock/<kind>: lock_shared + unlock_shared of one lock by every
// thread; kind 0 std::shared_mutex, 1 CompactRwLock, 2 DistributedRwLock.
//
// BM_EntryRead/<mode>: the entry point, top level and entry node as every
// search reads them, under the read locks (0) or without writing (1).
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "hnsw/index.h"
#include "platform/rw_lock.h"

namespace {

using namespace lumora;

std::vector<float> gaussian(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (auto& x : v) x = g(rng);
  return v;
}

// ---------------------------------------------------------------------------

void BM_FallbackDistance(benchmark::State& state) {
  const std::size_t dim = static_cast<std::size_t>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  std::mt19937 rng(1);
  std::vector<QuantizedVector> store;
  for (int j = 0; j < 16; ++j) store.push_back(quantize(F32Array(gaussian(rng, dim)), Precision::F32));
  QuantizedVector q = quantize(F32Array(gaussian(rng, dim)), Precision::F32);
  const VectorRef qr = make_vector_ref(q);
  std::vector<VectorRef> refs;
  for (auto& s : store) refs.push_back(make_vector_ref(s));
  std::vector<const VectorRef*> ptrs;
  for (auto& r : refs) ptrs.push_back(&r);
  float out[16];
  for (auto _ : state) {
    if (mode == 0) {
      for (int j = 0; j < 16; ++j) out[j] = quantized_cosine_distance(q, store[j]);
    } else if (mode == 1) {
      for (int j = 0; j < 16; ++j) out[j] = metric_distance_by(0, qr, refs[j]);
    } else {
      metric_distance_many(0, qr, ptrs.data(), 16, out);
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_FallbackDistance)
    ->ArgsProduct({{100, 784, 960}, {0, 1, 2}})
    ->ArgNames({"dim", "mode"});

// ---------------------------------------------------------------------------

struct BuiltGraph {
  std::unique_ptr<HnswIndex> index;
  std::vector<std::vector<float>> queries;
};

// Built once per dimension with several inserting threads.
const BuiltGraph& graph(std::size_t dim) {
  static std::mutex mu;
  static std::map<std::size_t, std::unique_ptr<BuiltGraph>> graphs;
  std::lock_guard g(mu);
  auto& slot = graphs[dim];
  if (slot) return *slot;
  slot = std::make_unique<BuiltGraph>();
  HnswConfig cfg;
  cfg.metric = 1;
  slot->index = hnsw_index_new(dim, cfg);
  const int n = 20000;
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  {
    std::mt19937 rng(7);
    (void)insert(*slot->index, 0, gaussian(rng, dim));
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      seed_level_rng(200 + t);
      for (int i = 1 + t; i < n; i += threads) (void)insert(*slot->index, i, gaussian(rng, dim));
    });
  }
  for (auto& th : pool) th.join();
  std::mt19937 rng(9);
  for (int i = 0; i < 256; ++i) slot->queries.push_back(gaussian(rng, dim));
  return *slot;
}

void BM_SearchLayer(benchmark::State& state) {
  const std::size_t dim = static_cast<std::size_t>(state.range(0));
  const bool batched = state.range(1) != 0;
  const BuiltGraph& g = graph(dim);
  const HnswIndex& idx = *g.index;
  set_batched_layer_distances(batched);
  std::vector<QuantizedVector> qs;
  for (const auto& q : g.queries) qs.push_back(quantize(F32Array(q), Precision::F32));
  std::vector<VectorRef> qrefs;
  for (const auto& q : qs) qrefs.push_back(make_vector_ref(q));
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 17;
  std::size_t found = 0;
  for (auto _ : state) {
    const VectorRef& qr = qrefs[i++ % qrefs.size()];
    const EntryPointSnapshot snap = read_entry_point_snapshot(idx);
    const HnswNode* entry = idx.node_map.find(*snap.entry_point);
    std::vector<IdCandidate> e{IdCandidate(entry->id, metric_distance(idx, qr, entry->vector(idx.vector_slots)))};
    for (std::uint64_t l = snap.max_level; l > 0; --l) {
      e = search_layer(idx, idx.vector_slots, qr, e, 1, l);
    }
    auto r = search_layer(idx, idx.vector_slots, qr, e, 64, 0);
    found += r.size();
    benchmark::DoNotOptimize(r.data());
  }
  set_batched_layer_distances(true);
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_SearchLayer)
    ->ArgsProduct({{128, 784}, {0, 1}})
    ->ArgNames({"dim", "batched"})
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(12)
    ->UseRealTime();

// Single-threaded insertion of 5000 vectors into a fresh index, per insertion,
// under the cosine (0) or Euclidean (1) metric.
void BM_Insert(benchmark::State& state) {
  const std::size_t dim = static_cast<std::size_t>(state.range(0));
  set_batched_layer_distances(state.range(1) != 0);
  std::mt19937 rng(3);
  std::vector<std::vector<float>> data;
  for (int i = 0; i < 5000; ++i) data.push_back(gaussian(rng, dim));
  for (auto _ : state) {
    HnswConfig cfg;
    cfg.metric = static_cast<std::uint8_t>(state.range(2));
    auto idx = hnsw_index_new(dim, cfg);
    seed_level_rng(5);
    for (int i = 0; i < 5000; ++i) (void)insert(*idx, i, data[i]);
    benchmark::DoNotOptimize(idx.get());
  }
  set_batched_layer_distances(true);
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_Insert)
    ->ArgsProduct({{100, 128, 784}, {0, 1}, {0, 1}})
    ->ArgNames({"dim", "batched", "metric"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The reference library on the same data and breadth (its own graph, built
// with M 16 and ef_construction 100), for scale.
void BM_HnswlibSearch(benchmark::State& state) {
  const std::size_t dim = static_cast<std::size_t>(state.range(0));
  static std::mutex mu;
  static std::map<std::size_t, std::pair<std::unique_ptr<hnswlib::L2Space>,
                                         std::unique_ptr<hnswlib::HierarchicalNSW<float>>>> built;
  hnswlib::HierarchicalNSW<float>* h;
  {
    std::lock_guard g(mu);
    auto& slot = built[dim];
    if (!slot.second) {
      slot.first = std::make_unique<hnswlib::L2Space>(dim);
      slot.second = std::make_unique<hnswlib::HierarchicalNSW<float>>(slot.first.get(), 20000, 16, 100);
      const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
          std::mt19937 rng(100 + t);
          for (int i = t; i < 20000; i += threads) {
            auto v = gaussian(rng, dim);
            slot.second->addPoint(v.data(), static_cast<hnswlib::labeltype>(i));
          }
        });
      }
      for (auto& th : pool) th.join();
      slot.second->setEf(64);
    }
    h = slot.second.get();
  }
  std::vector<std::vector<float>> queries;
  std::mt19937 rng(9);
  for (int i = 0; i < 256; ++i) queries.push_back(gaussian(rng, dim));
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 17;
  for (auto _ : state) {
    auto r = h->searchKnn(queries[i++ % queries.size()].data(), 10);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HnswlibSearch)->Arg(128)->Arg(784)->ArgName("dim")->Threads(1)->Threads(8)->UseRealTime();

// ---------------------------------------------------------------------------

template <class Lock>
void read_lock_loop(benchmark::State& state, Lock& lock) {
  for (auto _ : state) {
    lock.lock_shared();
    benchmark::ClobberMemory();
    lock.unlock_shared();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadLock(benchmark::State& state) {
  static std::shared_mutex shared;
  static platform::CompactRwLock compact;
  static platform::DistributedRwLock distributed;
  switch (state.range(0)) {
    case 0: read_lock_loop(state, shared); break;
    case 1: read_lock_loop(state, compact); break;
    default: read_lock_loop(state, distributed); break;
  }
}
BENCHMARK(BM_ReadLock)->Arg(0)->Arg(1)->Arg(2)->ArgName("kind")->Threads(1)->Threads(4)->Threads(12)->UseRealTime();

// What every search does first: read the entry point and the top level and
// find the entry node. mode 0: as under the two read locks (entry point,
// top level inside it) with a node-map lookup; mode 1: the sequence-counted
// snapshot and the cached entry node, which write nothing shared.
void BM_EntryRead(benchmark::State& state) {
  static const std::unique_ptr<HnswIndex> index = [] {
    std::unique_ptr<HnswIndex> idx = hnsw_index_new(4, HnswConfig{});
    std::mt19937 rng(3);
    for (u128 id = 1; id <= 64; ++id) {
      HnswNode* n = register_node(*idx, id, quantize(F32Array(gaussian(rng, 4)), Precision::F32), 1);
      publish_node(*idx, n);
    }
    raise_entry_point(*idx, 7, 1);
    return idx;
  }();
  const HnswIndex& idx = *index;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      std::optional<u128> e;
      std::uint64_t top = 0;
      {
        std::shared_lock ge(idx.entry_point_lock);
        {
          std::shared_lock gl(idx.max_level_lock);
          top = idx.max_level;
        }
        e = idx.entry_point;
      }
      benchmark::DoNotOptimize(top);
      benchmark::DoNotOptimize(idx.node_map.find(*e));
    } else {
      const EntryPointSnapshot snap = read_entry_point_snapshot(idx);
      benchmark::DoNotOptimize(snap.max_level);
      benchmark::DoNotOptimize(find_entry_node(idx, *snap.entry_point));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryRead)->Arg(0)->Arg(1)->ArgName("mode")->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
