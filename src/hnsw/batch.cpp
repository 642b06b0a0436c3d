// Batch insertion and the parallel build.
//
// A batch first seeds a small index through the single insertion; every
// other row goes through the parallel build:
//
//   phase 1  nodes are prepared on the worker pool (level draw, conversion,
//            dense number, id table, vector slot), stored at their row
//            positions;
//   phase 2  the caller publishes them in row order in the node map and the
//            node table;
//   phase 3  the nodes are linked on the worker pool in chunks of 32, each
//            chunk from a fresh snapshot of the entry point and top level;
//
// and only then is the entry point raised, once, to the batch's highest node.
//
// The worker pool is the platform's (oneTBB on Linux, the Windows thread pool
// on Windows): its workers are started on the first parallel run of the
// process and shared by every host thread that runs one. No index lock is
// held while a parallel run is going on, so a worker never waits on a lock
// that its own caller holds.
#include "hnsw/batch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/insert_metrics.h"
#include "platform/fatal.h"
#include "platform/worker_pool.h"
#include "profiling/profiler.h"
#include "profiling/span.h"

namespace lumora {

using platform::run_on_pool;

namespace {

using Clock = MonoClock;

std::uint64_t ns_since(Clock::time_point t0) noexcept { return elapsed_ns(t0, Clock::now()); }

void record_phase(std::string_view name, std::uint64_t ns, std::uint64_t items) {
  record_operation(profiler(), name, ns, ns, items);
}

// The converted copy of row i (normalised first under the cosine metric with
// normalize on).
QuantizedVector convert_row(const HnswIndex& index, std::uint64_t i, const float* floats,
                            std::uint64_t dim, Precision precision) {
  const float* row = floats + i * dim;
  F32Array values(std::vector<float>(row, row + dim));
  const bool normalize = index.config.metric == 0 && index.config.normalize;
  return normalize ? normalize_and_quantize(std::move(values), precision)
                   : quantize(std::move(values), precision);
}

// Row i of dim floats must lie within the nfloats floats.
void check_row(std::uint64_t i, std::uint64_t dim, std::uint64_t nfloats) {
  std::uint64_t row_end = 0;
  if (__builtin_mul_overflow(i + 1, dim, &row_end) || row_end > nfloats) {
    fatal("batch row beyond the given floats");
  }
}

// Phase-1 body for rows [first, last): each row's level (drawn in row order
// when none are given) and converted copy, then the rows registered in
// groups, so that the table locks are taken once per group instead of once
// per row.
void prepare_rows(HnswIndex& index, std::size_t first, std::size_t last, std::span<const u128> ids,
                  const float* floats, std::uint64_t nfloats, std::uint64_t dim,
                  Precision precision, const std::uint64_t* levels,
                  std::vector<HnswNode*>& prepared) {
  constexpr std::size_t kGroup = 32;
  std::vector<QuantizedVector> vectors;
  std::array<std::uint64_t, kGroup> group_levels;
  std::array<HnswNode*, kGroup> nodes;
  vectors.reserve(kGroup);
  for (std::size_t g = first; g < last; g += kGroup) {
    const std::size_t size = std::min(kGroup, last - g);
    vectors.clear();
    for (std::size_t j = 0; j < size; ++j) {
      const std::uint64_t i = g + j;
      check_row(i, dim, nfloats);
      group_levels[j] = levels != nullptr ? levels[i] : random_level(index);
      vectors.push_back(convert_row(index, i, floats, dim, precision));
    }
    register_nodes(index, ids.subspan(g, size), vectors, std::span(group_levels).first(size),
                   std::span(nodes).first(size));
    for (std::size_t j = 0; j < size; ++j) prepared[g + j] = nodes[j];
  }
}

// connect_node's steps with the time of the layer searches, the selections
// and the reverse links summed.
ConnectTimings connect_timed(HnswIndex& index, const EntryPointSnapshot& snapshot, u128 id,
                             HnswNode& node, const HnswNode* entry_node) {
  ConnectTimings t;
  const HnswNode* entry = connection_entry(index, node, snapshot, entry_node);
  if (entry == nullptr) return t;

  const VectorSlots& slots = index.vector_slots;
  const VectorRef& vec = stored_vector(slots, node);
  const float d0 = metric_distance(index, vec, stored_vector(slots, *entry));
  std::vector<IdCandidate> entries{IdCandidate(entry->id, d0, entry)};

  for (std::uint64_t l = snapshot.max_level; l > node.level; --l) {
    const Clock::time_point t0 = Clock::now();
    entries = search_layer(index, slots, vec, entries, 1, l);
    t.search_ns += ns_since(t0);
  }

  const std::uint64_t ef = insertion_breadth(index.config, node_count(index), true);
  // As in connect_node, the upper layers' reverse links follow the layer-0 list.
  boost::container::small_vector<SelectedList, 4> upper(node.level);
  for (std::uint64_t l = node.level + 1; l-- > 0;) {
    Clock::time_point t0 = Clock::now();
    std::vector<IdCandidate> r = search_layer(index, slots, vec, entries, ef, l);
    t.search_ns += ns_since(t0);
    keep_layer_neighbours(r, node, l);

    const std::uint64_t limit = l == 0 ? index.config.m0 : index.config.m;
    t0 = Clock::now();
    SelectedList s = select_neighbors(index, slots, r, limit);
    t.select_ns += ns_since(t0);

    set_layer_links(index, node, l, collect_dense_numbers(index, s));
    if (!r.empty()) entries = std::move(r);
    if (l > 0) {
      upper[l - 1] = std::move(s);
      continue;
    }
    t0 = Clock::now();
    for (const u128 sid : s) (void)add_connection(index, slots, sid, id, vec, 0, limit);
    t.link_ns += ns_since(t0);
  }
  const Clock::time_point t0 = Clock::now();
  for (std::uint64_t l = node.level; l > 0; --l) {
    for (const u128 sid : upper[l - 1]) {
      (void)add_connection(index, slots, sid, id, vec, l, index.config.m);
    }
  }
  t.link_ns += ns_since(t0);
  return t;
}

std::uint64_t build(HnswIndex& index, std::span<const u128> ids, std::uint64_t count,
                    const float* floats, std::uint64_t nfloats, std::uint64_t dim,
                    const std::uint64_t* levels) {
  if (count == 0) return 0;
  std::uint64_t needed = 0;
  if (ids.size() < count || __builtin_mul_overflow(count, dim, &needed) || needed > nfloats) {
    fatal("parallel build: rows beyond the given identifiers or floats");
  }
  const bool timing = is_profiling_enabled();
  const Precision precision = index.precision;
  const std::size_t n = static_cast<std::size_t>(count);

  // Phase 1: node preparation.
  Clock::time_point t0;
  if (timing) t0 = Clock::now();
  // The prepared nodes in row order (each node carries its identifier).
  std::vector<HnswNode*> prepared(n);
  run_on_pool(0, n, 32, [&](std::size_t first, std::size_t last) {
    prepare_rows(index, first, last, ids, floats, nfloats, dim, precision, levels, prepared);
  });
  if (timing) record_phase("hnsw.phase1.quantize_parallel", ns_since(t0), count);

  // Phase 2: publication in row order.
  if (timing) t0 = Clock::now();
  const std::size_t candidate = entry_point_candidate(prepared);
  // The node registered under the entry point before the batch: when the
  // batch stores that identifier again, the chunks whose snapshot names it
  // are linked from this node, which carries the graph's links (the batch's
  // node under the identifier has none until it is linked itself).
  const std::optional<u128> old_entry_id = read_entry_point_snapshot(index).entry_point;
  const HnswNode* old_entry = old_entry_id ? index.node_map.find(*old_entry_id) : nullptr;
  for (HnswNode* p : prepared) publish_node(index, p);
  if (old_entry != nullptr && index.node_map.find(*old_entry_id) == old_entry) old_entry = nullptr;
  if (timing) record_phase("hnsw.phase2.map_insert", ns_since(t0), count);

  // Phase 3: connection, chunk by chunk. Each node of a chunk is one task.
  // Once a chunk is linked, its highest node becomes the entry point when it
  // is above the graph's top level, so that the next chunks descend through
  // the layers the batch builds instead of starting below them: with one
  // raise at the end, every node above the seeded graph's top level would be
  // linked on those layers to nothing, and the descent of every later search
  // would run through that many empty layers.
  // A chunk lasts at least as long as its slowest node, and the nodes of
  // higher levels are the slow ones (one layer search per level), so each
  // task, as it starts, takes the highest-level node not yet taken: the
  // slow nodes start first instead of last on a busy worker.
  if (timing) t0 = Clock::now();
  std::atomic<std::uint64_t> search_ns{0}, select_ns{0}, link_ns{0};
  std::array<std::uint8_t, kBatchChunkSize> order;  // positions in the chunk, slowest first
  for (std::size_t begin = 0; begin < n; begin += kBatchChunkSize) {
    const std::size_t size = std::min<std::size_t>(n - begin, kBatchChunkSize);
    auto level_at = [&](std::size_t k) { return prepared[begin + k]->level; };
    // Insertion sort by descending level, row order among equal levels.
    for (std::size_t k = 0; k < size; ++k) {
      std::size_t j = k;
      while (j > 0 && level_at(order[j - 1]) < level_at(k)) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = static_cast<std::uint8_t>(k);
    }
    std::atomic<std::size_t> next{0};
    const EntryPointSnapshot snapshot = read_entry_point_snapshot(index);
    const HnswNode* entry_node =
        old_entry != nullptr && snapshot.entry_point == old_entry_id ? old_entry : nullptr;
    run_on_pool(0, size, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t k = first; k != last; ++k) {
        const std::size_t i = begin + order[next.fetch_add(1, std::memory_order_relaxed)];
        const ConnectTimings ct = connect_batch_node(index, timing, snapshot, prepared[i]->id,
                                                     *prepared[i], entry_node);
        if (timing) {
          search_ns.fetch_add(ct.search_ns, std::memory_order_relaxed);
          select_ns.fetch_add(ct.select_ns, std::memory_order_relaxed);
          link_ns.fetch_add(ct.link_ns, std::memory_order_relaxed);
        }
      }
    });
    const HnswNode& chunk_top =
        *prepared[begin + entry_point_candidate(std::span(prepared).subspan(begin, size))];
    raise_entry_point(index, chunk_top.id, chunk_top.level);
  }
  // A node linked while its region of the graph was still empty comes out
  // with a short layer-0 list that leads away from that region (the
  // selection keeps one or two of candidates that all lie in one direction),
  // and the nodes stored near it later never find it: searches for it end
  // among its true neighbours, none of which leads to it. Within a batch a
  // list also comes out short where the chunk's search (from a snapshot,
  // blind to the chunk's other nodes, at the capped breadth) never reached
  // the node's own neighbourhood: a few links, some of them to other
  // clusters. Such nodes are linked once more on layer 0, from the graph the
  // batch has built. What is short depends on the data: see
  // short_batch_list.
  std::atomic<std::uint64_t> links{0};
  run_on_pool(0, n, 256, [&](std::size_t first, std::size_t last) {
    std::uint64_t sum = 0;
    for (std::size_t i = first; i != last; ++i) sum += prepared[i]->layer(0).degree();
    links.fetch_add(sum, std::memory_order_relaxed);
  });
  const std::uint64_t short_list = short_batch_list(links.load(std::memory_order_relaxed), n);
  // The descents come first, all of them: a relink changes layer 0 only, so
  // the relinks before a node do not move the end of its descent. The
  // relinks then run in the order of the descents' ends, so that nodes of
  // one region of layer 0 are linked one after another and find most of the
  // lists and vectors their searches read still in the cache; in row order
  // every relink reads its region from memory (the rows of a batch need not
  // come in any spatial order).
  std::vector<HnswNode*> short_nodes;
  for (HnswNode* p : prepared) {
    if (p->layer(0).degree() < short_list) short_nodes.push_back(p);
  }
  std::vector<RelinkStart> starts(short_nodes.size());
  run_on_pool(0, short_nodes.size(), 16, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k != last; ++k) starts[k] = relink_start(index, *short_nodes[k]);
  });
  std::vector<std::uint32_t> relink_order(short_nodes.size());
  for (std::size_t k = 0; k < relink_order.size(); ++k) {
    relink_order[k] = static_cast<std::uint32_t>(k);
  }
  std::stable_sort(relink_order.begin(), relink_order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return starts[a].key < starts[b].key; });
  run_on_pool(0, relink_order.size(), 16, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k != last; ++k) {
      // A list that the relinks before it have grown past short (by their
      // reverse links) is left as it is, as in row order.
      HnswNode& node = *short_nodes[relink_order[k]];
      if (node.layer(0).degree() < short_list) {
        relink_layer0_from(index, node, starts[relink_order[k]], index.config.m);
      }
    }
  });
  // Layer-0 repair: a node of the batch whose reverse links were all refused
  // (full lists, or lists busy with the other nodes of its chunk) gets one
  // from its nearest neighbour. Once counted, an in-link is never replaced
  // away, so the batch's nodes keep a way in.
  run_on_pool(0, n, 64, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i != last; ++i) {
      ensure_layer0_in_link(index, *prepared[i]);
      link_back_from_nearest_when_grown(index, *prepared[i]);
    }
  });
  if (timing) {
    record_phase("hnsw.phase3.connect_total", ns_since(t0), count);
    record_phase("hnsw.phase3.search_layer", search_ns.load(std::memory_order_relaxed), count);
    record_phase("hnsw.phase3.neighbor_select", select_ns.load(std::memory_order_relaxed), count);
    record_phase("hnsw.phase3.add_connections", link_ns.load(std::memory_order_relaxed), count);
  }

  // The batch's highest node, which the chunk raises have already made the
  // entry point unless the graph was as high before.
  const HnswNode& top = *prepared[candidate];
  raise_entry_point(index, top.id, top.level);
  // The layer-0 check, when due, its passes over the nodes on the worker
  // pool: nodes whose nearest neighbour does not link back get that link,
  // then small groups of nodes that link only to each other, with counted
  // in-links but no way in from the rest of the graph, are linked in by the
  // walk.
  if (claim_layer0_check(index)) {
    run_layer0_check(index, [](std::uint64_t n, const RangeBody& body) {
      run_on_pool(0, static_cast<std::size_t>(n), 256,
                  [&](std::size_t first, std::size_t last) { body(first, last); });
    });
  }

  metrics::insert_counter().inc_by(static_cast<double>(count));
  return count;
}

}  // namespace

