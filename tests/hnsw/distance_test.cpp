// The metric dispatch, its batched evaluation and the quantizer-aware
// search distance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "distance/dim_kernels.h"
#include "distance/kernels.h"
#include "graph_fixture.h"
#include "hnsw/index.h"

namespace lumora {
namespace {

using testing_support::bits_of;
using testing_support::config_with;
using testing_support::random_vector;

QuantizedVector qv(std::vector<float> v, Precision p = Precision::F32) {
  return quantize(F32Array(std::move(v)), p);
}

float neg(float x) { return -x; }

TEST(MetricDispatch, FastPathLengthsUseTheKernels) {
  std::mt19937 rng(3);
  for (std::size_t n : {128u, 768u, 1024u, 3072u}) {
    auto a = random_vector(rng, n), b = random_vector(rng, n);
    QuantizedVector qa = qv(a), qb = qv(b);
    auto cos = hnsw_index_new(n, config_with(0));
    auto l2 = hnsw_index_new(n, config_with(1));
    auto dp = hnsw_index_new(n, config_with(2));
    const SimdLevel lv = dispatch_simd_level();
    float want_cos, want_l2, want_dot;
    if (n == 128) {
      want_cos = cosine_dim_128(a.data(), b.data());
      want_l2 = euclidean_dim_128(a.data(), b.data());
      want_dot = neg(dot_dim_128(a.data(), b.data()));
    } else if (n == 768) {
      want_cos = cosine_dim_768(a.data(), b.data());
      want_l2 = euclidean_dim_768(a.data(), b.data());
      want_dot = neg(dot_dim_768(a.data(), b.data()));
    } else {
      want_cos = cosine_distance(lv, a, b);
      want_l2 = std::sqrt(l2_squared(lv, a, b));
      want_dot = neg(dot(lv, a, b));
    }
    EXPECT_EQ(bits_of(metric_distance(*cos, qa, qb)), bits_of(want_cos)) << n;
    EXPECT_EQ(bits_of(metric_distance(*l2, qa, qb)), bits_of(want_l2)) << n;
    EXPECT_EQ(bits_of(metric_distance(*dp, qa, qb)), bits_of(want_dot)) << n;
  }
}

TEST(MetricDispatch, OtherLengthsAndPrecisionsUseTheStoredVectorDistances) {
  std::mt19937 rng(4);
  for (std::size_t n : {0u, 1u, 7u, 100u, 784u}) {
    auto a = random_vector(rng, n), b = random_vector(rng, n);
    for (Precision pa : {Precision::F32, Precision::F16, Precision::BF16}) {
      QuantizedVector qa = qv(a, pa), qb = qv(b);
      EXPECT_EQ(bits_of(metric_distance(*hnsw_index_new(n, config_with(0)), qa, qb)),
                bits_of(quantized_cosine_distance(qa, qb)));
      EXPECT_EQ(bits_of(metric_distance(*hnsw_index_new(n, config_with(1)), qa, qb)),
                bits_of(quantized_euclidean_distance(qa, qb)));
      EXPECT_EQ(bits_of(metric_distance(*hnsw_index_new(n, config_with(2)), qa, qb)),
                bits_of(neg(quantized_dot(qa, qb))));
    }
  }
  // F16 against F32 at length 128 is not the 128 kernel.
  auto a = random_vector(rng, 128), b = random_vector(rng, 128);
  QuantizedVector ha = qv(a, Precision::F16), fb = qv(b);
  EXPECT_EQ(bits_of(metric_distance(*hnsw_index_new(128, config_with(0)), ha, fb)),
            bits_of(quantized_cosine_distance(ha, fb)));
}

TEST(MetricDispatch, TinyNormsDifferBetweenFallbackAndKernel) {
  for (std::size_t n : {100u, 128u}) {
    std::vector<float> tiny(n, 0.0f), unit(n, 0.0f);
    tiny[0] = 1e-11f;
    unit[0] = 1.0f;
    auto idx = hnsw_index_new(n, config_with(0));
    const float d = metric_distance(*idx, qv(tiny), qv(unit));
    if (n == 100) {
      EXPECT_NEAR(d, 0.999f, 1e-3f);  // 1 - 1e-11 / (1e-11 + 1e-8)
      EXPECT_LT(d, 1.0f);
    } else {
      EXPECT_EQ(d, 1.0f);
    }
  }
}

TEST(MetricDispatch, MetricBytesAboveOneAreTheNegatedDotProduct) {
  std::vector<float> a{1, 2, 3}, b{4, 5, 6};
  for (std::uint8_t m : {2, 3, 255}) {
    auto idx = hnsw_index_new(3, config_with(m));
    EXPECT_EQ(metric_distance(*idx, qv(a), qv(b)), -32.0f);
    EXPECT_EQ(distance_from_dot(m, qv(a), qv(b)), -32.0f);
  }
}

TEST(MetricDispatch, DistanceFromDot) {
  const float s = std::sqrt(0.5f);
  std::vector<float> a{1.0f, 0.0f}, b{s, s};  // a.b = 0.70710677
  const float d = s;
  EXPECT_EQ(distance_from_dot(0, qv(a), qv(b)), 1.0f - d);
  EXPECT_EQ(distance_from_dot(1, qv(a), qv(b)), std::sqrt(2.0f - (d + d)));
  EXPECT_EQ(distance_from_dot(2, qv(a), qv(b)), -d);
  std::vector<float> half{0.5f}, one{1.0f};
  EXPECT_EQ(distance_from_dot(0, qv(half), qv(one)), 0.5f);
  EXPECT_EQ(distance_from_dot(1, qv(half), qv(one)), 1.0f);
  EXPECT_EQ(distance_from_dot(2, qv(half), qv(one)), -0.5f);
  std::vector<float> over{1.0000001f};
  EXPECT_TRUE(std::isnan(distance_from_dot(1, qv(over), qv(one))));
  // The view overload agrees with the vector overload.
  QuantizedVector qa = qv(a), qb = qv(b);
  for (std::uint8_t m : {0, 1, 2}) {
    EXPECT_EQ(bits_of(distance_from_dot(m, make_vector_ref(qa), make_vector_ref(qb))),
              bits_of(distance_from_dot(m, qa, qb)));
  }
}

// The batched evaluation gives every vector exactly its single distance, for
// lengths with and without kernels, every metric, every precision and every
// batch size (spare lanes included).
TEST(MetricDispatch, ManyAtOnceIsBitIdenticalToOneAtATime) {
  std::mt19937 rng(5);
  const std::size_t lens[] = {0, 1, 3, 4, 5, 8, 13, 31, 100, 128, 784, 960, 1024};
  for (std::size_t len : lens) {
    for (Precision p : {Precision::F32, Precision::F16, Precision::BF16}) {
      std::vector<QuantizedVector> store;
      for (int j = 0; j < 21; ++j) store.push_back(qv(random_vector(rng, len), p));
      store[3] = qv(std::vector<float>(len, 0.0f), p);  // a zero vector among them
      QuantizedVector q = qv(random_vector(rng, len), p);
      const VectorRef qr = make_vector_ref(q);
      std::vector<VectorRef> refs;
      for (auto& s : store) refs.push_back(make_vector_ref(s));
      std::vector<const VectorRef*> ptrs;
      for (auto& r : refs) ptrs.push_back(&r);
      for (std::uint8_t metric : {0, 1, 2}) {
        for (std::size_t n : {1u, 2u, 7u, 8u, 9u, 16u, 17u, 21u}) {
          std::vector<float> out(n);
          metric_distance_many(metric, qr, ptrs.data(), n, out.data());
          for (std::size_t j = 0; j < n; ++j) {
            ASSERT_EQ(bits_of(out[j]), bits_of(metric_distance_by(metric, qr, refs[j])))
                << "len " << len << " metric " << int(metric) << " n " << n << " j " << j;
          }
        }
      }
      // And the single distance is the stored-vector distance of the
      // vector-quantized module (independent implementation).
      if (len != 128 && len != 1024) {
        ASSERT_EQ(bits_of(metric_distance_by(0, qr, refs[1])),
                  bits_of(quantized_cosine_distance(q, store[1])));
        ASSERT_EQ(bits_of(metric_distance_by(1, qr, refs[1])),
                  bits_of(quantized_euclidean_distance(q, store[1])));
      }
    }
  }
}

// The fast-path lengths compute the cosine kernels from the cached self dot
// products; every result must be the kernel's own, bit for bit, also for zero
// vectors, norms below 1e-10, NaN, infinities and overflowing sums, one at a
// time and many at once.
constexpr std::size_t kFastLengths[] = {128, 256, 384, 512, 768, 1024, 1536, 3072};

std::vector<std::vector<float>> special_table(std::mt19937& rng, std::size_t n) {
  std::vector<std::vector<float>> t;
  // Ordinary vectors of several scales: their sums differ in the last bits
  // between summation orders, which is what the comparison must see.
  for (float scale : {1.0f, 1.0f, 1.0f, 3e-3f, 7e2f, 1.0f}) {
    std::vector<float> r = random_vector(rng, n);
    for (float& x : r) x *= scale;
    t.push_back(r);
  }
  t.back() = t.front();  // a vector against its own copy
  t.push_back(std::vector<float>(n, 0.0f));  // zero
  std::vector<float> v(n, 0.0f);
  v[n / 3] = 1e-11f;  // norm below 1e-10
  t.push_back(v);
  v[n / 3] = 1e-10f;  // norm at the threshold
  t.push_back(v);
  v.assign(n, 1e-30f);  // squares underflow to subnormals and zero
  t.push_back(v);
  v = random_vector(rng, n);
  v[7] = std::numeric_limits<float>::quiet_NaN();
  t.push_back(v);
  v = random_vector(rng, n);
  v[n - 1] = std::numeric_limits<float>::infinity();
  t.push_back(v);
  v = random_vector(rng, n);
  v[9] = -std::numeric_limits<float>::infinity();
  t.push_back(v);
  v = random_vector(rng, n);
  for (float& x : v) x *= 1e20f;  // the self dot overflows to infinity
  t.push_back(v);
  v = std::vector<float>(n, 0.0f);
  v[n / 2] = std::numeric_limits<float>::quiet_NaN();  // NaN with a zero rest
  t.push_back(v);
  return t;
}

// The plain computation of the fast path at a level: the specialised member
// for its six lengths, the level kernels for 1024 and 3072.
float plain_fast_path(std::uint8_t metric, SimdLevel level, const std::vector<float>& a,
                      const std::vector<float>& b) {
  const std::size_t n = a.size();
  if (has_dim_kernel(n)) {
    const DimFamily f = metric == 0 ? DimFamily::Cosine
                        : metric == 1 ? DimFamily::Euclidean
                                      : DimFamily::Dot;
    const float r = dim_kernel_at_level(f, n, level, a.data(), b.data());
    return f == DimFamily::Dot ? neg(r) : r;
  }
  if (metric == 0) return cosine_distance(level, a, b);
  if (metric == 1) return std::sqrt(l2_squared(level, a, b));
  return neg(dot(level, a, b));
}

TEST(MetricDispatch, CachedSumsGiveTheKernelResultsBitForBit) {
  std::mt19937 rng(8);
  const SimdLevel lv = simd_level();
  ASSERT_EQ(lv, dispatch_simd_level());
  for (std::size_t n : kFastLengths) {
    const auto table = special_table(rng, n);
    std::vector<QuantizedVector> store;
    for (const auto& v : table) store.push_back(qv(v));
    std::vector<VectorRef> refs;
    for (const auto& s : store) refs.push_back(make_vector_ref(s));
    std::vector<const VectorRef*> ptrs;
    for (const auto& r : refs) ptrs.push_back(&r);
    for (std::uint8_t metric : {0, 1, 2}) {
      for (std::size_t i = 0; i < table.size(); ++i) {
        std::vector<float> want(table.size());
        for (std::size_t j = 0; j < table.size(); ++j) {
          want[j] = plain_fast_path(metric, lv, table[i], table[j]);
          ASSERT_EQ(bits_of(metric_distance_by(metric, refs[i], refs[j])), bits_of(want[j]))
              << "n " << n << " metric " << int(metric) << " pair " << i << "," << j;
        }
        // Every batch size up to the table's, from every start.
        for (std::size_t start = 0; start < table.size(); ++start) {
          for (std::size_t m = 1; start + m <= table.size(); ++m) {
            std::vector<float> out(m);
            metric_distance_many(metric, refs[i], ptrs.data() + start, m, out.data());
            for (std::size_t j = 0; j < m; ++j) {
              ASSERT_EQ(bits_of(out[j]), bits_of(want[start + j]))
                  << "n " << n << " metric " << int(metric) << " q " << i << " start " << start
                  << " m " << m << " j " << j;
            }
          }
        }
      }
    }
  }
}

// The stored-vector distances of the other lengths, many at once, against
// the vector-quantized module's own, over the same special operands.
TEST(MetricDispatch, StoredVectorDistancesManyAtOnceOverSpecialOperands) {
  std::mt19937 rng(12);
  for (std::size_t n : {100u, 784u}) {
    const auto table = special_table(rng, n);
    std::vector<QuantizedVector> store;
    for (const auto& v : table) store.push_back(qv(v));
    std::vector<VectorRef> refs;
    for (const auto& st : store) refs.push_back(make_vector_ref(st));
    std::vector<const VectorRef*> ptrs;
    for (const auto& r : refs) ptrs.push_back(&r);
    for (std::uint8_t metric : {0, 1, 2}) {
      for (std::size_t i = 0; i < table.size(); ++i) {
        std::vector<float> out(table.size());
        metric_distance_many(metric, refs[i], ptrs.data(), ptrs.size(), out.data());
        for (std::size_t j = 0; j < table.size(); ++j) {
          const float want = metric == 0   ? quantized_cosine_distance(store[i], store[j])
                             : metric == 1 ? quantized_euclidean_distance(store[i], store[j])
                                           : neg(quantized_dot(store[i], store[j]));
          // Where two NaNs meet in one addition, which of them comes out
          // is the compiler's choice of operand order in the plain loops of
          // the reference (GCC at -O3 and clang choose differently), so a
          // NaN is compared as a NaN; every other result bit for bit.
          if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(out[j]))
                << "n " << n << " metric " << int(metric) << " pair " << i << "," << j;
            continue;
          }
          ASSERT_EQ(bits_of(out[j]), bits_of(want))
              << "n " << n << " metric " << int(metric) << " pair " << i << "," << j;
        }
      }
    }
  }
}

