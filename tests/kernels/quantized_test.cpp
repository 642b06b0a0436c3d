// Storage precisions: binary16 and bfloat16 conversions, normalisation, and
// the distances between stored vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "distance/cpu_features.h"
#include "f16_sample.h"
#include "lane_model.h"
#include "vector_quantized/quantized.h"

namespace lumora {
namespace {

using test::bits;

float from_bits(std::uint32_t u) { return std::bit_cast<float>(u); }

bool is_nan16(std::uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x03FFu) != 0; }

// A binary16 model written in arithmetic rather than bits: a half is
// sign * r * 2^(e-10) with an integer r, so widening multiplies and narrowing
// divides by the step of the value's binade and rounds with nearbyint (ties to
// even, the default mode). Independent of the library's bit manipulation and
// of the processor's conversion; checked itself against a table that numpy
// produced (ReferenceAgreesWithNumpy). NaNs are not modelled.
float reference_widen(std::uint16_t u) {
  const int e = (u >> 10) & 0x1F;
  const int m = u & 0x3FF;
  const float mag = e == 0x1F ? std::numeric_limits<float>::infinity()
                    : e == 0  ? std::ldexp(static_cast<float>(m), -24)
                              : std::ldexp(static_cast<float>(1024 + m), e - 25);
  return (u & 0x8000u) != 0 ? -mag : mag;
}
std::uint16_t reference_f16(float f) {
  const std::uint16_t sign = std::signbit(f) ? 0x8000u : 0u;
  const double a = std::fabs(static_cast<double>(f));
  if (a == 0.0) return sign;
  if (a >= 65520.0) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds past 65504
  int ex = 0;
  std::frexp(a, &ex);                // a in [2^(ex-1), 2^ex)
  const int binade = std::max(ex - 1, -14);  // below 2^-14 the step stays 2^-24
  const double r = std::nearbyint(std::ldexp(a, 10 - binade));  // exact division by the step
  if (binade == -14) {
    // Subnormal (r < 1024) or the smallest normal (r == 1024): the bits are r.
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(r));
  }
  // r is in [1024, 2048]; 2048 carries into the next binade.
  const int e = binade + 15 + (r >= 2048.0 ? 1 : 0);
  const int m = r >= 2048.0 ? 0 : static_cast<int>(r) - 1024;
  return static_cast<std::uint16_t>(sign | (e << 10) | m);
}

// numpy 1.24: np.array([x], np.uint32).view(np.float32).astype(np.float16)
// and back, on values around every rounding and range boundary.
constexpr std::pair<std::uint32_t, std::uint16_t> kNumpyNarrowing[] = {
    {0x477FEF00u, 0x7BFFu}, {0x477FF000u, 0x7C00u}, {0x477FE000u, 0x7BFFu},
    {0x477FEFFFu, 0x7BFFu}, {0x3F800000u, 0x3C00u}, {0x3F801000u, 0x3C00u},
    {0x3F803000u, 0x3C02u}, {0x3F801001u, 0x3C01u}, {0x3F802FFFu, 0x3C01u},
    {0x33000000u, 0x0000u}, {0x33000001u, 0x0001u}, {0x337FFFFFu, 0x0001u},
    {0x33800000u, 0x0001u}, {0x33C00000u, 0x0002u}, {0x34200000u, 0x0002u},
    {0x387FC000u, 0x03FFu}, {0x387FE000u, 0x0400u}, {0x387FFFFFu, 0x0400u},
    {0x38800000u, 0x0400u}, {0x38801000u, 0x0400u}, {0xB8801000u, 0x8400u},
    {0x00000001u, 0x0000u}, {0x807FFFFFu, 0x8000u}, {0x7F7FFFFFu, 0x7C00u},
    {0xFF7FFFFFu, 0xFC00u}, {0x7F800000u, 0x7C00u}, {0xFF800000u, 0xFC00u},
    {0x3EAAAAABu, 0x3555u}, {0xC0490FDBu, 0xC248u}, {0x42F6E979u, 0x57B7u},
    {0x3DCCCCCDu, 0x2E66u}, {0xBDCCCCCDu, 0xAE66u}, {0x46FFFE00u, 0x7800u},
    {0x477FE800u, 0x7BFFu}, {0x477FD800u, 0x7BFFu}, {0x387FF000u, 0x0400u},
    {0x3880F000u, 0x0408u}, {0x38000000u, 0x0200u}, {0x37FFFFFFu, 0x0200u},
};
constexpr std::pair<std::uint16_t, std::uint32_t> kNumpyWidening[] = {
    {0x0001u, 0x33800000u}, {0x03FFu, 0x387FC000u}, {0x0400u, 0x38800000u},
    {0x3555u, 0x3EAAA000u}, {0x3C00u, 0x3F800000u}, {0x3C01u, 0x3F802000u},
    {0x7BFFu, 0x477FE000u}, {0x7C00u, 0x7F800000u}, {0xFC00u, 0xFF800000u},
    {0x8001u, 0xB3800000u}, {0x83FFu, 0xB87FC000u}, {0xC248u, 0xC0490000u},
    {0x2E66u, 0x3DCCC000u}, {0x0200u, 0x38000000u},
};

