// The index object: construction, tables, node map, level draw.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "distance/kernels.h"
#include "graph_fixture.h"
#include "hnsw/index.h"

namespace lumora {
namespace {

using testing_support::Graph;

// Checks a fresh index field by field, then builds two more from the same cfg object. Its changes
// accumulate, so the last index still has the ef_construction of 1000 set for the second one.
TEST(IndexObject, NewIndexIsEmpty) {
  HnswConfig cfg;
  auto idx = hnsw_index_new(128, cfg);
  EXPECT_EQ(node_count(*idx), 0u);
  EXPECT_FALSE(idx->entry_point.has_value());
  EXPECT_EQ(idx->max_level, 0u);
  EXPECT_EQ(idx->id_table.length(), 0u);
  EXPECT_EQ(idx->vector_slots.length(), 0u);
  EXPECT_EQ(idx->node_table.length(), 0u);
  EXPECT_TRUE(idx->flat_neighbors.empty());
  EXPECT_EQ(idx->flat_rows, 0u);
  EXPECT_EQ(idx->flat_row_stride, 0u);
  EXPECT_FALSE(idx->flat_cache_built.load());
  EXPECT_FALSE(idx->quantizer.published.load());
  EXPECT_EQ(idx->quantizer.quantizer, nullptr);
  EXPECT_EQ(idx->next_dense_number.load(), 0u);
  EXPECT_EQ(idx->flat_stride, 32u);
  EXPECT_EQ(index_dimension(*idx), 128u);
  EXPECT_EQ(index_ef_search(*idx), 50u);
  EXPECT_EQ(idx->vector_store, nullptr);
  EXPECT_EQ(idx->scheduler.partitions, nullptr);  // ef_construction 100

  cfg.m = 8;
  cfg.ef_construction = 1000;
  auto small = hnsw_index_new(0, cfg);
  EXPECT_EQ(small->flat_stride, 32u);  // never below m0
  EXPECT_EQ(index_dimension(*small), 0u);
  // This is an ASSERT because the next line dereferences the pointer. A breadth of 1000 yields ten
  // partitions, where the default of 100 above yields none.
  ASSERT_NE(small->scheduler.partitions, nullptr);
  EXPECT_EQ(small->scheduler.partitions->partition_count, 10u);
  index_set_ef_search(*small, 7);
  EXPECT_EQ(index_ef_search(*small), 7u);

  // Host-sized parameters are accepted without overflow: the stride
  // saturates and no storage is sized from the dimension up front.
  cfg.m = std::uint64_t{1} << 63;
  // Doubling an m of 2^63 gives 2^64, one past the largest 64-bit value. A wrapping product would
  // be 0, which is why the stride is expected to stop at UINT64_MAX.
  auto huge = hnsw_index_new(std::uint64_t{1} << 62, cfg);
  EXPECT_EQ(huge->flat_stride, UINT64_MAX);
  EXPECT_EQ(index_dimension(*huge), std::uint64_t{1} << 62);
  // One element does not match a dimension of 2^62, so the call has to return an error status.
  EXPECT_FALSE(insert(*huge, 1, {1.0f}).ok());
}

// The bytes follow neither a two-bit mask nor one shared fallback: 200 & 3 is 0, which would
// select F32, yet 200 selects BF16 while 3 selects F32.
TEST(IndexObject, PrecisionByteThreeStoresF32) {
  EXPECT_EQ(storage_precision(0), Precision::F32);
  EXPECT_EQ(storage_precision(1), Precision::F16);
  EXPECT_EQ(storage_precision(2), Precision::BF16);
  EXPECT_EQ(storage_precision(3), Precision::F32);
  EXPECT_EQ(storage_precision(200), Precision::BF16);
}

// The nodes come straight from the node store without being registered, so the table is still
// empty and the write at 5 alone decides its length of 6.
TEST(IndexTables, NodeTableSetGrowsWithEmptyEntriesAndReplaces) {
  Graph g(2);
  HnswNode* a = g.index->nodes.create(0);
  HnswNode* b = g.index->nodes.create(0);
  node_table_set(*g.index, 5, a);
  EXPECT_EQ(g.index->node_table.length(), 6u);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(g.index->node_table.get(i), nullptr);
  EXPECT_EQ(g.index->node_table.get(5), a);
  // A read past the end returns null just like a gap does, so only length() tells the two apart.
  EXPECT_EQ(g.index->node_table.get(6), nullptr);
  node_table_set(*g.index, 5, b);
  EXPECT_EQ(g.index->node_table.get(5), b);
  node_table_set(*g.index, 2, a);
  EXPECT_EQ(g.index->node_table.length(), 6u);
  // Far beyond the first chunk.
  node_table_set(*g.index, 100000, a);
  EXPECT_EQ(g.index->node_table.length(), 100001u);
  EXPECT_EQ(g.index->node_table.get(99999), nullptr);
  EXPECT_EQ(g.index->node_table.get(100000), a);
}

// A gap reads as kU128Max, while a read past the end gives no value at all. Insertion accepts
// kU128Max as a real identifier, so that value alone does not prove an entry unwritten.
TEST(IndexTables, IdTableMarksUnwrittenEntriesWithAllOnes) {
  IdTable t;
  t.set(3, 42);
  EXPECT_EQ(t.length(), 4u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(t.get(i), kU128Max);
  EXPECT_EQ(t.get(3), u128{42});
  EXPECT_FALSE(t.get(4).has_value());
  t.set(1, make_u128(5, 6));
  EXPECT_EQ(t.get(1), make_u128(5, 6));
  EXPECT_EQ(t.length(), 4u);
}

TEST(IndexTables, VectorSlotsKeepAlignedCopiesAndTheirSums) {
  VectorSlots slots(5, Precision::F32);
  std::vector<float> v{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  QuantizedVector q = quantize(F32Array(v), Precision::F32);
  // append returns the slot number it filled, counting from 0 without gaps, so the last of the
  // 3000 slots is 2999.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(slots.append(q), static_cast<std::uint32_t>(i));
  EXPECT_EQ(slots.length(), 3000u);
  const VectorRef& r = slots.get(2999);
  // Five floats take 20 bytes. Packed end to end, record 2999 would start at byte 59980, which is
  // 12 past a multiple of 64, so each record needs padding to stay aligned.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.f32) % 64, 0u);
  EXPECT_EQ(std::vector<float>(r.f32, r.f32 + 5), v);
  EXPECT_EQ(r.sum_squares, inorder_sum_squares(v.data(), 5));
  EXPECT_EQ(r.kernel_self_dot, dot(dispatch_simd_level(), v, v));

  // F16: the sum of squares is taken over the widened values.
  VectorSlots half(3, Precision::F16);
  std::vector<float> w{0.1f, 1.0f / 3.0f, 7.7f};
  // None of these values is exact in 16 bits; 7.7, for example, is stored as 7.69921875. A sum
  // taken over w instead of the widened values would therefore differ.
  QuantizedVector qh = quantize(F32Array(w), Precision::F16);
  half.append(qh);
  const VectorRef& h = half.get(0);
  std::vector<float> widened{f16_to_f32(qh.h[0]), f16_to_f32(qh.h[1]), f16_to_f32(qh.h[2])};
  EXPECT_EQ(h.sum_squares, inorder_sum_squares(widened.data(), 3));
  EXPECT_FALSE(h.is_f32());
}

// A node keeps no copy of its vector: it and its node-table entry both read
// the record of its vector slot. After single and batch insertions (the
// batch registers its rows in groups), every node and entry must give the
// row it was inserted from, with the sums recomputed from that row, and the
// entry must carry the node's identifier.
TEST(IndexTables, NodesAndTableEntriesReadTheVectorsTheyWereInsertedWith) {
  struct Case {
    std::uint64_t dim;
    std::uint8_t precision;
  };
  // 128 and 768 have kernels (768 with the split self sum), 5 has none;
  // F16 keeps 16-bit records.
  for (const Case c : {Case{128, 0}, Case{768, 0}, Case{5, 0}, Case{5, 1}}) {
    SCOPED_TRACE(::testing::Message() << "dim " << c.dim << " precision " << int(c.precision));
    // Euclidean: rows are stored as given, not normalised.
    auto idx = hnsw_index_new(c.dim, testing_support::config_with(1, c.precision));
    std::mt19937 rng(7);
    constexpr std::size_t kSingle = 20, kBatch = 280;
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < kSingle + kBatch; ++i) {
      rows.push_back(testing_support::random_vector(rng, c.dim));
    }
    // Identifiers are 1000 plus the row number, so the checks below can get from any node back to
    // its row without assuming the order in which dense numbers were given out.
    for (std::size_t i = 0; i < kSingle; ++i) ASSERT_TRUE(insert(*idx, 1000 + i, rows[i]).ok());
    std::vector<u128> ids;
    std::vector<float> flat;
    for (std::size_t i = kSingle; i < rows.size(); ++i) {
      ids.push_back(1000 + i);
      flat.insert(flat.end(), rows[i].begin(), rows[i].end());
    }
    ASSERT_TRUE(insert_batch(*idx, ids, kBatch, flat.data(), flat.size(), c.dim).ok());

    const VectorSlots& slots = idx->vector_slots;
    const std::size_t bytes = c.dim * (c.precision == 0 ? sizeof(float) : sizeof(std::uint16_t));
    ASSERT_EQ(idx->node_table.length(), rows.size());
    for (std::uint64_t d = 0; d < rows.size(); ++d) {
      const HnswNode* node = idx->node_table.get(d);
      ASSERT_NE(node, nullptr);
      const NodeCell* cell = idx->node_table.cell(d);
      EXPECT_EQ(cell->id(), node->id);
      // Identifiers are unsigned, so one below 1000 would wrap to a huge row number in the
      // subtraction that follows.
      ASSERT_GE(node->id, u128{1000});
      const std::size_t row = static_cast<std::size_t>(node->id - 1000);
      ASSERT_LT(row, rows.size());
      // want holds raw data pointers, so expected is a named local that lives through all the
      // comparisons below.
      const QuantizedVector expected = quantize(F32Array(rows[row]), slots.precision());
      const VectorRef want = make_vector_ref(expected);

      const VectorRef from_node = node->vector(slots);
      const VectorRef from_rule = stored_vector(slots, *node);
      const VectorRef from_cell = cell_vector(slots, *cell);
      for (const VectorRef* v : {&from_node, &from_rule, &from_cell}) {
        ASSERT_EQ(v->size, c.dim);
        ASSERT_EQ(v->precision, want.precision);
        const void* data = v->is_f32() ? static_cast<const void*>(v->f32)
                                       : static_cast<const void*>(v->h);
        const void* want_data = want.is_f32() ? static_cast<const void*>(want.f32)
                                              : static_cast<const void*>(want.h);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::memcmp(data, want_data, bytes), 0) << "dense " << d;
        // Sums are compared as bits because a NaN never equals itself, and because a plain
        // comparison would accept -0 for +0.
        EXPECT_EQ(testing_support::bits_of(v->sum_squares), testing_support::bits_of(want.sum_squares));
        EXPECT_EQ(testing_support::bits_of(v->kernel_self_dot),
                  testing_support::bits_of(want.kernel_self_dot));
        // NaN marks a split sum that is not present. Only its presence is compared first, and the
        // bits are compared only when there is a real value.
        EXPECT_EQ(std::isnan(v->split_self_dot), std::isnan(want.split_self_dot));
        if (!std::isnan(want.split_self_dot)) {
          EXPECT_EQ(testing_support::bits_of(v->split_self_dot),
                    testing_support::bits_of(want.split_self_dot));
        }
      }
      // Equal pointers show that the node and its table entry share one record; the memcmp above
      // would also pass for two equal copies.
      EXPECT_EQ(from_cell.f32, from_node.f32);
      EXPECT_EQ(from_cell.h, from_node.h);
      EXPECT_FALSE(node->store_handle().has_value());
    }
  }
}

TEST(NodeMapTest, ReplacementKeepsOneEntryAndFlipsMembership) {
  Graph g(2);
  HnswNode* a = g.add(9, {1, 0});
  EXPECT_TRUE(a->in_node_map.load());
  EXPECT_EQ(g.index->node_map.find(9), a);
  // Adding the same identifier again registers a second node with its own dense number; publishing
  // it then takes over the map entry. node_count follows the map, so it stays at 1 although the
  // tables hold two nodes.
  HnswNode* b = g.add(9, {0, 1});
  EXPECT_EQ(g.index->node_map.find(9), b);
  EXPECT_FALSE(a->in_node_map.load());
  EXPECT_TRUE(b->in_node_map.load());
  EXPECT_EQ(node_count(*g.index), 1u);
  // The older node keeps its dense number and table entries.
  EXPECT_EQ(g.index->node_table.get(a->dense_number), a);
  EXPECT_EQ(g.index->id_table.get(a->dense_number), u128{9});
  EXPECT_NE(a->dense_number, b->dense_number);
  // Identifiers differing only in the high half are distinct keys.
  g.add(make_u128(9, 1), {1, 1});
  EXPECT_EQ(node_count(*g.index), 2u);
  EXPECT_EQ(dense_number_of(*g.index, 9), b->dense_number);
  EXPECT_FALSE(dense_number_of(*g.index, 10).has_value());
}

TEST(LevelDraw, ExtremeFactorsAndTheResolutionBoundary) {
  int draws = 0;
  // Builds a generator that returns the same output each time and counts its calls. u is captured
  // by value because the inner lambda outlives the call that made it.
  auto counting = [&](std::uint32_t u) {
    return [&draws, u] {
      ++draws;
      return u;
    };
  };
  // An output of 0 gives x = 0, and 0 < 0 is false, so the level stops after one draw. With <= in
  // that comparison, a factor of 0 could still raise a node.
  EXPECT_EQ(random_level_from(0.0f, counting(0)), 0u);
  EXPECT_EQ(draws, 1);
  draws = 0;
  // All ones gives x = 1 - 2^-23, still below 1, so each draw raises the level until the cap of 16
  // ends the loop.
  EXPECT_EQ(random_level_from(1.0f, counting(0xFFFFFFFFu)), 16u);
  EXPECT_EQ(draws, 16);  // 16 is reached after 16 outputs, never 17
  EXPECT_EQ(random_level_from(2.0f, counting(0xFFFFFFFFu)), 16u);
  // Comparisons with NaN are false, so a NaN factor behaves like 0.
  EXPECT_EQ(random_level_from(std::numeric_limits<float>::quiet_NaN(), counting(0)), 0u);
  // x = (u >> 9) * 2^-23: the low nine bits play no part.
  const std::uint32_t below_half = (((1u << 22) - 1) << 9) | 0x1FFu;
  const std::uint32_t half = (1u << 22) << 9;
  std::vector<std::uint32_t> seq{below_half, below_half, half};
  std::size_t i = 0;
  EXPECT_EQ(random_level_from(0.5f, [&] { return seq[i++]; }), 2u);

  HnswConfig cfg;
  cfg.level_factor = 0.0f;
  auto zero = hnsw_index_new(4, cfg);
  cfg.level_factor = 1.0f;
  auto one = hnsw_index_new(4, cfg);
  for (int k = 0; k < 100; ++k) {
    EXPECT_EQ(random_level(*zero), 0u);
    EXPECT_EQ(random_level(*one), 16u);
  }
}

TEST(LevelDraw, DefaultFactorGivesGeometricLevels) {
  HnswConfig cfg;
  auto idx = hnsw_index_new(4, cfg);
  EXPECT_EQ(testing_support::bits_of(cfg.level_factor), 0x3EB8AA3Bu);
  seed_level_rng(12345);
  const int n = 200000;
  std::vector<int> at_least(18, 0);
  for (int k = 0; k < n; ++k) {
    const std::uint64_t l = random_level(*idx);
    ASSERT_LE(l, 16u);
    // A draw counts towards each threshold it reaches: level 2 adds to entries 0, 1 and 2.
    // at_least[L] / n then estimates the chance of reaching level L.
    for (std::uint64_t j = 0; j <= l; ++j) at_least[j]++;
  }
  // P(level >= L) = f^L; five standard deviations of the binomial fraction.
  const double f = cfg.level_factor;
  for (int level = 1; level <= 4; ++level) {
    const double p = std::pow(f, level);
    const double sd = std::sqrt(p * (1 - p) / n);
    // For level 1, p is about 0.361 and sd about 0.0011, so the fraction may be off by about
    // 0.0054. The fixed seed keeps the outcome the same from run to run.
    EXPECT_NEAR(static_cast<double>(at_least[level]) / n, p, 5 * sd) << "level " << level;
  }
}

TEST(LevelDraw, SeedingMakesTheCallingThreadsDrawReproducible) {
  HnswConfig cfg;
  auto idx = hnsw_index_new(4, cfg);
  auto draw = [&] {
    std::vector<std::uint64_t> out;
    for (int k = 0; k < 64; ++k) out.push_back(random_level(*idx));
    return out;
  };
  // Each random_level call advances the generator, so nothing may draw between seeding and draw().
  seed_level_rng(7);
  const auto first = draw();
  std::vector<std::uint64_t> other;
  // The new thread seeds for itself, since seeding acts on the calling thread. join() finishes the
  // write to other before the comparison reads it.
  std::thread([&] {
    seed_level_rng(7);
    other = draw();
  }).join();
  EXPECT_EQ(first, other);
  seed_level_rng(8);
  EXPECT_NE(draw(), first);
}

}  // namespace
}  // namespace lumora
