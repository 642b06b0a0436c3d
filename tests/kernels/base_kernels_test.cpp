// Base kernels at every level against the lane models, cosine distance and its
// edge cases, and the processor-level detection.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "distance/kernels.h"
#include "distance/simd_level.h"
#include "lane_model.h"

namespace lumora {
namespace {

using test::bits;
using test::random_vector;
using test::Sum;

// Gives the level as a plain number, so tests can compare it with the levels in their parameters.
int detected() { return static_cast<int>(detect_simd_level()); }

// GTEST_SKIP returns from the enclosing function, so this must stand directly in a test body,
// ahead of the first kernel call. Running a kernel above the processor's level would stop the
// whole program on an illegal instruction.
#define REQUIRE_LEVEL(l)                                                   \
  do {                                                                     \
    if (detected() < (l)) GTEST_SKIP() << "processor level " << detected() \
                                       << " is below " << (l);             \
  } while (0)

// The lengths sit just below, at and just above multiples of 4, 8, 16, 32 and 64, so full blocks
// and leftover elements both occur at each vector width. For instance, 1031 is 1024 plus a
// remainder of 7.
const std::size_t kLengths[] = {0,  1,  2,  3,  4,   5,   7,   8,   9,   15,  16,   17,  31,
                                32, 33, 39, 40, 47, 48, 63, 64, 65, 100, 127, 128, 129, 1024, 1031};

using Kernel = float (*)(Operand, Operand) noexcept;

// The level is both the lowest one the kernel may run at and the number cast to SimdLevel, so it
// must agree with that enum's values.
struct KernelCase {
  const char* name;
  int level;
  Sum sum;
  Kernel kernel;
};

// A new base kernel gets all the LevelKernel tests by being added here. Its name must be unique
// and hold just letters, digits and underscores, because it becomes part of the test name.
const KernelCase kKernels[] = {
    {"l2_squared_scalar", 0, Sum::L2, l2_squared_scalar},
    {"dot_scalar", 0, Sum::Dot, dot_scalar},
    {"l2_squared_sse", 1, Sum::L2, l2_squared_sse},
    {"dot_sse", 1, Sum::Dot, dot_sse},
    {"l2_squared_avx2", 2, Sum::L2, l2_squared_avx2},
    {"dot_avx2", 2, Sum::Dot, dot_avx2},
    {"l2_squared_avx512", 3, Sum::L2, l2_squared_avx512},
    {"dot_avx512", 3, Sum::Dot, dot_avx512},
};

// GoogleTest finds this through the argument's namespace and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const KernelCase& k, std::ostream* os) { *os << k.name; }

class LevelKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(LevelKernel, MatchesLaneModelBitForBit) {
  const KernelCase& k = GetParam();
  REQUIRE_LEVEL(k.level);
  const auto level = static_cast<SimdLevel>(k.level);
  for (std::size_t n : kLengths) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      // The different multipliers give the two operands different seeds, and adding n changes the
      // data from one length to the next.
      const auto a = random_vector(n, seed * 7919 + static_cast<std::uint32_t>(n));
      const auto b = random_vector(n, seed * 104729 + static_cast<std::uint32_t>(n));
      const float want = test::model_level(k.level, k.sum, a, b);
      const float got = k.kernel(a, b);
      // Comparing bits allows no tolerance and tells -0 from +0, so any change in summation order
      // or in fusing operations shows up here.
      ASSERT_EQ(bits(got), bits(want)) << k.name << " n=" << n << " seed=" << seed;
      // The level entry points pick the same kernel.
      const float via_level = k.sum == Sum::L2 ? l2_squared(level, a, b) : dot(level, a, b);
      ASSERT_EQ(bits(via_level), bits(want)) << k.name << " via level, n=" << n;
    }
  }
}