TEST(Binary16, ReferenceAgreesWithNumpy) {
  for (const auto& [x, h] : kNumpyNarrowing) {
    EXPECT_EQ(reference_f16(from_bits(x)), h) << std::hex << x;
  }
  for (const auto& [h, x] : kNumpyWidening) {
    EXPECT_EQ(bits(reference_widen(h)), x) << std::hex << h;
  }
}

// ---------------------------------------------------------------- binary16 ---

TEST(Binary16, ListedValues) {
  EXPECT_EQ(f32_to_f16(65519.0f), 0x7BFF);
  EXPECT_EQ(f32_to_f16(65520.0f), 0x7C00);
  EXPECT_EQ(f32_to_f16(-65520.0f), 0xFC00);
  EXPECT_EQ(f32_to_f16(1.0f), 0x3C00);
  EXPECT_EQ(bits(f16_to_f32(0x3C00)), bits(1.0f));
  EXPECT_EQ(f32_to_f16_soft(65519.0f), 0x7BFF);
  EXPECT_EQ(f32_to_f16_soft(65520.0f), 0x7C00);
  EXPECT_EQ(f32_to_f16_soft(1.0f), 0x3C00);
  EXPECT_EQ(bits(f16_to_f32_soft(0x3C00)), bits(1.0f));
}

TEST(Binary16, WideningAllValues) {
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const auto u = static_cast<std::uint16_t>(h);
    const float soft = f16_to_f32_soft(u);
    if (has_f16c()) {
      ASSERT_EQ(bits(f16_to_f32(u)), bits(soft)) << std::hex << h;
    }
    if (is_nan16(u)) {
      // Quiet bit set, sign and payload kept.
      const std::uint32_t want = (static_cast<std::uint32_t>(h & 0x8000u) << 16) | 0x7FC00000u |
                                 (static_cast<std::uint32_t>(h & 0x03FFu) << 13);
      ASSERT_EQ(bits(soft), want) << std::hex << h;
    } else {
      ASSERT_EQ(bits(soft), bits(reference_widen(u))) << std::hex << h;
      // Every finite half and infinity narrows back to itself.
      ASSERT_EQ(f32_to_f16_soft(soft), u) << std::hex << h;
    }
  }
}

TEST(Binary16, NarrowingSampleBothPathsAndReference) {
  for (std::uint32_t x : test::f16_narrowing_sample()) {
    const float f = from_bits(x);
    const std::uint16_t soft = f32_to_f16_soft(f);
    if (has_f16c()) {
      ASSERT_EQ(f32_to_f16(f), soft) << std::hex << x;
    }
    if (std::isnan(f)) {
      const std::uint32_t want = ((x >> 16) & 0x8000u) | 0x7E00u | ((x >> 13) & 0x03FFu);
      ASSERT_EQ(soft, want) << std::hex << x;
    } else {
      ASSERT_EQ(soft, reference_f16(f)) << std::hex << x;
    }
  }
}

TEST(Binary16, BulkConversionMatchesScalar) {
  // Lengths around the 8-wide hardware step, through quantize/dequantize.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 17u, 300u}) {
    std::vector<float> v = test::random_vector(n, 3);
    for (std::size_t i = 0; i < n; i += 3) v[i] *= 70000.0f;  // some overflow to infinity
    const QuantizedVector q = quantize(F32Array(v), Precision::F16);
    ASSERT_EQ(q.precision, Precision::F16);
    ASSERT_EQ(q.h.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(q.h[i], f32_to_f16_soft(v[i])) << i;
    const F32Array back = dequantize(q);
    ASSERT_EQ(back.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits(back.storage[i]), bits(f16_to_f32_soft(q.h[i]))) << i;
    }
  }
}

