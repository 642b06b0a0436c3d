// The metric dispatch, its batched evaluation and the quantizer-aware
// search distance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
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
