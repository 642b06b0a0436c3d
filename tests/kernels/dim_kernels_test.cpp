// The dimension-specialised kernels: equal to the base computation where
// their order is the same, their own lane models where it is not.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "distance/dim_kernels.h"
#include "distance/kernels.h"
#include "distance/simd_level.h"
#include "lane_model.h"

namespace lumora {
namespace {

using test::bits;
using test::random_vector;

// All are multiples of 8, so the eight-lane models below cover every element without a tail loop.
const std::size_t kDims[] = {128, 256, 384, 512, 768, 1536};

int detected() { return static_cast<int>(detect_simd_level()); }

// The level-2 members whose order differs from the base kernels.
bool own_order_at_level2(DimFamily f, std::size_t n) {
  // MatchBaseOrOwnModel expects bit equality with the base kernels for whatever is not listed
  // here. If a kernel's summation order changes, this list and the models must change with it.
  if (f == DimFamily::Euclidean) return n == 128 || n == 768;
  if (f == DimFamily::Cosine) return n == 768 || n == 1536;
  return false;
}

// Builds the expected value from the base kernels. The Euclidean family returns the distance
// itself, hence the square root over the squared sum.
float base(DimFamily f, SimdLevel level, const std::vector<float>& a,
           const std::vector<float>& b) {
  switch (f) {
    case DimFamily::Dot:
      return dot(level, a, b);
    case DimFamily::Euclidean:
      return std::sqrt(l2_squared(level, a, b));
    case DimFamily::Cosine:
      // Leaves the switch for the return below it, so the function also ends in a return for a
      // value outside the enum.
      break;
  }
  return cosine_distance(level, a, b);
}

// Level 2, one accumulator of squared differences over N/8 chunks.
float model_euclid_one_acc(const std::vector<float>& a, const std::vector<float>& b) {
  return std::sqrt(test::model_one_acc(test::Sum::L2, 8, true, a.data(), b.data(), a.size()));
}

// Level 2, one pass, dot and both norms split by chunk parity.
float model_cosine_fused(const std::vector<float>& a, const std::vector<float>& b) {
  // Two banks of eight lanes for each of the three sums.
  float d[2][8] = {}, aa[2][8] = {}, bb[2][8] = {};
  for (std::size_t c = 0; c < a.size() / 8; ++c) {
    // Even chunks go to bank 0 and odd chunks to bank 1: 768 elements make 96 chunks, 48 for each
    // bank.
    const std::size_t p = c % 2;
    for (std::size_t l = 0; l < 8; ++l) {
      const float x = a[8 * c + l], y = b[8 * c + l];
      // The fused operation rounds once. A separate multiplication and addition would round twice
      // and could differ in the last bit.
      d[p][l] = std::fmaf(x, y, d[p][l]);
      aa[p][l] = std::fmaf(x, x, aa[p][l]);
      bb[p][l] = std::fmaf(y, y, bb[p][l]);
    }
  }
  // Adds the two banks lane by lane first and folds the eight lanes afterwards. Folding each bank
  // on its own would round differently and break the bit comparison.
  auto pair_fold = [](float (&s)[2][8]) {
    std::vector<float> v(8);
    for (std::size_t l = 0; l < 8; ++l) v[l] = s[0][l] + s[1][l];
    return test::fold(v);
  };
  const float na = std::sqrt(pair_fold(aa));
  const float nb = std::sqrt(pair_fold(bb));
  // Comparisons with NaN are false, so a NaN norm passes through to the division, but a small norm
  // on the other side still gives 1.
  if (nb < 1e-10f || na < 1e-10f) return 1.0f;
  return 1.0f - pair_fold(d) / (na * nb);
}

// The name serves in test names and failure messages; the family selects the kernel.
struct FamilyCase {
  const char* name;
  DimFamily family;
};
const FamilyCase kFamilies[] = {
    {"dot", DimFamily::Dot}, {"euclidean", DimFamily::Euclidean}, {"cosine", DimFamily::Cosine}};

void PrintTo(const FamilyCase& f, std::ostream* os) { *os << f.name; }

// Each parameter pairs a family with a level number, so a level the processor lacks skips just its
// own instances.
class DimKernels : public ::testing::TestWithParam<std::tuple<FamilyCase, int>> {};

TEST_P(DimKernels, MatchBaseOrOwnModel) {
  const auto [fam, level] = GetParam();
  if (detected() < level) GTEST_SKIP() << "processor level " << detected() << " below " << level;
  const auto lv = static_cast<SimdLevel>(level);
  for (std::size_t n : kDims) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      const auto a = random_vector(n, seed * 31 + static_cast<std::uint32_t>(n));
      // Odd seeds: unrelated vectors; even seeds: a close pair (cosine near 0).
      const auto b = seed % 2 ? random_vector(n, seed * 57 + static_cast<std::uint32_t>(n))
                              : test::near_vector(a, seed * 57);
      // The pointers carry no length, so n both selects the kernel and states how many elements
      // each vector must hold.
      const float got = dim_kernel_at_level(fam.family, n, lv, a.data(), b.data());
      const float want_base = base(fam.family, lv, a, b);
      if (level == 2 && own_order_at_level2(fam.family, n)) {
        // Two outcomes are enough, because own_order_at_level2 is false for the Dot family.
        const float want = fam.family == DimFamily::Euclidean ? model_euclid_one_acc(a, b)
                                                              : model_cosine_fused(a, b);
        ASSERT_EQ(bits(got), bits(want)) << fam.name << " n=" << n << " seed=" << seed;
        // Another summation order of the same sums: close to the base value.
        ASSERT_NEAR(got, want_base, 1e-5f * std::max(1.0f, std::fabs(want_base)))
            << fam.name << " n=" << n;
      } else {
        // Wherever the order is the same, the specialised kernel may not differ from the base one
        // by a single bit.
        ASSERT_EQ(bits(got), bits(want_base)) << fam.name << " n=" << n << " seed=" << seed;
      }
    }
  }
}