// Widening whole stored vectors (the bulk paths) of every 16-bit value.
TEST(Dequantize, BulkWideningOfEveryValue) {
  for (Precision p : {Precision::F16, Precision::BF16}) {
    QuantizedVector q;
    q.precision = p;
    for (std::uint32_t h = 0; h <= 0xFFFFu; ++h) q.h.push_back(static_cast<std::uint16_t>(h));
    q.h.push_back(0x7F81);  // an odd tail after the 8-wide steps
    const F32Array out = dequantize(q);
    ASSERT_EQ(out.size(), q.h.size());
    ASSERT_EQ(out.stride, 1u);
    for (std::size_t i = 0; i < q.h.size(); ++i) {
      const float want = p == Precision::F16 ? f16_to_f32_soft(q.h[i]) : bf16_to_f32(q.h[i]);
      ASSERT_EQ(bits(out.storage[i]), bits(want)) << int(p) << " " << std::hex << q.h[i];
    }
  }
}

// ---------------------------------------------------------------- bfloat16 ---

// Nearest bfloat16 by distance in double precision, ties to the even one.
std::uint16_t reference_bf16(std::uint32_t u) {
  const float f = from_bits(u);
  if (std::isnan(f)) return static_cast<std::uint16_t>((u >> 16) | 0x40u);
  const std::uint32_t lo = u & 0xFFFF0000u;
  const std::uint32_t hi_bits = (u >> 16) + 1u;  // next bfloat16 away from zero
  const double x = std::fabs(static_cast<double>(f));
  const double a = std::fabs(static_cast<double>(from_bits(lo)));
  // The next value up: for the largest finite exponent this is 2^128, which
  // bfloat16 writes as infinity.
  const double b = (hi_bits & 0x7FFFu) == 0x7F80u ? std::ldexp(1.0, 128)
                                                  : std::fabs(static_cast<double>(from_bits(hi_bits << 16)));
  if (x - a < b - x) return static_cast<std::uint16_t>(u >> 16);
  if (x - a > b - x) return static_cast<std::uint16_t>(hi_bits);
  return (u >> 16) & 1u ? static_cast<std::uint16_t>(hi_bits) : static_cast<std::uint16_t>(u >> 16);
}

TEST(BFloat16, ListedValues) {
  EXPECT_EQ(f32_to_bf16(from_bits(0x3F808000u)), 0x3F80);
  EXPECT_EQ(f32_to_bf16(from_bits(0x3F818000u)), 0x3F82);
  EXPECT_EQ(f32_to_bf16(from_bits(0x3F808001u)), 0x3F81);
  EXPECT_EQ(f32_to_bf16(from_bits(0x7F7FFFFFu)), 0x7F80);
  EXPECT_EQ(f32_to_bf16(from_bits(0x7F800001u)), 0x7FC0);
  EXPECT_EQ(bits(bf16_to_f32(0x7F81)), 0x7FC10000u);
  EXPECT_EQ(bits(bf16_to_f32(0x3F80)), bits(1.0f));
  EXPECT_EQ(bits(bf16_to_f32(0xFF80)), 0xFF800000u);  // infinity is not a NaN
}

TEST(BFloat16, SweepAgainstNearestValueReference) {
  const std::uint32_t low[] = {0x0000u, 0x0001u, 0x7FFFu, 0x8000u, 0x8001u, 0xFFFFu, 0x4000u};
  for (std::uint32_t upper = 0; upper <= 0xFFFFu; ++upper) {
    for (std::uint32_t l : low) {
      const std::uint32_t u = (upper << 16) | l;
      ASSERT_EQ(f32_to_bf16(from_bits(u)), reference_bf16(u)) << std::hex << u;
    }
  }
  for (std::uint32_t h = 0; h <= 0xFFFFu; ++h) {
    const float f = bf16_to_f32(static_cast<std::uint16_t>(h));
    if (!std::isnan(f)) {
      ASSERT_EQ(bits(f), h << 16);
      ASSERT_EQ(f32_to_bf16(f), h);
    }
  }
}

// ------------------------------------------------------ quantize, normalise ---

TEST(Quantize, PrecisionBytes) {
  EXPECT_EQ(precision_from_byte(0), Precision::F32);
  EXPECT_EQ(precision_from_byte(1), Precision::F16);
  EXPECT_EQ(precision_from_byte(2), Precision::BF16);
  EXPECT_EQ(precision_from_byte(3), Precision::BF16);
  EXPECT_EQ(precision_from_byte(255), Precision::BF16);
  // Any other tag value quantizes as bfloat16.
  const QuantizedVector q = quantize(F32Array({1.5f}), static_cast<Precision>(7));
  EXPECT_EQ(q.precision, Precision::BF16);
  EXPECT_EQ(q.h, std::vector<std::uint16_t>{0x3FC0});
}