std::size_t entry_point_candidate(std::span<HnswNode* const> prepared) noexcept {
  std::size_t best = 0;
  for (std::size_t i = 1; i < prepared.size(); ++i) {
    if (prepared[i]->level >= prepared[best]->level) best = i;
  }
  return best;
}

PreparedNode prepare_batch_node(HnswIndex& index, std::uint64_t i, u128 id, const float* floats,
                                std::uint64_t nfloats, std::uint64_t dim, Precision precision) {
  check_row(i, dim, nfloats);
  const std::uint64_t level = random_level(index);
  return {id, register_node(index, id, convert_row(index, i, floats, dim, precision), level)};
}

ConnectTimings connect_batch_node(HnswIndex& index, bool timing, const EntryPointSnapshot& snapshot,
                                  u128 id, HnswNode& node, const HnswNode* entry_node) {
  if (!timing) {
    connect_node(index, id, node, snapshot, entry_node);
    return {};
  }
  return connect_timed(index, snapshot, id, node, entry_node);
}

std::uint64_t parallel_build(HnswIndex& index, std::span<const u128> ids, std::uint64_t count,
                             const float* floats, std::uint64_t nfloats, std::uint64_t dim) {
  return build(index, ids, count, floats, nfloats, dim, nullptr);
}

std::uint64_t parallel_build_with_levels(HnswIndex& index, std::span<const u128> ids,
                                         std::uint64_t count, const float* floats,
                                         std::uint64_t nfloats, std::uint64_t dim,
                                         std::span<const std::uint64_t> levels) {
  if (levels.size() < count) fatal("parallel build: fewer levels than rows");
  for (std::uint64_t i = 0; i < count; ++i) {
    if (levels[i] > 16) fatal("parallel build: level above 16");
  }
  return build(index, ids, count, floats, nfloats, dim, levels.data());
}

