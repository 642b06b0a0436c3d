// The many-vectors-at-once kernels: every result must be, bit for bit, the
// single-vector computation it replicates (the base kernels, the level-2
// bodies of the dimension-specialised kernels, the in-order sums of the
// stored-vector distances), for every group size, padded group and tail,
// also with NaN, infinite and zero vectors among the operands.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "distance/dim_kernels.h"
#include "distance/kernels.h"
#include "distance/many.h"
#include "distance/simd_level.h"
#include "lane_model.h"
#include "vector_quantized/quantized.h"

namespace lumora {
namespace {

using test::bits;
using test::random_vector;

constexpr std::size_t kCounts[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 24, 25, 32, 33, 40, 65};

// 70 vectors of length n near the query, with a zero vector, a NaN, an
// infinity and a large vector among them.
struct Operands {
  std::vector<float> q;
  std::vector<std::vector<float>> vs;
  std::vector<const float*> ptrs;

  explicit Operands(std::size_t n) : q(random_vector(n, 1)) {
    for (std::uint32_t j = 0; j < 70; ++j) vs.push_back(test::near_vector(q, 100 + j));
    if (n > 0) {
      std::fill(vs[4].begin(), vs[4].end(), 0.0f);
      vs[11][n / 2] = std::numeric_limits<float>::quiet_NaN();
      vs[19][n - 1] = std::numeric_limits<float>::infinity();
      for (float& x : vs[27]) x *= 1e18f;
    }
    for (const auto& v : vs) ptrs.push_back(v.data());
  }
};

bool level2() { return detect_simd_level() >= SimdLevel::Avx2; }

// Runs many(q, n, ptrs, count, out) for every count and compares with one(j).
template <class Many, class One>
void expect_each(const Operands& o, std::size_t n, Many many, One one) {
  for (std::size_t count : kCounts) {
    std::vector<float> out(count);
    many(o.q.data(), n, o.ptrs.data(), count, out.data());
    for (std::size_t j = 0; j < count; ++j) {
      ASSERT_EQ(bits(out[j]), bits(one(j))) << "n " << n << " count " << count << " j " << j;
    }
  }
}

TEST(ManyKernels, DotIsDotAvx2) {
  if (!level2()) GTEST_SKIP() << "no AVX2 with FMA";
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 40u, 100u, 128u, 256u, 784u, 1536u}) {
    const Operands o(n);
    for (std::size_t prefetch : {0u, 512u}) {
      expect_each(
          o, n,
          [&](const float* q, std::size_t len, const float* const* vs, std::size_t count,
              float* out) { dot_avx2_many(q, len, vs, count, out, prefetch); },
          [&](std::size_t j) { return dot_avx2(Operand(o.q), Operand(o.vs[j])); });
    }
  }
}

TEST(ManyKernels, EuclideanIsSquareRootOfL2SquaredAvx2) {
  if (!level2()) GTEST_SKIP() << "no AVX2 with FMA";
  for (std::size_t n : {32u, 128u, 256u, 768u, 1536u}) {
    const Operands o(n);
    expect_each(o, n, euclidean_avx2_many, [&](std::size_t j) {
      return std::sqrt(l2_squared_avx2(Operand(o.q), Operand(o.vs[j])));
    });
  }
}

TEST(ManyKernels, OneAccumulatorEuclideanIsTheLevel2Member) {
  if (!level2()) GTEST_SKIP() << "no AVX2 with FMA";
  for (std::size_t n : {8u, 24u, 128u, 768u}) {
    const Operands o(n);
    expect_each(o, n, euclidean_one_acc_avx2_many, [&](std::size_t j) {
      if (n == 128 || n == 768) {
        return dim_kernel_at_level(DimFamily::Euclidean, n, SimdLevel::Avx2, o.q.data(),
                                   o.vs[j].data());
      }
      return std::sqrt(test::model_one_acc(test::Sum::L2, 8, true, o.q.data(), o.vs[j].data(), n));
    });
  }
}

// The split dot product of the fused cosine kernels, as a lane model.
float split_model(const float* a, const float* b, std::size_t n) {
  test::Lanes d0(8), d1(8);
  for (std::size_t i = 0; i < n; i += 16) {
    test::chunk_into(d0, test::Sum::Dot, true, a + i, b + i);
    test::chunk_into(d1, test::Sum::Dot, true, a + i + 8, b + i + 8);
  }
  std::vector<float> s(8);
  for (std::size_t l = 0; l < 8; ++l) s[l] = d0.v[l] + d1.v[l];
  return test::fold(s);
}

TEST(ManyKernels, SplitDotIsTheFusedCosineSum) {
  if (!level2()) GTEST_SKIP() << "no AVX2 with FMA";
  for (std::size_t n : {16u, 768u, 1536u}) {
    const Operands o(n);
    expect_each(o, n, split_dot_avx2_many, [&](std::size_t j) {
      return split_model(o.q.data(), o.vs[j].data(), n);
    });
    // And the fused member is the cosine end of those sums.
    if (n == 768 || n == 1536) {
      for (std::size_t j : {0u, 1u, 2u}) {
        float d, qq, vv;
        const float* v = o.vs[j].data();
        const float* q = o.q.data();
        split_dot_avx2_many(q, n, &v, 1, &d);
        split_dot_avx2_many(q, n, &q, 1, &qq);
        split_dot_avx2_many(v, n, &v, 1, &vv);
        const float expect = 1.0f - d / (std::sqrt(qq) * std::sqrt(vv));
        EXPECT_EQ(bits(dim_kernel_at_level(DimFamily::Cosine, n, SimdLevel::Avx2, q, v)),
                  bits(expect))
            << n << " " << j;
      }
    }
  }
}

TEST(ManyKernels, InOrderSumsAreTheStoredVectorSums) {
  if (!level2()) GTEST_SKIP() << "no AVX2 with FMA";
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 100u, 784u}) {
    const Operands o(n);
    for (bool squared : {false, true}) {
      expect_each(
          o, n,
          [&](const float* q, std::size_t len, const float* const* vs, std::size_t count,
              float* out) { inorder_sums_avx2_many(squared, q, len, vs, count, out); },
          [&](std::size_t j) {
            return squared ? inorder_l2_squared(o.q.data(), o.vs[j].data(), n)
                           : inorder_dot(o.q.data(), o.vs[j].data(), n);
          });
    }
  }
}

}  // namespace
}  // namespace lumora