TEST(Quantize, F32MovesTheArrayAndKeepsItsStride) {
  F32Array v({1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
  v.stride = 2;
  const float* data = v.storage.data();
  const QuantizedVector q = quantize(std::move(v), Precision::F32);
  EXPECT_EQ(q.f32.storage.data(), data);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_FALSE(q.is_contiguous_f32());
  // Narrowing reads the logical elements; widening copies keep the stride.
  F32Array w({1.0f, 9.0f, 2.0f, 9.0f, 3.0f});
  w.stride = 2;
  EXPECT_EQ(quantize(w, Precision::F16).h, (std::vector<std::uint16_t>{0x3C00, 0x4000, 0x4200}));
  EXPECT_EQ(quantize(w, Precision::BF16).h, (std::vector<std::uint16_t>{0x3F80, 0x4000, 0x4040}));
  const F32Array copy = dequantize(q);
  EXPECT_EQ(copy.stride, 2u);
  EXPECT_EQ(copy.storage, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}));
}

TEST(Quantize, EmptyVectors) {
  for (Precision p : {Precision::F32, Precision::F16, Precision::BF16}) {
    const QuantizedVector q = quantize(F32Array(), p);
    EXPECT_EQ(q.precision, p);
    EXPECT_EQ(q.size(), 0u);
    const QuantizedVector n = normalize_and_quantize(F32Array(), p);
    EXPECT_EQ(n.precision, p);
    EXPECT_EQ(n.size(), 0u);
    EXPECT_EQ(bits(quantized_dot(q, q)), bits(-0.0f));
    EXPECT_EQ(bits(quantized_euclidean_distance(q, q)), bits(-0.0f));
    EXPECT_EQ(bits(quantized_cosine_distance(q, q)), bits(1.0f));
  }
}

TEST(Normalize, ThresholdAndInOrderNorm) {
  EXPECT_EQ(bits(1e-10f), 0x2EDBE6FFu);
  EXPECT_EQ(bits(1e-8f), 0x322BCC77u);
  // Below the threshold and all zero: stored as given.
  for (float x : {0.0f, -0.0f}) {
    const QuantizedVector q = normalize_and_quantize(F32Array({x, 0.0f}), Precision::F32);
    EXPECT_EQ(bits(q.f32.storage[0]), bits(x));
    EXPECT_EQ(bits(q.f32.storage[1]), bits(0.0f));
  }
  const QuantizedVector q9 = normalize_and_quantize(F32Array({1e-9f, 0.0f}), Precision::F32);
  EXPECT_EQ(bits(q9.f32.storage[0]), bits(1e-9f / std::sqrt(1e-9f * 1e-9f)));

  // A model of the norm: one accumulator from -0.0, index order, then a
  // division per element.
  const auto v = test::random_vector(301, 8);
  float sum = -0.0f;
  for (float x : v) sum = sum + x * x;
  const float norm = std::sqrt(sum);
  for (Precision p : {Precision::F32, Precision::F16, Precision::BF16}) {
    const QuantizedVector q = normalize_and_quantize(F32Array(v), p);
    ASSERT_EQ(q.size(), v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const float want = v[i] / norm;
      switch (p) {
        case Precision::F32:
          ASSERT_EQ(bits(q.f32.storage[i]), bits(want)) << i;
          break;
        case Precision::F16:
          ASSERT_EQ(q.h[i], reference_f16(want)) << i;
          break;
        case Precision::BF16:
          ASSERT_EQ(q.h[i], reference_bf16(bits(want))) << i;
          break;
      }
    }
  }
  // A NaN norm divides every element.
  const QuantizedVector qn = normalize_and_quantize(
      F32Array({1.0f, std::numeric_limits<float>::quiet_NaN()}), Precision::F32);
  EXPECT_TRUE(std::isnan(qn.f32.storage[0]));
}

// The specified normalisation: one in-order sum from -0.0, its square root,
// a division per element.
std::vector<float> plain_normalisation(const std::vector<float>& v) {
  float sum = -0.0f;
  for (float x : v) sum = sum + x * x;
  const float norm = std::sqrt(sum);
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  return out;
}