TEST_P(LevelKernel, VectorKernelReadsFirstOperandLengthOnly) {
  const KernelCase& k = GetParam();
  REQUIRE_LEVEL(k.level);
  // Each length leaves a remainder after blocks of 8, so the tail code is tested for reading past
  // the end of a as well.
  for (std::size_t n : {std::size_t{7}, std::size_t{33}, std::size_t{129}}) {
    const auto a = random_vector(n, 11);
    auto b = random_vector(n + 9, 12);
    // A copy cut to n elements: the nine extra values of b must make no difference to the sum.
    const std::vector<float> b_exact(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    // The scalar loop stops at the shorter operand, the vector kernels at a's
    // length: both give the sum over n elements here.
    EXPECT_EQ(bits(k.kernel(a, b)), bits(k.kernel(a, b_exact))) << k.name << " n=" << n;
  }
}

TEST_P(LevelKernel, EmptyIsZeroAndNanPropagates) {
  const KernelCase& k = GetParam();
  REQUIRE_LEVEL(k.level);
  const std::vector<float> none;
  // The bit comparison demands +0 and would reject -0.
  EXPECT_EQ(bits(k.kernel(none, none)), bits(0.0f)) << k.name;
  for (std::size_t n : {std::size_t{5}, std::size_t{40}, std::size_t{100}}) {
    // First, middle and last element: for n = 40 these are 0, 20 and 39, so a NaN is tried at both
    // ends of the data as well as inside it.
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      auto a = random_vector(n, 5);
      const auto b = random_vector(n, 6);
      a[at] = std::numeric_limits<float>::quiet_NaN();
      EXPECT_TRUE(std::isnan(k.kernel(a, b))) << k.name << " n=" << n << " at=" << at;
      // The operands are swapped because a NaN has to come through from either side.
      EXPECT_TRUE(std::isnan(k.kernel(b, a))) << k.name << " n=" << n << " at=" << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, LevelKernel, ::testing::ValuesIn(kKernels),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScalarLoops, DifferentLengthsUseTheShorter) {
  const std::vector<float> a{1.0f, 2.0f, 3.0f};
  const std::vector<float> b{4.0f, 5.0f};
  // Two elements are shared: 1*4 + 2*5 = 14, while the squared differences are 9 + 9 = 18.
  EXPECT_EQ(dot_scalar(a, b), 14.0f);
  EXPECT_EQ(dot_scalar(b, a), 14.0f);
  EXPECT_EQ(l2_squared_scalar(a, b), 18.0f);
  // The norms of the cosine distance run over each operand's full length.
  const float want = 1.0f - 14.0f / (std::sqrt(14.0f) * std::sqrt(41.0f));
  EXPECT_EQ(bits(cosine_distance(SimdLevel::Scalar, a, b)), bits(want));
}

// The parameter is the level number, from 0 to 3.
class CosineAtLevel : public ::testing::TestWithParam<int> {};

TEST_P(CosineAtLevel, MatchesModelBitForBit) {
  const int level = GetParam();
  REQUIRE_LEVEL(level);
  std::vector<std::size_t> lengths(std::begin(kLengths), std::end(kLengths));
  // The specialised lengths too: some of those kernels are this one.
  lengths.insert(lengths.end(), {256, 384, 512, 768, 1536});
  for (std::size_t n : lengths) {
    const auto a = random_vector(n, 31 + static_cast<std::uint32_t>(n));
    const auto b = random_vector(n, 37 + static_cast<std::uint32_t>(n));
    // A close pair puts the distance near 0, where subtracting from 1 cancels the leading digits
    // and makes small rounding differences visible.
    const auto c = test::near_vector(a, 41);
    const auto lv = static_cast<SimdLevel>(level);
    ASSERT_EQ(bits(cosine_distance(lv, a, b)), bits(test::model_cosine(level, a, b))) << n;
    ASSERT_EQ(bits(cosine_distance(lv, a, c)), bits(test::model_cosine(level, a, c))) << n;
  }
}

TEST_P(CosineAtLevel, EdgeCases) {
  const int level = GetParam();
  REQUIRE_LEVEL(level);
  const auto lv = static_cast<SimdLevel>(level);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> none;
  // Empty operands have zero norms, so they take the same path as zero vectors and give 1.
  EXPECT_EQ(cosine_distance(lv, none, none), 1.0f);

  for (std::size_t n : {std::size_t{1}, std::size_t{8}, std::size_t{37}, std::size_t{128}}) {
    const auto v = random_vector(n, 3);
    const std::vector<float> zero(n, 0.0f);
    // One nonzero element makes the norm equal to that element's size. Its square, 1e-22, is still
    // well inside float range, so the norm comes out as about 1e-11 and not as zero.
    std::vector<float> tiny(n, 0.0f);
    tiny[0] = 1e-11f;  // norm below the threshold
    std::vector<float> with_nan = v;
    with_nan[n / 2] = nan;

    EXPECT_EQ(cosine_distance(lv, zero, v), 1.0f) << n;
    EXPECT_EQ(cosine_distance(lv, v, zero), 1.0f) << n;
    EXPECT_EQ(cosine_distance(lv, tiny, v), 1.0f) << n;
    EXPECT_EQ(cosine_distance(lv, v, tiny), 1.0f) << n;
    // A small norm on one side wins over a NaN on the other.
    EXPECT_EQ(cosine_distance(lv, tiny, with_nan), 1.0f) << n;
    EXPECT_EQ(cosine_distance(lv, with_nan, zero), 1.0f) << n;
    // With both norms away from zero the NaN is no longer hidden by the small-norm answer and must
    // reach the result.
    EXPECT_TRUE(std::isnan(cosine_distance(lv, with_nan, v))) << n;
    EXPECT_TRUE(std::isnan(cosine_distance(lv, v, with_nan))) << n;

    const float self = cosine_distance(lv, v, v);
    // Not compared with zero exactly, because the square roots and the division may round.
    EXPECT_LT(std::fabs(self), 1e-6f) << n;
  }
  // Just above the threshold the vector is used as it is.
  std::vector<float> small(4, 0.0f);
  // The norm is 1e-9, so the division takes place and a vector against itself gives about 0
  // instead of the fixed answer 1.
  small[0] = 1e-9f;
  EXPECT_NE(cosine_distance(lv, small, small), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(AllLevels, CosineAtLevel, ::testing::Values(0, 1, 2, 3),
                         [](const auto& info) { return "level" + std::to_string(info.param); });

// The flags the kernel lists are what the OS lets programs use; they make an
// independent reading of the processor level.
TEST(SimdLevelDetection, AgreesWithTheOperatingSystemFeatureList) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, flags;
  while (std::getline(cpuinfo, line)) {
    // True just for a line that begins with "flags". The first such line is enough and the loop
    // stops there.
    if (line.rfind("flags", 0) == 0) {
      // Appended in place: GCC 12 at -O3 flags `" " + std::string` with a
      // false -Wrestrict (its own inlined insert).
      flags.assign(1, ' ').append(line, line.find(':') + 1).push_back(' ');
      break;
    }
  }
  // Without the file, or without such a line, there is nothing to compare with, so the test is
  // skipped rather than failed.
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  // The list is padded with a space at both ends and the name is searched with spaces around it,
  // so "avx" would not match "avx2" and the first and last flags are still found.
  auto has = [&](const char* f) { return flags.find(std::string(" ") + f + " ") != std::string::npos; };
  int want = 0;
  // Tested from the highest level down, since a processor with a higher level lists the lower
  // flags too. Level 2 needs both avx2 and fma; avx2 alone falls through to the sse4_1 test.
  if (has("avx512f")) {
    want = 3;
  } else if (has("avx2") && has("fma")) {
    want = 2;
  } else if (has("sse4_1")) {
    want = 1;
  }
  EXPECT_EQ(detected(), want) << flags;
  // The level the process runs at and the one used for dispatch must both equal the detected one.
  EXPECT_EQ(simd_level(), detect_simd_level());
  EXPECT_EQ(dispatch_simd_level(), detect_simd_level());
}

}  // namespace
}  // namespace lumora
