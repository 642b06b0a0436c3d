// Threads inserting through both paths and searching at once; the locks
// under contention. Rerun under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "graph_fixture.h"
#include "hnsw/index.h"
#include "platform/rw_lock.h"
#include "platform/sharded_map.h"

namespace lumora {
namespace {

using testing_support::config_with;
using testing_support::random_vector;

#if defined(LUMORA_TSAN)
// Loop counts below are multiples of this value and the totals checked afterwards follow it: with
// 1, each writer of the first test inserts 60 rows, with 4 it inserts 240.
constexpr int kScale = 1;
#else
constexpr int kScale = 4;
#endif

// Walks the dense numbers rather than the identifiers. An identifier inserted again takes a
// further dense number, so the table can be longer than `distinct`, and the older nodes must still
// have their id entry and links. Call it after the inserting threads are joined, since the counts
// are compared with each other.
void expect_every_node_linked(const HnswIndex& idx, std::size_t distinct) {
  EXPECT_EQ(node_count(idx), distinct);
  const std::uint64_t len = idx.node_table.length();
  EXPECT_EQ(len, idx.next_dense_number.load());
  for (std::uint64_t d = 0; d < len; ++d) {
    const HnswNode* n = idx.node_table.get(d);
    ASSERT_NE(n, nullptr) << d;
    EXPECT_EQ(idx.id_table.get(d), n->id);
    for (std::uint64_t l = 0; l <= n->level; ++l) {
      const LinkSnapshot s = n->layer(l).snapshot();
      if (l == 0) {
        // This holds for the very first node too, but only because later inserts link back to it;
        // an index with a single node would fail here.
        EXPECT_FALSE(s.links.empty()) << "node " << d << " has no layer-0 links";
      }
      // Links name stored nodes (on layers above a node's entry point, the
      // entry point itself even when its level is lower).
      for (std::uint32_t x : s.links) ASSERT_NE(idx.node_table.get(x), nullptr);
    }
  }
}

TEST(Concurrency, BothInsertionPathsAndLayerSearchesAtOnce) {
  for (std::uint8_t metric : {0, 1}) {
    auto idx = hnsw_index_new(24, config_with(metric));
    std::mt19937 seed_rng(1);
    // Inserted before any thread starts, because the searchers dereference the snapshot's entry
    // point without checking that there is one.
    ASSERT_TRUE(insert(*idx, 0, random_vector(seed_rng, 24)).ok());  // the entry point
    const int per_thread = 60 * kScale;
    const int writers = 4;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(100 + t);
        for (int i = 0; i < per_thread; ++i) {
          // Each writer has its own identifier range, clear of the entry point's 0: writer 2 at i
          // = 5 uses 200006. With at most 240 rows per writer the ranges cannot meet, so the final
          // count is exact.
          const u128 id = 1 + static_cast<u128>(t) * 100000 + i;
          auto v = random_vector(rng, 24);
          // Neighbouring writers start on opposite paths, so both kinds of insertion run against
          // each other from the first row.
          if ((i + t) % 2 == 0) {
            ASSERT_TRUE(insert(*idx, id, v).ok());
          } else {
            ASSERT_TRUE(insert_flat(*idx, id, v.data(), v.size()).ok());
          }
        }
      });
    }
    std::atomic<int> searches{0};
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(900 + t);
        while (!done.load()) {
          const EntryPointSnapshot snap = read_entry_point_snapshot(*idx);
          const HnswNode* entry = idx->node_map.find(*snap.entry_point);
          ASSERT_NE(entry, nullptr);
          QuantizedVector q = convert_vector(*idx, random_vector(rng, 24), metric == 0);
          const VectorRef qr = make_vector_ref(q);
          std::vector<IdCandidate> e{IdCandidate(entry->id, metric_distance(*idx, qr, entry->vector))};
          // Descends greedily: each upper layer keeps one candidate, which becomes the start for
          // the layer below. The loop ends before layer 0, which is searched separately with a
          // width of 20, and does not run at all when max_level is 0.
          for (std::uint64_t l = snap.max_level; l > 0; --l) {
            e = search_layer(*idx, idx->vector_slots, qr, e, 1, l);
          }
          auto r = search_layer(*idx, idx->vector_slots, qr, e, 20, 0);
          ASSERT_FALSE(r.empty());
          for (std::size_t i = 1; i < r.size(); ++i) ASSERT_LE(r[i - 1].distance, r[i].distance);
          searches.fetch_add(1);
        }
      });
    }
    // The writers are the first entries of the vector and must be joined before done is set;
    // joining a searcher earlier would wait forever, as it loops until then.
    for (int t = 0; t < writers; ++t) threads[t].join();
    done.store(true);
    for (std::size_t t = writers; t < threads.size(); ++t) threads[t].join();
    EXPECT_GT(searches.load(), 0);
    expect_every_node_linked(*idx, 1 + writers * per_thread);
  }
}