TEST(Normalize, OrdinaryMagnitudesKeepThePlainFormulaBitForBit) {
  // Every vector whose sum of squares neither overflows nor leaves the norm
  // under the threshold is normalised exactly as before, whatever its scale.
  for (const float scale : {1e-5f, 1e-3f, 1e-2f, 1.0f, 3.0f, 1e4f, 1e12f, 1e15f}) {
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
      std::vector<float> v = test::random_vector(2 + seed * 37, 100 + seed);
      for (float& x : v) x *= scale;
      const std::vector<float> want = plain_normalisation(v);
      const QuantizedVector q = normalize_and_quantize(F32Array(v), Precision::F32);
      for (std::size_t i = 0; i < v.size(); ++i) {
        ASSERT_EQ(bits(q.f32.storage[i]), bits(want[i])) << "scale " << scale << " at " << i;
      }
    }
  }
}

TEST(Normalize, ExtremeMagnitudesAreRescaledFirst) {
  // Scaled copies of one vector: the sum overflows (large) or the norm falls
  // under 1e-10 (small, subnormal included); each must still come out as the
  // unit vector of its direction, checked against a double-precision model.
  const std::vector<float> base = test::random_vector(128, 77);
  for (const double scale : {1e19, 1e30, 1e36, 1e-12, 1e-25, 1e-30, 1e-38, 1e-41}) {
    std::vector<float> v(base.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(base[i] * scale);
    double vn = 0;
    for (float x : v) vn += static_cast<double>(x) * x;
    for (Precision p : {Precision::F32, Precision::BF16}) {
      const QuantizedVector q = normalize_and_quantize(F32Array(v), p);
      const F32Array got = dequantize(q);
      double dot = 0;
      double gn = 0;
      for (std::size_t i = 0; i < v.size(); ++i) {
        dot += static_cast<double>(got.storage[i]) * v[i];
        gn += static_cast<double>(got.storage[i]) * got.storage[i];
      }
      const double tol = p == Precision::F32 ? 1e-6 : 1e-2;
      EXPECT_NEAR(gn, 1.0, tol) << "scale " << scale;
      EXPECT_NEAR(dot / std::sqrt(vn), 1.0, tol) << "scale " << scale;  // same direction
    }
  }
  // At the float limit, and with a single tiny element.
  const QuantizedVector big = normalize_and_quantize(F32Array({3e38f, -3e38f}), Precision::F32);
  EXPECT_NEAR(big.f32.storage[0], 0.70710678f, 1e-7f);
  EXPECT_NEAR(big.f32.storage[1], -0.70710678f, 1e-7f);
  for (const float x : {5e-11f, -1e-30f, std::numeric_limits<float>::denorm_min()}) {
    const QuantizedVector q = normalize_and_quantize(F32Array({0.0f, x}), Precision::F32);
    EXPECT_EQ(q.f32.storage, (std::vector<float>{0.0f, x > 0 ? 1.0f : -1.0f})) << x;
  }
}

TEST(Finite, FirstNonFinitePosition) {
  // Every position of vectors of many lengths, so that the blocked pass and
  // its tail both see each kind of value.
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       -std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::signaling_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), from_bits(0x7F800001u)};
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 100u}) {
    std::vector<float> v(n, 1.0f);
    v.insert(v.end(), {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                       std::numeric_limits<float>::denorm_min(), -0.0f});
    EXPECT_EQ(first_non_finite(v.data(), v.size()), v.size());
    for (std::size_t at = 0; at < v.size(); ++at) {
      for (float b : bad) {
        std::vector<float> w = v;
        w[at] = b;
        if (at + 3 < w.size()) w[at + 3] = b;  // the first of two is reported
        ASSERT_EQ(first_non_finite(w.data(), w.size()), at) << n << " " << at;
      }
    }
  }
}

// -------------------------------------------------------------- distances ---

struct Model {
  float dot, cos, euc;
};

// Whole widened copies, then the three sums written out.
Model model(const QuantizedVector& qa, const QuantizedVector& qb) {
  std::vector<float> a(qa.size()), b(qb.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = qa.is_f32()                        ? qa.f32.storage[i]
           : qa.precision == Precision::F16 ? reference_widen(qa.h[i])
                                              : from_bits(static_cast<std::uint32_t>(qa.h[i]) << 16);
  }
  for (std::size_t i = 0; i < b.size(); ++i) {
    b[i] = qb.is_f32()                        ? qb.f32.storage[i]
           : qb.precision == Precision::F16 ? reference_widen(qb.h[i])
                                              : from_bits(static_cast<std::uint32_t>(qb.h[i]) << 16);
  }
  const std::size_t m = std::min(a.size(), b.size());
  float d = -0.0f, l2 = -0.0f, aa = -0.0f, bb = -0.0f;
  for (std::size_t i = 0; i < m; ++i) {
    d = d + a[i] * b[i];
    const float t = a[i] - b[i];
    l2 = l2 + t * t;
  }
  for (float x : a) aa = aa + x * x;
  for (float x : b) bb = bb + x * x;
  return {d, 1.0f - d / (std::sqrt(aa) * std::sqrt(bb) + 1e-8f), std::sqrt(l2)};
}