// The same shortcut at each level: views whose self dot is that level's (and
// whose split sum is present only where the level-2 fused kernels use it)
// give the members' results at that level.
class CachedSumsAtLevel : public ::testing::TestWithParam<int> {};

TEST_P(CachedSumsAtLevel, GiveTheMembersResults) {
  const SimdLevel level = static_cast<SimdLevel>(GetParam());
  if (level > simd_level()) GTEST_SKIP() << "the kernels of this level cannot run here";
  std::mt19937 rng(9);
  for (std::size_t n : kFastLengths) {
    const auto table = special_table(rng, n);
    std::vector<VectorRef> refs(table.size());
    for (std::size_t j = 0; j < table.size(); ++j) {
      VectorRef& r = refs[j];
      r.f32 = table[j].data();
      r.size = n;
      r.kernel_self_dot = dot(level, table[j], table[j]);
      if (level != SimdLevel::Avx2) r.split_self_dot = std::numeric_limits<float>::quiet_NaN();
      else r.split_self_dot = split_self_dot(table[j].data(), n);
    }
    for (std::uint8_t metric : {0, 1, 2}) {
      for (std::size_t i = 0; i < table.size(); ++i) {
        for (std::size_t j = 0; j < table.size(); ++j) {
          ASSERT_EQ(bits_of(fast_path_distance_at(metric, level, refs[i], refs[j])),
                    bits_of(plain_fast_path(metric, level, table[i], table[j])))
              << "n " << n << " metric " << int(metric) << " pair " << i << "," << j;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, CachedSumsAtLevel, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "level" + std::to_string(p.param);
                         });

TEST(MetricDispatch, SplitSelfDotIsTheFusedKernelsNormSum) {
  std::mt19937 rng(10);
  for (std::size_t n : {768u, 1536u}) {
    const std::vector<float> v = random_vector(rng, n);
    const float s = split_self_dot(v.data(), n);
    if (simd_level() != SimdLevel::Avx2) {
      EXPECT_TRUE(std::isnan(s));
      continue;
    }
    // Reference: lane j of the even-chunk and odd-chunk accumulators, each an
    // fma chain in chunk order, added lane by lane, then folded 8 -> 1.
    float even[8] = {}, odd[8] = {};
    for (std::size_t c = 0; c < n / 8; ++c) {
      float* acc = c % 2 == 0 ? even : odd;
      for (int j = 0; j < 8; ++j) acc[j] = std::fma(v[8 * c + j], v[8 * c + j], acc[j]);
    }
    float lanes[8];
    for (int j = 0; j < 8; ++j) lanes[j] = even[j] + odd[j];
    float f4[4], f2[2];
    for (int j = 0; j < 4; ++j) f4[j] = lanes[j] + lanes[j + 4];
    for (int j = 0; j < 2; ++j) f2[j] = f4[j] + f4[j + 2];
    EXPECT_EQ(bits_of(s), bits_of(f2[0] + f2[1])) << n;
    // And a view carries it.
    QuantizedVector q = qv(v);
    EXPECT_EQ(bits_of(make_vector_ref(q).split_self_dot), bits_of(s));
  }
  for (std::size_t n : {128u, 1024u, 100u}) {
    const std::vector<float> v = random_vector(rng, n);
    EXPECT_TRUE(std::isnan(split_self_dot(v.data(), n))) << n;
  }
}

// A product quantizer over 4 floats: 2 segments of 2 floats, 2 centroids each.
std::shared_ptr<const ProductQuantizer> small_quantizer() {
  auto q = std::make_shared<ProductQuantizer>();
  q->segments = 2;
  q->bits = 1;
  q->segment_dim = 2;
  q->codebooks = {{{0.0f, 0.0f}, {4.0f, 0.0f}}, {{0.0f, 1.0f}, {0.0f, -3.0f}}};
  return q;
}

void publish(HnswIndex& idx, std::shared_ptr<const ProductQuantizer> q) {
  std::unique_lock g(idx.quantizer.lock);
  idx.quantizer.quantizer = std::move(q);
  idx.quantizer.published.store(true);
}

TEST(SearchDistance, WithoutQuantizerItIsTheMetricDistance) {
  std::mt19937 rng(6);
  for (std::uint8_t m : {0, 1, 2}) {
    auto idx = hnsw_index_new(100, config_with(m));
    auto a = qv(random_vector(rng, 100)), b = qv(random_vector(rng, 100));
    EXPECT_EQ(bits_of(search_distance(*idx, a, b)), bits_of(metric_distance(*idx, a, b)));
  }
}

TEST(SearchDistance, PublishedQuantizerGivesTableFromFirstCodeFromSecond) {
  auto l2 = hnsw_index_new(4, config_with(1));
  publish(*l2, small_quantizer());
  // b lies on centroids (4,0 | 0,-3); a is off them.
  std::vector<float> a{1.0f, 1.0f, 0.0f, 2.0f}, b{4.0f, 0.0f, 0.0f, -3.0f};
  // Table of a, code of b: |a - b|^2 exactly = 9 + 1 + 0 + 25.
  EXPECT_EQ(search_distance(*l2, qv(a), qv(b)), std::sqrt(35.0f));
  // Table of b, code of a: a encodes to (0,0 | 0,1): |b - (0,0,0,1)|^2 = 16 + 16.
  EXPECT_EQ(search_distance(*l2, qv(b), qv(a)), std::sqrt(32.0f));
  EXPECT_EQ(search_distance(*l2, qv(b), qv(b)), 0.0f);

  // Cosine: 1 - ((na2 - S) + nb2) / (2 sqrt(na2) sqrt(nb2)); equal vectors
  // reproduced exactly by their code give 0, a tiny norm gives 1.
  auto cos = hnsw_index_new(4, config_with(0));
  publish(*cos, small_quantizer());
  EXPECT_EQ(search_distance(*cos, qv(b), qv(b)), 0.0f);
  std::vector<float> tiny{1e-11f, 0.0f, 0.0f, 0.0f};
  EXPECT_EQ(search_distance(*cos, qv(tiny), qv(b)), 1.0f);
  EXPECT_EQ(search_distance(*cos, qv(b), qv(tiny)), 1.0f);

  // Dot: -((na2 + nb2) - S) / 2; with S = 0 it is the exact negated dot.
  auto dp = hnsw_index_new(4, config_with(2));
  publish(*dp, small_quantizer());
  EXPECT_EQ(search_distance(*dp, qv(b), qv(b)), -25.0f);
  // a vs b: na2 = 6, nb2 = 25, S = 35 -> -(31 - 35) / 2 = 2 = -(a.b) exactly.
  EXPECT_EQ(search_distance(*dp, qv(a), qv(b)), 2.0f);

  // A non-F32 operand falls back to the exact distance.
  EXPECT_EQ(bits_of(search_distance(*l2, qv(a, Precision::F16), qv(b))),
            bits_of(metric_distance(*l2, qv(a, Precision::F16), qv(b))));
  // The batched form gives the same values as one call each.
  QuantizedVector qa = qv(a), qb = qv(b);
  VectorRef ra = make_vector_ref(qa), rb = make_vector_ref(qb);
  const VectorRef* vs[] = {&rb, &ra, &rb};
  float out[3];
  search_distance_many(*l2, ra, vs, 3, out);
  EXPECT_EQ(out[0], std::sqrt(35.0f));
  EXPECT_EQ(out[2], std::sqrt(35.0f));
  EXPECT_EQ(out[1], search_distance(*l2, ra, ra));
}

}  // namespace
}  // namespace lumora