TEST_P(DimKernels, EdgeCases) {
  // Plain variables, not a structured binding: the lambda below captures
  // `fam`, which C++20 compilers before clang 16 refuse for a binding.
  const FamilyCase fam = std::get<0>(GetParam());
  const int level = std::get<1>(GetParam());
  if (detected() < level) GTEST_SKIP() << "processor level " << detected() << " below " << level;
  const auto lv = static_cast<SimdLevel>(level);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t n : kDims) {
    const auto v = random_vector(n, 9);
    const std::vector<float> zero(n, 0.0f);
    std::vector<float> tiny(n, 0.0f);
    // Placed in the last element, so the end of the vector is covered as well. The norm of 1e-11
    // is below the 1e-10 threshold.
    tiny[n - 1] = 1e-11f;
    std::vector<float> with_nan = v;
    // Lands inside the vector, for example at index 42 for n = 128.
    with_nan[n / 3] = nan;
    auto run = [&](const std::vector<float>& a, const std::vector<float>& b) {
      return dim_kernel_at_level(fam.family, n, lv, a.data(), b.data());
    };
    if (fam.family == DimFamily::Euclidean) {
      // Every difference is exactly zero, so no tolerance is needed, unlike the cosine of a vector
      // with itself.
      EXPECT_EQ(run(v, v), 0.0f) << n;
    }
    if (fam.family == DimFamily::Cosine) {
      EXPECT_EQ(run(zero, v), 1.0f) << n;
      EXPECT_EQ(run(v, zero), 1.0f) << n;
      // The small norm decides the result before the NaN can reach it, in either operand order.
      EXPECT_EQ(run(tiny, with_nan), 1.0f) << n;
      EXPECT_EQ(run(with_nan, tiny), 1.0f) << n;
      EXPECT_LT(std::fabs(run(v, v)), 1e-6f) << n;
    }
    // Holds for all three families, since v has an ordinary norm and nothing hides the NaN.
    EXPECT_TRUE(std::isnan(run(with_nan, v))) << n;
    EXPECT_TRUE(std::isnan(run(v, with_nan))) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, DimKernels,
                         ::testing::Combine(::testing::ValuesIn(kFamilies),
                                            ::testing::Values(0, 1, 2, 3)),
                         [](const auto& info) {
                           // Joins both parts into a unique name such as euclidean_level2; three
                           // families at four levels make twelve instances.
                           return std::string(std::get<0>(info.param).name) + "_level" +
                                  std::to_string(std::get<1>(info.param));
                         });

// The named members run at the process level.
TEST(DimKernels, NamedMembersRunAtTheProcessLevel) {
  using Fn = float (*)(const float*, const float*) noexcept;
  // Ties each named function to the family and length it must stand for, so an entry wired to the
  // wrong kernel shows up as a mismatch.
  struct Named {
    DimFamily family;
    std::size_t n;
    Fn fn;
  };
  // Each family appears once with every length in kDims; a new length needs a row here for each
  // family.
  const Named named[] = {
      {DimFamily::Dot, 128, dot_dim_128},
      {DimFamily::Dot, 256, dot_dim_256},
      {DimFamily::Dot, 384, dot_dim_384},
      {DimFamily::Dot, 512, dot_dim_512},
      {DimFamily::Dot, 768, dot_dim_768},
      {DimFamily::Dot, 1536, dot_dim_1536},
      {DimFamily::Euclidean, 128, euclidean_dim_128},
      {DimFamily::Euclidean, 256, euclidean_dim_256},
      {DimFamily::Euclidean, 384, euclidean_dim_384},
      {DimFamily::Euclidean, 512, euclidean_dim_512},
      {DimFamily::Euclidean, 768, euclidean_dim_768},
      {DimFamily::Euclidean, 1536, euclidean_dim_1536},
      {DimFamily::Cosine, 128, cosine_dim_128},
      {DimFamily::Cosine, 256, cosine_dim_256},
      {DimFamily::Cosine, 384, cosine_dim_384},
      {DimFamily::Cosine, 512, cosine_dim_512},
      {DimFamily::Cosine, 768, cosine_dim_768},
      {DimFamily::Cosine, 1536, cosine_dim_1536},
  };
  for (const Named& m : named) {
    const auto a = random_vector(m.n, 77);
    const auto b = random_vector(m.n, 78);
    // simd_level() is the level the process runs at, so no skip is needed: both sides use
    // instructions the processor has.
    EXPECT_EQ(bits(m.fn(a.data(), b.data())),
              bits(dim_kernel_at_level(m.family, m.n, simd_level(), a.data(), b.data())))
        << static_cast<int>(m.family) << " n=" << m.n;
  }
  for (std::size_t n : kDims) EXPECT_TRUE(has_dim_kernel(n));
  // The neighbours 127 and 129 show that the length must match exactly, and 1024 that being a
  // power of two is not enough.
  for (std::size_t n : {0, 1, 127, 129, 1024, 784, 960}) EXPECT_FALSE(has_dim_kernel(n));
}

}  // namespace
}  // namespace lumora