Result<std::uint64_t> insert_batch(HnswIndex& index, std::span<const u128> ids, std::uint64_t count,
                                   const float* floats, std::uint64_t nfloats, std::uint64_t dim) {
  if (count == 0) return std::uint64_t{0};
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(count, dim, &expected) || expected != nfloats) {
    // The exact product, also when it does not fit 64 bits.
    const u128 exact = static_cast<u128>(count) * static_cast<u128>(dim);
    return make_error("Vector data size mismatch: expected " + u128_to_string(exact) +
                      " floats, got " + std::to_string(nfloats));
  }
  // The callers check both before they come here; a row of another length
  // or a missing identifier must not reach the tables.
  if (dim != index.dimension) {
    return make_error("Vector dimension mismatch: expected " + std::to_string(index.dimension) +
                      ", got " + std::to_string(dim));
  }
  if (ids.size() != count) {
    return make_error("Identifier count mismatch: expected " + std::to_string(count) + ", got " +
                      std::to_string(ids.size()));
  }
  // One pass over the floats: a row with a NaN or an infinity refuses the
  // whole batch before anything is stored.
  if (const std::size_t bad = first_non_finite(floats, nfloats); bad != nfloats) {
    return make_error("row " + std::to_string(bad / dim) + " holds a NaN or infinite value");
  }

  const std::uint64_t threshold = batch_seeding_threshold(index.config);
  const std::uint64_t existing = node_count(index);
  if (existing >= threshold) return parallel_build(index, ids, count, floats, nfloats, dim);

  const std::uint64_t seed = std::min({count, threshold - existing, kBatchSeedingCap});
  for (std::uint64_t i = 0; i < seed; ++i) {
    const float* row = floats + i * dim;
    (void)insert(index, ids[i], std::vector<float>(row, row + dim));
  }
  if (seed == count) return count;
  const std::uint64_t rest = parallel_build(index, ids.subspan(seed), count - seed,
                                            floats + seed * dim, nfloats - seed * dim, dim);
  return rest + seed;
}

}  // namespace lumora