TEST(Concurrency, SameIdentifiersFromManyThreads) {
  auto idx = hnsw_index_new(8, config_with(1));
  std::mt19937 seed_rng(2);
  // An identifier outside the contested range, which ends at 159 with the larger scale, so it adds
  // exactly one to the distinct count.
  ASSERT_TRUE(insert(*idx, 1000000, random_vector(seed_rng, 8)).ok());
  std::vector<std::thread> threads;
  std::atomic<int> flat_ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 40 * kScale; ++i) {
        auto v = random_vector(rng, 8);
        if (t % 2 == 0) {
          // All four threads go through the same identifiers. This path must succeed even when the
          // identifier is already stored, while insert_flat may refuse, so only its successes are
          // counted.
          ASSERT_TRUE(insert(*idx, i, v).ok());
        } else if (insert_flat(*idx, i, v.data(), v.size()).ok()) {
          flat_ok.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  expect_every_node_linked(*idx, 1 + 40 * kScale);
  // Every insert call uses up a dense number, repeated identifier or not, but a refused
  // insert_flat uses none. At scale 4 that is 1 + 320 plus the flat successes, against 161
  // distinct identifiers.
  EXPECT_EQ(idx->next_dense_number.load(),
            1u + 2u * 40 * kScale + static_cast<unsigned>(flat_ok.load()));
}

TEST(Concurrency, QuantizerSwapsWaitForRunningDistances) {
  auto idx = hnsw_index_new(4, config_with(1));
  auto make = [](float shift) {
    auto q = std::make_shared<ProductQuantizer>();
    q->segments = 2;
    q->bits = 1;
    q->segment_dim = 2;
    // Only the first centroid of the first segment moves with shift. Both halves of b, (4, 0) and
    // (0, -3), lie exactly on second centroids, so its code stays the same.
    q->codebooks = {{{shift, 0.0f}, {4.0f, 0.0f}}, {{0.0f, 1.0f}, {0.0f, -3.0f}}};
    return q;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  QuantizedVector a = quantize(F32Array({1.0f, 1.0f, 0.0f, 2.0f}), Precision::F32);
  QuantizedVector b = quantize(F32Array({4.0f, 0.0f, 0.0f, -3.0f}), Precision::F32);
  const VectorRef ra = make_vector_ref(a), rb = make_vector_ref(b);
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const float d = search_distance(*idx, ra, rb);
        // From a to b's centroids the squared distance is 9 + 1 + 0 + 25 = 35. The exact distance
        // gives the same value, so reads made before the first quantizer is published pass as
        // well.
        ASSERT_EQ(d, std::sqrt(35.0f));  // b's code is the same under every version
      }
    });
  }
  for (int k = 0; k < 200 * kScale; ++k) {
    // The assignment drops the reference to the previous quantizer, so it is made under the
    // exclusive lock.
    std::unique_lock g(idx->quantizer.lock);
    idx->quantizer.quantizer = make(static_cast<float>(k % 3) * 0.25f);
    idx->quantizer.published.store(true);
  }
  stop.store(true);
  for (auto& r : readers) r.join();
}