TEST(StoredDistances, EveryPrecisionPairMatchesTheModel) {
  const Precision ps[] = {Precision::F32, Precision::F16, Precision::BF16};
  const std::pair<std::size_t, std::size_t> lengths[] = {
      {1, 1}, {7, 7}, {255, 255}, {256, 256}, {257, 257}, {1000, 1000}, {300, 520}, {520, 300}};
  for (Precision pa : ps) {
    for (Precision pb : ps) {
      for (auto [na, nb] : lengths) {
        const auto va = test::random_vector(na, 21);
        // A close pair, so that the cosine distance shows the low bits.
        std::vector<float> vb = test::near_vector(test::random_vector(nb, 21), 22);
        const QuantizedVector a = quantize(F32Array(va), pa);
        const QuantizedVector b = quantize(F32Array(vb), pb);
        const Model want = model(a, b);
        ASSERT_EQ(bits(quantized_dot(a, b)), bits(want.dot)) << int(pa) << int(pb) << " " << na;
        ASSERT_EQ(bits(quantized_cosine_distance(a, b)), bits(want.cos))
            << int(pa) << int(pb) << " " << na << "/" << nb;
        ASSERT_EQ(bits(quantized_euclidean_distance(a, b)), bits(want.euc))
            << int(pa) << int(pb) << " " << na;
      }
    }
  }
}

TEST(StoredDistances, DifferentLengthsAndHelpers) {
  const QuantizedVector a = quantize(F32Array({1.0f, 1.0f}), Precision::F32);
  const QuantizedVector b = quantize(F32Array({1.0f}), Precision::F32);
  EXPECT_EQ(quantized_dot(a, b), 1.0f);
  EXPECT_EQ(quantized_euclidean_distance(a, b), 0.0f);
  const float want = 1.0f - 1.0f / (std::sqrt(2.0f) + 1e-8f);
  EXPECT_EQ(bits(quantized_cosine_distance(a, b)), bits(want));
  EXPECT_NEAR(quantized_cosine_distance(a, b), 0.2928932f, 1e-6f);
  // Zero vectors: no threshold, so the distance is 1.
  const QuantizedVector z = quantize(F32Array({0.0f, 0.0f}), Precision::BF16);
  EXPECT_EQ(quantized_cosine_distance(z, a), 1.0f);

  const auto x = test::random_vector(77, 1);
  const auto y = test::random_vector(77, 2);
  float d = -0.0f, s = -0.0f, l = -0.0f;
  for (std::size_t i = 0; i < x.size(); ++i) {
    d = d + x[i] * y[i];
    s = s + x[i] * x[i];
    l = l + (x[i] - y[i]) * (x[i] - y[i]);
  }
  EXPECT_EQ(bits(inorder_dot(x.data(), y.data(), x.size())), bits(d));
  EXPECT_EQ(bits(inorder_sum_squares(x.data(), x.size())), bits(s));
  EXPECT_EQ(bits(inorder_l2_squared(x.data(), y.data(), x.size())), bits(l));
  EXPECT_EQ(bits(inorder_dot(x.data(), y.data(), 0)), bits(-0.0f));
}

TEST(StoredDistancesDeathTest, NonContiguousF32OperandEndsTheProcess) {
  F32Array strided({1.0f, 2.0f, 3.0f});
  strided.stride = 2;
  const QuantizedVector s = quantize(std::move(strided), Precision::F32);
  const QuantizedVector f = quantize(F32Array({1.0f, 2.0f}), Precision::F32);
  const QuantizedVector h = quantize(F32Array({1.0f, 2.0f}), Precision::F16);
  EXPECT_DEATH(quantized_dot(s, f), "non-contiguous");
  EXPECT_DEATH(quantized_euclidean_distance(f, s), "non-contiguous");
  EXPECT_DEATH(quantized_cosine_distance(s, h), "non-contiguous");
}

}  // namespace
}  // namespace lumora
