// The pieces of the search paths: the kernel distance shortcut, the
// identifier layer search against the insertion layer search, the flat
// neighbour cache and its search, the partition probe and the reservation
// sizes.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "search_fixture.h"

namespace lumora::search_test {
namespace {

// ---------------------------------------------------------------------------
// Kernel distance

// Vectors with zero and tiny norms, large values, NaN and infinity, at
// lengths that exercise every block and tail of the kernels.
std::vector<std::vector<float>> kernel_table(std::size_t len, std::mt19937_64& rng) {
  std::vector<std::vector<float>> t;
  t.push_back(std::vector<float>(len, 0.0f));
  t.push_back(std::vector<float>(len, -0.0f));
  for (const float scale : {1e-30f, 1e-12f, 1e-11f, 1e-10f, 3e-10f, 1.0f, 1e18f, 3e19f}) {
    std::vector<float> v = gaussian(rng, len);
    for (float& x : v) x *= scale;
    t.push_back(v);
  }
  std::vector<float> nan = gaussian(rng, len);
  nan[len / 2] = std::numeric_limits<float>::quiet_NaN();
  t.push_back(nan);
  std::vector<float> inf = gaussian(rng, len);
  inf[0] = std::numeric_limits<float>::infinity();
  t.push_back(inf);
  std::vector<float> one(len, 0.0f);
  one[len - 1] = 1.0f;  // a single element past the vector blocks
  t.push_back(one);
  return t;
}

TEST(KernelDistance, BitIdenticalToTheLevelKernels) {
  const SimdLevel level = dispatch_simd_level();
  std::mt19937_64 rng(5);
  for (const std::size_t len : {1u, 3u, 4u, 7u, 8u, 13u, 16u, 31u, 32u, 33u, 64u, 100u, 128u,
                                255u, 784u}) {
    const auto table = kernel_table(len, rng);
    std::vector<QuantizedVector> stored;
    for (const auto& v : table) stored.push_back(quantize(F32Array(v), Precision::F32));
    std::vector<VectorRef> refs;
    for (const auto& s : stored) refs.push_back(make_vector_ref(s));
    std::vector<const VectorRef*> ptrs;
    for (const auto& r : refs) ptrs.push_back(&r);
    for (const std::uint8_t metric : {0, 1, 2, 7}) {
      for (const auto& q : table) {
        const KernelQuery kq = make_kernel_query(metric, q.data(), len);
        std::vector<float> many(refs.size());
        kernel_distance_many(kq, ptrs.data(), ptrs.size(), many.data());
        for (std::size_t b = 0; b < refs.size(); ++b) {
          const Operand a(q.data(), len);
          const Operand v(table[b].data(), len);
          float expected;
          if (metric == 0) {
            expected = cosine_distance(level, a, v);
          } else if (metric == 1) {
            expected = std::sqrt(l2_squared(level, a, v));
          } else {
            expected = -dot(level, a, v);
          }
          const float got = kernel_distance(kq, refs[b]);
          EXPECT_EQ(bits(got), bits(expected)) << "len " << len << " metric " << int(metric)
                                               << " vector " << b << ": " << got << " vs "
                                               << expected;
          EXPECT_EQ(bits(many[b]), bits(expected)) << "batched, len " << len << " vector " << b;
        }
      }
    }
  }
}

// The batched evaluation for every batch size and for vectors in any order.
TEST(KernelDistance, BatchesOfEverySizeMatchOneByOne) {
  std::mt19937_64 rng(8);
  for (const std::size_t len : {5u, 24u, 128u, 200u}) {
    std::vector<QuantizedVector> stored;
    for (int i = 0; i < 40; ++i) stored.push_back(quantize(F32Array(gaussian(rng, len)), Precision::F32));
    std::vector<VectorRef> refs;
    for (const auto& s : stored) refs.push_back(make_vector_ref(s));
    const std::vector<float> q = gaussian(rng, len);
    for (const std::uint8_t metric : {0, 1, 2}) {
      const KernelQuery kq = make_kernel_query(metric, q.data(), len);
      for (std::size_t n = 0; n <= 40; ++n) {
        std::vector<const VectorRef*> ptrs;
        for (std::size_t j = 0; j < n; ++j) ptrs.push_back(&refs[(j * 7) % refs.size()]);
        std::vector<float> out(n + 1, 123.0f);
        kernel_distance_many(kq, ptrs.data(), n, out.data());
        for (std::size_t j = 0; j < n; ++j) {
          EXPECT_EQ(bits(out[j]), bits(kernel_distance(kq, *ptrs[j]))) << n << " " << j;
        }
        EXPECT_EQ(out[n], 123.0f) << "wrote past the batch";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The searches' inline heap steps against the heaps of candidates.h: the
// same elements come out in the same order, also for equal keys, equal
// distances of both signs of zero and NaN distances.

template <bool Nearer, class C, class Make>
void check_heap_against_reference(Make make) {
  std::mt19937_64 rng(Nearer ? 3 : 4);
  for (int round = 0; round < 200; ++round) {
    std::vector<C> mine;
    std::vector<C> ref;
    for (int step = 0; step < 300; ++step) {
      if (rng() % 3 != 0 || ref.empty()) {
        const C c = make(rng);
        detail::heap_push_inline<Nearer>(mine, c);
        if constexpr (Nearer) {
          push_nearest(ref, c);
        } else {
          push_farthest(ref, c);
        }
      } else {
        C got;
        ASSERT_TRUE(detail::heap_pop_inline<Nearer>(mine, got));
        const std::optional<C> want = Nearer ? heap_pop(ref, NearerFirst{}) : heap_pop(ref, FartherFirst{});
        ASSERT_TRUE(want.has_value());
        ASSERT_EQ(bits(got.distance), bits(want->distance)) << round << "/" << step;
        ASSERT_EQ(compare_candidates(got, *want), 0);  // same key too
      }
      ASSERT_EQ(mine.size(), ref.size());
      for (std::size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(bits(mine[i].distance), bits(ref[i].distance));
        ASSERT_EQ(compare_candidates(mine[i], ref[i]), 0);
      }
    }
  }
}

TEST(SearchHeaps, InlineStepsKeepTheReferenceOrder) {
  const float pool[] = {0.0f, -0.0f, 1.0f, 1.0f, 2.5f, -3.0f, std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity()};
  auto dense = [&](std::mt19937_64& rng) {
    return DenseCandidate{pool[rng() % 8], static_cast<std::uint32_t>(rng() % 6)};
  };
  auto ids = [&](std::mt19937_64& rng) {
    return IdCandidate(make_u128(rng() % 5, rng() % 2), pool[rng() % 8]);
  };
  check_heap_against_reference<true, DenseCandidate>(dense);
  check_heap_against_reference<false, DenseCandidate>(dense);
  check_heap_against_reference<true, IdCandidate>(ids);
  check_heap_against_reference<false, IdCandidate>(ids);
  // The dense heap class itself.
  std::mt19937_64 rng(9);
  detail::DenseHeap<false> heap;
  std::vector<DenseCandidate> ref;
  for (int i = 0; i < 500; ++i) {
    const DenseCandidate c = dense(rng);
    heap.push(c);
    push_farthest(ref, c);
    ASSERT_EQ(heap.top().dense_number, ref[0].dense_number);
  }
  DenseCandidate got;
  while (heap.pop(got)) {
    const std::optional<DenseCandidate> want = pop_farthest_dense(ref);
    ASSERT_TRUE(want.has_value());
    ASSERT_EQ(got.dense_number, want->dense_number);
    ASSERT_EQ(bits(got.distance), bits(want->distance));
  }
  EXPECT_TRUE(ref.empty());
}

// ---------------------------------------------------------------------------
// search_layer_ids against search_layer

void expect_same_candidates(const std::vector<IdCandidate>& a, const std::vector<IdCandidate>& b,
                            const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(a[i].id == b[i].id) << what << " at " << i;
    EXPECT_EQ(bits(a[i].distance), bits(b[i].distance)) << what << " at " << i;
  }
}

TEST(SearchLayerIds, SameAnswersAsTheInsertionLayerSearch) {
  // A hand graph with the cases the rules skip: an entry the node map lacks,
  // links beyond the node table and to an empty slot, a node below the layer.
  HandGraph g(2, config(1));
  HnswNode* a = g.add(10, {0, 0}, 1);
  HnswNode* b = g.add(11, {1, 0});
  HnswNode* c = g.add(12, {2, 0}, 1);
  HnswNode* hole = g.add(13, {0.5f, 0}, 0, /*publish=*/false);  // dense 3 stays empty
  HnswNode* d = g.add(14, {3, 0});
  HnswNode* e = g.add(15, {1, 1});
  ASSERT_EQ(hole->dense_number, 3u);
  g.link(a, 0, {1, 3, 99, 2});
  g.link(b, 0, {0, 4, 5});
  g.link(c, 0, {4});
  g.link(d, 0, {5, 2});
  g.link(e, 0, {0});
  g.link(a, 1, {2, 1});  // 1 is below layer 1: measured, never expanded there
  g.link(c, 1, {0});
  const HnswIndex& index = *g.index;
  const std::vector<std::vector<float>> queries{{0.9f, 0.1f}, {3, 0}, {1, 1}, {-5, 2}};
  const std::vector<std::vector<IdCandidate>> entry_lists{
      {IdCandidate(10, 0.5f)},
      {IdCandidate(77, 0.1f), IdCandidate(12, 2.0f)},  // 77 is not in the node map
      {IdCandidate(12, 1.0f), IdCandidate(14, 1.0f), IdCandidate(11, 3.0f)},
      {}};
  for (const auto& qf : queries) {
    const QuantizedVector qv = quantize(F32Array(qf), Precision::F32);
    const VectorRef q = make_vector_ref(qv);
    for (const auto& entries : entry_lists) {
      for (const std::uint64_t ef : {0u, 1u, 2u, 3u, 10u}) {
        for (const std::uint64_t layer : {0u, 1u, 2u}) {
          const auto want = search_layer(index, index.vector_slots, q, entries, ef, layer);
          const auto got = search_layer_ids(index, index.vector_slots, index.node_table, q,
                                            entries, ef, layer);
          expect_same_candidates(got, want, "ef " + std::to_string(ef) + " layer " +
                                                std::to_string(layer));
        }
      }
    }
  }
}

TEST(SearchLayerIds, SameAnswersOnAnInsertedGraph) {
  const std::size_t dim = 24;
  const auto rows = clustered(400, dim, 8, 70);
  auto index = build_index(rows, dim, config(0));
  const auto queries = clustered(10, dim, 8, 71);
  for (std::size_t qi = 0; qi < 10; ++qi) {
    const std::vector<float> qf(queries.begin() + qi * dim, queries.begin() + (qi + 1) * dim);
    const QuantizedVector qv = normalize_and_quantize(F32Array(qf), Precision::F32);
    const VectorRef q = make_vector_ref(qv);
    const std::vector<IdCandidate> entries{IdCandidate(u128(qi * 13), 0.7f)};
    for (const std::uint64_t ef : {1u, 16u, 64u}) {
      for (const std::uint64_t layer : {0u, 1u}) {
        const auto want = search_layer(*index, index->vector_slots, q, entries, ef, layer);
        const auto got = search_layer_ids(*index, index->vector_slots, index->node_table, q,
                                          entries, ef, layer);
        expect_same_candidates(got, want, "ef " + std::to_string(ef));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Flat neighbour cache

std::vector<std::uint32_t> flat_array(const HnswIndex& index) {
  std::shared_lock g(index.flat_neighbors_lock);
  return index.flat_neighbors;
}

TEST(FlatCache, BuildOnAnEmptyIndex) {
  auto index = hnsw_index_new(4, config());
  EXPECT_FALSE(index->flat_cache_built.load());
  build_flat_cache(*index);
  EXPECT_TRUE(index->flat_cache_built.load());
  EXPECT_TRUE(flat_array(*index).empty());
  const std::vector<float> q{1, 0, 0, 0};
  EXPECT_TRUE(must(search_ultra(*index, q.data(), 4, 5)).empty());
}

struct FlatLayout {
  std::vector<std::uint32_t> flat;
  std::uint64_t rows = 0;
  std::uint64_t stride = 0;
};

FlatLayout flat_layout(const HnswIndex& index) {
  std::shared_lock g(index.flat_neighbors_lock);
  return {index.flat_neighbors, index.flat_rows, index.flat_row_stride};
}

// The row of a list in a layout of the given row length: its first `cut`
// links in list order, the rest empty.
std::vector<std::uint32_t> model_row(const LinkList& links, std::uint64_t cut,
                                     std::uint64_t length) {
  std::vector<std::uint32_t> row(length, 0xFFFFFFFFu);
  for (std::size_t j = 0; j < std::min<std::uint64_t>({links.size(), cut, length}); ++j) {
    row[j] = links[j];
  }
  return row;
}

// Rows keep up to max(2·m, m0) links of each layer-0 list in list order, the
// rest empty, at a row length capped by the longest list. For m of 16 and
// more every row holds what a row of 2·m held before; below 16 the rows no
// longer drop links that layer 0 keeps. Two builds without insertions give
// the same array.
TEST(FlatCache, RowsAreTheLayer0ListsCutToTheStride) {
  for (const std::uint64_t m : {1u, 2u, 4u, 8u, 16u, 24u}) {
    const std::size_t dim = 10;
    const auto rows = clustered(600, dim, 4, 80);
    auto index = build_index(rows, dim, config(1, 0, m));
    const std::uint64_t limit = std::max<std::uint64_t>(2 * m, 32);
    ASSERT_EQ(index->flat_stride, limit);
    build_flat_cache(*index);
    const FlatLayout first = flat_layout(*index);
    const std::uint64_t n = index->node_table.length();
    std::uint64_t longest = 0;
    for (std::uint64_t r = 0; r < n; ++r) {
      longest = std::max<std::uint64_t>(longest, index->node_table.get(r)->layer(0).degree());
    }
    ASSERT_EQ(first.rows, n);
    ASSERT_EQ(first.stride, std::min(limit, longest));
    ASSERT_EQ(first.flat.size(), n * first.stride);
    bool longer_than_2m = false;
    for (std::uint64_t r = 0; r < n; ++r) {
      const LinkSnapshot live = index->node_table.get(r)->layer(0).snapshot();
      longer_than_2m = longer_than_2m || live.links.size() > 2 * m;
      const std::vector<std::uint32_t> want = model_row(live.links, limit, first.stride);
      const std::vector<std::uint32_t> got(first.flat.begin() + r * first.stride,
                                           first.flat.begin() + (r + 1) * first.stride);
      ASSERT_EQ(got, want) << "m " << m << " row " << r;
      if (m >= 16) {
        // The row of 2·m numbers built before: the same links, and nothing
        // beyond the shorter row.
        const std::vector<std::uint32_t> before = model_row(live.links, 2 * m, 2 * m);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), before.begin())) << "m " << m;
        ASSERT_TRUE(std::all_of(before.begin() + first.stride, before.end(),
                                [](std::uint32_t x) { return x == 0xFFFFFFFFu; }));
      }
    }
    if (m < 16) {
      EXPECT_TRUE(longer_than_2m) << "no layer-0 list exceeded 2·m at m " << m;
    }
    build_flat_cache(*index);
    const FlatLayout second = flat_layout(*index);
    EXPECT_EQ(second.flat, first.flat);
    EXPECT_EQ(second.stride, first.stride);
  }
}

// A build over nodes that have no layer-0 links yet: rows of length 0, and
// each node still has its (empty) row, so nothing is read from live lists.
TEST(FlatCache, EveryListEmpty) {
  HandGraph g(2, config(1));
  HnswNode* a = g.add(100, {0, 0});
  g.add(101, {1, 0});
  g.make_entry(a);
  build_flat_cache(*g.index);
  const FlatLayout built = flat_layout(*g.index);
  EXPECT_EQ(built.rows, 2u);
  EXPECT_EQ(built.stride, 0u);
  EXPECT_TRUE(built.flat.empty());
  g.link(a, 0, {1});  // after the build: the snapshot does not see it
  const std::vector<float> q{1, 0};
  const auto r = must(search_ultra(*g.index, q.data(), 2, 5));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].id == 100);
}

// With m below 16 the flat-cache search keeps whole layer-0 lists, so it
// finds what the fast search finds.
TEST(FlatCache, SmallMFindsWhatTheFastSearchFinds) {
  const std::size_t dim = 32;
  const auto rows = clustered(1500, dim, 10, 81);
  for (const std::uint64_t m : {1u, 2u, 4u}) {
    auto index = build_index(rows, dim, config(0, 0, m));
    build_flat_cache(*index);
    std::size_t fast_hits = 0;
    std::size_t ultra_hits = 0;
    for (std::size_t i = 0; i < 1500; i += 5) {
      const float* q = rows.data() + i * dim;
      const auto f = must(search_fast(*index, q, dim, 1));
      const auto u = must(search_ultra(*index, q, dim, 1));
      fast_hits += !f.empty() && f[0].id == i;
      ultra_hits += !u.empty() && u[0].id == i;
    }
    EXPECT_GE(ultra_hits + 3, fast_hits) << "m " << m;
    EXPECT_GE(ultra_hits, 300u * 9 / 10) << "m " << m;
  }
}

// On an unchanged index whose layer-0 lists fit the stride, the flat-cache
// search gives exactly the fast search's answers.
TEST(FlatCache, SameAnswersAsTheFastSearchWhileTheListsFit) {
  const std::size_t dim = 32;
  const auto rows = clustered(2000, dim, 10, 90);
  auto index = build_index(rows, dim, config(0));
  // Forced back links can make a list longer than the stride; cut those.
  for (std::uint64_t r = 0; r < index->node_table.length(); ++r) {
    HnswNode* node = index->node_table.get(r);
    const LinkSnapshot s = node->layer(0).snapshot();
    if (s.links.size() > index->flat_stride) {
      set_layer_links(*node, 0, DenseList(s.links.begin(), s.links.begin() + index->flat_stride));
    }
  }
  const auto queries = clustered(50, dim, 10, 91);
  build_flat_cache(*index);
  for (const std::uint64_t ef : {10u, 64u, 200u}) {
    index_set_ef_search(*index, ef);
    for (std::size_t qi = 0; qi < 50; ++qi) {
      const float* q = queries.data() + qi * dim;
      expect_same(must(search_ultra(*index, q, dim, 10)), must(search_fast(*index, q, dim, 10)),
                  "ef " + std::to_string(ef));
    }
  }
}

// A node stored after the build has no row and is expanded through its live
// layer-0 list; a node-table position that was empty at build time has an
// all-empty row and expands nothing.
TEST(FlatCache, NodesWithoutARowAndEmptyRows) {
  HandGraph g(2, config(1));
  HnswNode* a = g.add(100, {0, 0});
  HnswNode* b = g.add(101, {1, 0});
  HnswNode* late_hole = g.add(102, {5, 5}, 1, /*publish=*/false);  // dense 2, empty at build
  HnswNode* c = g.add(103, {2, 0});
  g.link(a, 0, {1});
  g.link(b, 0, {3});
  g.link(c, 0, {});
  g.make_entry(a);
  build_flat_cache(*g.index);
  const FlatLayout built = flat_layout(*g.index);
  ASSERT_EQ(built.rows, 4u);
  ASSERT_EQ(built.stride, 1u);  // the longest list
  EXPECT_EQ(built.flat, (std::vector<std::uint32_t>{1, 3, 0xFFFFFFFFu, 0xFFFFFFFFu}));

  const std::vector<float> q{0, 0};
  expect_same(must(search_ultra(*g.index, q.data(), 2, 10)), must(search_fast(*g.index, q.data(), 2, 10)),
              "unchanged");

  // Position 2 gets its node now, at level 1, linked to a on layer 0 and made
  // the entry point: its row is the empty one of the build, so the flat
  // search finds only it; the fast search follows its live links.
  g.link(late_hole, 0, {0});
  publish_node(*g.index, late_hole);
  g.make_entry(late_hole);
  const auto only = must(search_ultra(*g.index, q.data(), 2, 10));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_TRUE(only[0].id == 102);
  EXPECT_EQ(must(search_fast(*g.index, q.data(), 2, 10)).size(), 4u);

  // A node beyond the rows (dense 4), level 2, becomes the entry point: it is
  // expanded through its live list, which leads to a and on through the rows.
  HnswNode* late = g.add(104, {9, 9}, 2);
  g.link(late, 0, {0});
  g.make_entry(late);
  const auto through = must(search_ultra(*g.index, q.data(), 2, 10));
  EXPECT_EQ(ids_of(through), (std::vector<u128>{100, 101, 103, 104}));
  // A live list longer than the stride is followed whole, as a row and its
  // tail built now would hold it: the 33rd link still leads on.
  std::vector<std::uint32_t> many(32, 4);  // itself, 32 times
  many.push_back(0);
  g.link(late, 0, many);
  const auto whole = must(search_ultra(*g.index, q.data(), 2, 10));
  EXPECT_EQ(ids_of(whole), (std::vector<u128>{100, 101, 103, 104}));
}

// Links beyond the stride (forced back links make layer-0 lists longer)
// are kept in the built cache: a node that only the 33rd link of a list
// leads to is found by the flat-cache search as by the fast search, and a
// second build gives the same tails.
TEST(FlatCache, LinksBeyondTheStrideAreFollowed) {
  HandGraph g(2, config(1));  // m 16: stride 32
  ASSERT_EQ(g.index->flat_stride, 32u);
  HnswNode* hub = g.add(100, {0, 0});
  std::vector<std::uint32_t> list;
  for (int i = 0; i < 32; ++i) {
    g.add(u128(200 + i), {1.0f + float(i), 0.0f});
    list.push_back(std::uint32_t(1 + i));
  }
  HnswNode* far = g.add(300, {-50, -50});  // dense 33
  list.push_back(far->dense_number);
  g.link(hub, 0, list);
  HnswNode* other = g.add(400, {0, 1});  // a second long list, in a later row
  std::vector<std::uint32_t> other_list(list.begin(), list.end() - 1);
  other_list.push_back(hub->dense_number);
  other_list.push_back(far->dense_number);
  g.link(other, 0, other_list);
  g.make_entry(hub);
  build_flat_cache(*g.index);
  {
    const FlatLayout built = flat_layout(*g.index);
    ASSERT_EQ(built.stride, 32u);
    const std::vector<std::uint32_t> hub_row(built.flat.begin(), built.flat.begin() + 32);
    EXPECT_EQ(hub_row, std::vector<std::uint32_t>(list.begin(), list.begin() + 32));
  }
  const std::vector<float> q{-50, -50};
  for (const std::size_t ef : {1u, 40u}) {
    index_set_ef_search(*g.index, ef);
    const auto u = must(search_ultra(*g.index, q.data(), 2, 1));
    ASSERT_EQ(u.size(), 1u) << "ef " << ef;
    EXPECT_TRUE(u[0].id == 300) << "ef " << ef;
    expect_same(must(search_ultra(*g.index, q.data(), 2, 10)),
                must(search_fast(*g.index, q.data(), 2, 10)), "ef " + std::to_string(ef));
  }
  const std::vector<std::uint32_t> tails = g.index->flat_overflow;
  build_flat_cache(*g.index);
  EXPECT_EQ(g.index->flat_overflow, tails);
  EXPECT_EQ(tails, (std::vector<std::uint32_t>{far->dense_number, hub->dense_number,
                                               far->dense_number}));
}

// ---------------------------------------------------------------------------
// Partition probe and reservations

TEST(ProbePartitions, EmptyTableFindsNothingAndCentroidsArePicked) {
  PartitionTable empty = partition_table_new(1000, 10);
  const std::vector<float> q{1, 2, 3};
  EXPECT_TRUE(probe_partitions(empty, q.data(), 3).empty());
  EXPECT_TRUE(probe_partitions(empty, nullptr, 0).empty());
  PartitionTable t = partition_table_new(1000, 3);
  t.centroids = {{0, 0, 0}, {1, 2, 2.5f}, {1, 2}, {9, 9, 9}};
  EXPECT_EQ(probe_partitions(t, q.data(), 3), (std::vector<std::uint64_t>{1}));
}

// An index of more than 512 dimensions whose scheduler holds a partition
// table answers as one without it.
TEST(ProbePartitions, PartitionTableChangesNoAnswer) {
  const std::size_t dim = 513;
  const auto rows = clustered(60, dim, 3, 95);
  HnswConfig with = config(0);
  with.ef_construction = 1000;
  HnswConfig without = config(0);
  without.ef_construction = 1000;
  auto a = build_index(rows, dim, with, 4);
  auto b = build_index(rows, dim, without, 4);
  ASSERT_TRUE(a->scheduler.partitions != nullptr);
  b->scheduler.partitions.reset();
  const std::vector<float> q(rows.begin() + dim, rows.begin() + 2 * dim);
  expect_same(must(search(*a, q.data(), dim, 10)), must(search(*b, q.data(), dim, 10)), "probe");
}

TEST(Reservations, CappedByWhatTheSearchCanHold) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(candidate_heap_reservation(50, 1, 1000), 100u);
  EXPECT_EQ(result_heap_reservation(50, 1, 1000), 51u);
  EXPECT_EQ(candidate_heap_reservation(std::uint64_t{1} << 40, 1, 1000), 1001u);
  EXPECT_EQ(result_heap_reservation(std::uint64_t{1} << 40, 1, 1000), 1002u);
  EXPECT_EQ(candidate_heap_reservation(kMax, 2, 10), 12u);
  EXPECT_EQ(result_heap_reservation(kMax, 2, 10), 13u);
  EXPECT_EQ(candidate_heap_reservation(kMax / 2 + 1, 0, kMax), kMax);
  EXPECT_EQ(result_heap_reservation(0, 0, 0), 1u);
}

}  // namespace
}  // namespace lumora::search_test