TEST(Concurrency, CompactLockExcludesWritersAndTryLockNeverBlocks) {
  platform::CompactRwLock lock;
  std::uint64_t value = 0;  // guarded by lock
  std::atomic<std::uint64_t> tried{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000 * kScale; ++i) {
        if (t == 0) {
          std::unique_lock g(lock);
          ++value;
        } else if (t == 1) {
          // A failed attempt is not repeated; the round is simply skipped. That is why successes
          // are counted in tried and added to the expected total.
          if (lock.try_lock()) {
            ++value;
            tried.fetch_add(1);
            lock.unlock();
          }
        } else {
          std::shared_lock g(lock);
          // The bound is both writers' rounds together, 5000 + 5000 times the scale, reached only
          // if every try_lock succeeds.
          ASSERT_LE(value, 10000u * kScale);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(value, 5000u * kScale + tried.load());
}

// Lists are read without their lock and checked afterwards; a copy taken
// while a writer is halfway through a change must never be returned. The
// writers rewrite a list number by number (so half-written states exist for
// a while) or all at once, and every state they finish has all numbers
// equal to a stamp and a length that follows from it. One list stays in its
// in-place buffer, the other grows onto the heap while the readers run.
TEST(Concurrency, UnlockedListReadsSeeOnlyFinishedStates) {
  constexpr std::uint32_t kInPlace[] = {32, 4};
  constexpr std::uint32_t kMaxLen[] = {32, 12};
  for (int which = 0; which < 2; ++which) {
    // Declared before the list that is attached to it, so it is destroyed after the list.
    std::vector<std::uint32_t> buffer(kInPlace[which]);
    LayerLinks list;
    list.links.attach(buffer.data(), kInPlace[which]);
    const std::uint32_t max_len = kMaxLen[which];
    // Lengths run from 0 to max_len inclusive. With max_len 12, stamp 18 gives 5 and stamp 13
    // gives an empty list.
    auto length_of = [&](std::uint32_t stamp) { return stamp % (max_len + 1); };
    std::atomic<bool> stop{false};
    std::atomic<int> readers_running{0};
    std::atomic<std::uint64_t> torn{0}, reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        while (readers_running.load() < 3) std::this_thread::yield();
        for (std::uint32_t i = 1; i <= 4000u * kScale; ++i) {
          // Writer 0 has the even stamps and writer 1 the odd ones, starting at 2, so no two
          // finished states share a stamp.
          const std::uint32_t stamp = i * 2 + static_cast<std::uint32_t>(w);
          const std::uint32_t len = length_of(stamp);
          std::unique_lock g(list.lock);
          // Rewriting in place cannot change the length, so it needs a list that already fits:
          // with max_len 12, stamp 19 can overwrite stamp 6, both of length 6.
          if (i % 2 == 0 || list.links.size() != len) {
            std::vector<std::uint32_t> fresh(len, stamp);
            list.links.assign(fresh.begin(), fresh.end());
          } else {
            for (std::uint32_t j = 0; j < len; ++j) list.links.set(j, stamp);
          }
          // Raised once per round while the lock is still held, which makes the final version
          // equal the number of rounds of both writers.
          list.version += 1;
        }
      });
    }
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&, r] {
        std::uint64_t last_version = 0;
        LinkList copy;
        // The writers hold back until all three readers have arrived here, so that changes and
        // reads overlap.
        readers_running.fetch_add(1);
        while (!stop.load(std::memory_order_relaxed)) {
          std::uint32_t stamp = 0;
          std::size_t len = 0;
          if (r == 2) {
            list.copy_links(copy);
            len = copy.size();
            stamp = copy.empty() ? 0 : copy[0];
            for (std::uint32_t x : copy) torn += x != stamp ? 1 : 0;
          } else {
            const LinkSnapshot s = list.snapshot();
            if (s.version < last_version) torn += 1;  // versions never go back
            last_version = s.version;
            len = s.links.size();
            stamp = s.links.empty() ? 0 : s.links[0];
            for (std::uint32_t x : s.links) torn += x != stamp ? 1 : 0;
          }
          // An empty copy carries no stamp to derive a length from, so it is left out.
          if (len != 0 && len != length_of(stamp)) torn += 1;
          // This is a separate read that may see a later state than the copy above, so it is
          // compared with the upper bound and not with len.
          if (list.degree() > max_len) torn += 1;
          reads += 1;
        }
      });
    }
    for (int t = 0; t < 2; ++t) threads[t].join();
    stop.store(true);
    for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(torn.load(), 0u) << "in-place capacity " << kInPlace[which];
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(list.version.load(), 2u * 4000u * kScale);
  }
}

TEST(Concurrency, DistributedLockExcludesWriters) {
  platform::DistributedRwLock lock;
  std::uint64_t a = 0, b = 0;  // written together under the write lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000 * kScale; ++i) {
        if (t < 2) {
          std::unique_lock g(lock);
          ++a;
          ++b;
        } else {
          std::shared_lock g(lock);
          // The writers raise both numbers under one lock, so a difference means a reader got in
          // between the two increments.
          ASSERT_EQ(a, b);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(a, 4000u * kScale);
}

TEST(Concurrency, ShardedMapCountsDistinctKeys) {
  platform::ShardedMap<u128, int, U128Hash> map;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000 * kScale; ++i) {
        // All threads use the same keys, so the size must come to 2000 times the scale, not four
        // times that.
        map.upsert(static_cast<u128>(i), t, [](int*) {});
        ASSERT_TRUE(map.contains(static_cast<u128>(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(map.size(), 2000u * kScale);
  std::size_t visited = 0;
  // The visitor returns false at the 100th entry, and the visit must stop there although far more
  // are stored.
  map.visit([&](const u128&, const int&) { return ++visited < 100; });
  EXPECT_EQ(visited, 100u);
}

}  // namespace
}  // namespace lumora
