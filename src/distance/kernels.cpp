/*
 * Computes squared Euclidean distance, dot product and cosine distance over float spans, in a
 * scalar form and in SSE4.1, AVX2 and AVX-512F forms. A vector form runs through whole registers,
 * folds the lanes into one float and lets a scalar tail add the leftover elements. The functions
 * that take a SimdLevel choose by that argument alone and detect nothing themselves. Cosine
 * distance takes its three sums in one pass when the lengths match and from three dot calls
 * otherwise. No state survives a call, but float addition is not associative, so reordering any
 * addition can change the returned bits.
 */
#include "distance/kernels.h"

#include <cstddef>

#include "distance/simd_ops.h"

namespace lumora {

namespace {

// The float nearest to 1e-10: below it a norm counts as zero.
constexpr float kNormEpsilon = 1e-10f;

// Tails of the vector kernels: multiply, then add (never fused; the build
// keeps a*b+c as two roundings).
inline float tail_l2(float r, const float* a, const float* b, std::size_t i,
                     std::size_t n) noexcept {
  // i arrives as the index where the vector loops stopped, so the sum continues without a gap or
  // overlap. When n is a multiple of the register width the loop does not run and the folded r
  // comes back unchanged.
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    r = r + d * d;
  }
  return r;
}

// The cosine sums also call this with the same array for a and b, which finishes a squared norm.
inline float tail_dot(float r, const float* a, const float* b, std::size_t i,
                      std::size_t n) noexcept {
  for (; i < n; ++i) r = r + a[i] * b[i];
  return r;
}

}  // namespace

// ---------------------------------------------------------------- scalar ---

float l2_squared_scalar(Operand a, Operand b) noexcept {
  // Elements past the shorter operand are ignored: lengths 5 and 3 sum three differences. If
  // either operand is empty the result is 0.
  const std::size_t m = a.size() < b.size() ? a.size() : b.size();
  const float* pa = a.data();
  const float* pb = b.data();
  float r = 0.0f;
  for (std::size_t i = 0; i < m; ++i) {
    const float d = pa[i] - pb[i];
    r = r + d * d;
  }
  return r;
}

float dot_scalar(Operand a, Operand b) noexcept {
  const std::size_t m = a.size() < b.size() ? a.size() : b.size();
  const float* pa = a.data();
  const float* pb = b.data();
  float r = 0.0f;
  for (std::size_t i = 0; i < m; ++i) r = r + pa[i] * pb[i];
  return r;
}

// ---------------------------------------------------------------- SSE4.1 ---
// 4 lanes, one accumulator, s <- s + x*y (SSE has no fused multiply-add).

LUMORA_TARGET_SSE41 float l2_squared_sse(Operand a, Operand b) noexcept {
  // Only a's length drives the loops, so b must hold at least that many elements.
  const std::size_t n = a.size();
  const float* pa = a.data();
  const float* pb = b.data();
  __m128 s = _mm_setzero_ps();
  std::size_t i = 0;
  // i never passes n, so the unsigned n - i cannot wrap. With n = 23 this loop takes 16 elements,
  // the next one takes 4, and the tail adds the last 3.
  for (; n - i >= 16; i += 16) {
    const __m128 d0 = _mm_sub_ps(_mm_loadu_ps(pa + i), _mm_loadu_ps(pb + i));
    const __m128 d1 = _mm_sub_ps(_mm_loadu_ps(pa + i + 4), _mm_loadu_ps(pb + i + 4));
    const __m128 d2 = _mm_sub_ps(_mm_loadu_ps(pa + i + 8), _mm_loadu_ps(pb + i + 8));
    const __m128 d3 = _mm_sub_ps(_mm_loadu_ps(pa + i + 12), _mm_loadu_ps(pb + i + 12));
    // The four squares go into s one after another, in element order. That gives the same
    // additions as the 4-element loop below, so the block size does not affect the result.
    s = _mm_add_ps(s, _mm_mul_ps(d0, d0));
    s = _mm_add_ps(s, _mm_mul_ps(d1, d1));
    s = _mm_add_ps(s, _mm_mul_ps(d2, d2));
    s = _mm_add_ps(s, _mm_mul_ps(d3, d3));
  }
  for (; n - i >= 4; i += 4) {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(pa + i), _mm_loadu_ps(pb + i));
    s = _mm_add_ps(s, _mm_mul_ps(d, d));
  }
  return tail_l2(simd::fold4(s), pa, pb, i, n);
}

LUMORA_TARGET_SSE41 float dot_sse(Operand a, Operand b) noexcept {
  const std::size_t n = a.size();
  const float* pa = a.data();
  const float* pb = b.data();
  // A single accumulator is what lets cosine_sums_sse step by 4 and still match this kernel bit
  // for bit. Splitting it here would break that match unless both change together.
  __m128 s = _mm_setzero_ps();
  std::size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m128 p0 = _mm_mul_ps(_mm_loadu_ps(pa + i), _mm_loadu_ps(pb + i));
    const __m128 p1 = _mm_mul_ps(_mm_loadu_ps(pa + i + 4), _mm_loadu_ps(pb + i + 4));
    const __m128 p2 = _mm_mul_ps(_mm_loadu_ps(pa + i + 8), _mm_loadu_ps(pb + i + 8));
    const __m128 p3 = _mm_mul_ps(_mm_loadu_ps(pa + i + 12), _mm_loadu_ps(pb + i + 12));
    s = _mm_add_ps(s, p0);
    s = _mm_add_ps(s, p1);
    s = _mm_add_ps(s, p2);
    s = _mm_add_ps(s, p3);
  }
  for (; n - i >= 4; i += 4) {
    s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(pa + i), _mm_loadu_ps(pb + i)));
  }
  return tail_dot(simd::fold4(s), pa, pb, i, n);
}

// ------------------------------------------------------------ AVX2 + FMA ---

// Four accumulators over 32-element blocks, then the leftover whole chunks
// into the first; (s0 + s1) + (s2 + s3) before the fold.
LUMORA_TARGET_AVX2 float l2_squared_avx2(Operand a, Operand b) noexcept {
  const std::size_t n = a.size();
  const float* pa = a.data();
  const float* pb = b.data();
  // Each accumulator has its own dependency chain, so the four fused operations of a block need
  // not wait for one another. The price is a summation order unlike that of a single accumulator,
  // so the rounding can differ too.
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps();
  __m256 s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(pa + i + 8), _mm256_loadu_ps(pb + i + 8));
    const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(pa + i + 16), _mm256_loadu_ps(pb + i + 16));
    const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(pa + i + 24), _mm256_loadu_ps(pb + i + 24));
    s0 = _mm256_fmadd_ps(d0, d0, s0);
    s1 = _mm256_fmadd_ps(d1, d1, s1);
    s2 = _mm256_fmadd_ps(d2, d2, s2);
    s3 = _mm256_fmadd_ps(d3, d3, s3);
  }
  // At most three chunks are left here, and all go into s0. With n = 50, one block covers 32
  // elements, two chunks bring i to 48, and the tail adds 2.
  for (; n - i >= 8; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i));
    s0 = _mm256_fmadd_ps(d, d, s0);
  }
  // The pairing is part of the result: euclid4_lanes in many.cpp combines its accumulators in the
  // same order, so a change here must be made there as well.
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  return tail_l2(simd::fold8(s), pa, pb, i, n);
}

LUMORA_TARGET_AVX2 float dot_avx2(Operand a, Operand b) noexcept {
  const std::size_t n = a.size();
  const float* pa = a.data();
  const float* pb = b.data();
  // Unlike l2_squared_avx2, this keeps one accumulator. dot_avx2_lanes, dot32_lanes and
  // cosine_sums_avx2 all follow this same chain and would stop matching if it were split.
  __m256 s = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256 a0 = _mm256_loadu_ps(pa + i);
    const __m256 a1 = _mm256_loadu_ps(pa + i + 8);
    const __m256 a2 = _mm256_loadu_ps(pa + i + 16);
    const __m256 a3 = _mm256_loadu_ps(pa + i + 24);
    // Each fused step rounds once, where the SSE kernel rounds the product and then the sum, so
    // the two levels can differ in the last bits.
    s = _mm256_fmadd_ps(a0, _mm256_loadu_ps(pb + i), s);
    s = _mm256_fmadd_ps(a1, _mm256_loadu_ps(pb + i + 8), s);
    s = _mm256_fmadd_ps(a2, _mm256_loadu_ps(pb + i + 16), s);
    s = _mm256_fmadd_ps(a3, _mm256_loadu_ps(pb + i + 24), s);
  }
  for (; n - i >= 8; i += 8) {
    s = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), s);
  }
  return tail_dot(simd::fold8(s), pa, pb, i, n);
}

// -------------------------------------------------------------- AVX-512F ---

LUMORA_TARGET_AVX512 float l2_squared_avx512(Operand a, Operand b) noexcept {
  const std::size_t n = a.size();
  const float* pa = a.data();
  const float* pb = b.data();
  __m512 s = _mm512_setzero_ps();
  std::size_t i = 0;
  // With n = 100, one block covers 64 elements, two 16-element chunks bring i to 96, and the tail
  // adds the last 4.
  for (; n - i >= 64; i += 64) {
    const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(pa + i), _mm512_loadu_ps(pb + i));
    const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(pa + i + 16), _mm512_loadu_ps(pb + i + 16));
    const __m512 d2 = _mm512_sub_ps(_mm512_loadu_ps(pa + i + 32), _mm512_loadu_ps(pb + i + 32));
    const __m512 d3 = _mm512_sub_ps(_mm512_loadu_ps(pa + i + 48), _mm512_loadu_ps(pb + i + 48));
    s = _mm512_fmadd_ps(d0, d0, s);
    s = _mm512_fmadd_ps(d1, d1, s);
    s = _mm512_fmadd_ps(d2, d2, s);
    s = _mm512_fmadd_ps(d3, d3, s);
  }
  for (; n - i >= 16; i += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(pa + i), _mm512_loadu_ps(pb + i));
    s = _mm512_fmadd_ps(d, d, s);
  }
  return tail_l2(simd::fold16(s), pa, pb, i, n);
}

LUMORA_TARGET_AVX512 float dot_avx512(Operand a, Operand b) noexcept {
  const std::size_t n = a.size();
  const float* pa = a.data();
  const float* pb = b.data();
  // One accumulator again, so the 64-element blocks add in the same order as the 16-element loop,
  // which is the only vector loop cosine_sums_avx512 has.
  __m512 s = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m512 a0 = _mm512_loadu_ps(pa + i);
    const __m512 a1 = _mm512_loadu_ps(pa + i + 16);
    const __m512 a2 = _mm512_loadu_ps(pa + i + 32);
    const __m512 a3 = _mm512_loadu_ps(pa + i + 48);
    s = _mm512_fmadd_ps(a0, _mm512_loadu_ps(pb + i), s);
    s = _mm512_fmadd_ps(a1, _mm512_loadu_ps(pb + i + 16), s);
    s = _mm512_fmadd_ps(a2, _mm512_loadu_ps(pb + i + 32), s);
    s = _mm512_fmadd_ps(a3, _mm512_loadu_ps(pb + i + 48), s);
  }
  for (; n - i >= 16; i += 16) {
    s = _mm512_fmadd_ps(_mm512_loadu_ps(pa + i), _mm512_loadu_ps(pb + i), s);
  }
  return tail_dot(simd::fold16(s), pa, pb, i, n);
}

// ------------------------------------------------- cosine sums, one pass ---
// dot(a, b), dot(a, a) and dot(b, b) of one level for operands of equal
// length n, in one pass: each sum keeps its own accumulator and exactly the
// chunk order, fold and tail of that level's dot kernel, so the three values
// are bit for bit those of three separate calls; the three chains run side by
// side instead of one after another.

namespace {

// The functions below fill this by position with braces, so the order of the fields must stay: the
// product of both operands first, then a's squared norm, then b's.
struct CosineSums {
  float d, aa, bb;
};

CosineSums cosine_sums_scalar(const float* a, const float* b, std::size_t n) noexcept {
  float d = 0.0f, aa = 0.0f, bb = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    d = d + a[i] * b[i];
    aa = aa + a[i] * a[i];
    bb = bb + b[i] * b[i];
  }
  return {d, aa, bb};
}

LUMORA_TARGET_SSE41 CosineSums cosine_sums_sse(const float* a, const float* b,
                                               std::size_t n) noexcept {
  __m128 d = _mm_setzero_ps(), aa = _mm_setzero_ps(), bb = _mm_setzero_ps();
  std::size_t i = 0;
  // No 16-element block is needed to match dot_sse, because its blocks add their chunks in this
  // same order.
  for (; n - i >= 4; i += 4) {
    const __m128 x = _mm_loadu_ps(a + i);
    const __m128 y = _mm_loadu_ps(b + i);
    d = _mm_add_ps(d, _mm_mul_ps(x, y));
    aa = _mm_add_ps(aa, _mm_mul_ps(x, x));
    bb = _mm_add_ps(bb, _mm_mul_ps(y, y));
  }
  // All three tails start from the same i, because the three sums advanced together. The norms
  // pass one array twice.
  return {tail_dot(simd::fold4(d), a, b, i, n), tail_dot(simd::fold4(aa), a, a, i, n),
          tail_dot(simd::fold4(bb), b, b, i, n)};
}

LUMORA_TARGET_AVX2 CosineSums cosine_sums_avx2(const float* a, const float* b,
                                               std::size_t n) noexcept {
  __m256 d = _mm256_setzero_ps(), aa = _mm256_setzero_ps(), bb = _mm256_setzero_ps();
  std::size_t i = 0;
  // Steps by 16 where dot_avx2 steps by 32, yet each sum still meets its chunks in ascending
  // order. With n = 40, two blocks and one 8-element chunk cover everything and the tails add
  // nothing.
  for (; n - i >= 16; i += 16) {
    const __m256 x0 = _mm256_loadu_ps(a + i);
    const __m256 y0 = _mm256_loadu_ps(b + i);
    const __m256 x1 = _mm256_loadu_ps(a + i + 8);
    const __m256 y1 = _mm256_loadu_ps(b + i + 8);
    d = _mm256_fmadd_ps(x0, y0, d);
    aa = _mm256_fmadd_ps(x0, x0, aa);
    bb = _mm256_fmadd_ps(y0, y0, bb);
    d = _mm256_fmadd_ps(x1, y1, d);
    aa = _mm256_fmadd_ps(x1, x1, aa);
    bb = _mm256_fmadd_ps(y1, y1, bb);
  }
  for (; n - i >= 8; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    const __m256 y = _mm256_loadu_ps(b + i);
    d = _mm256_fmadd_ps(x, y, d);
    aa = _mm256_fmadd_ps(x, x, aa);
    bb = _mm256_fmadd_ps(y, y, bb);
  }
  return {tail_dot(simd::fold8(d), a, b, i, n), tail_dot(simd::fold8(aa), a, a, i, n),
          tail_dot(simd::fold8(bb), b, b, i, n)};
}

LUMORA_TARGET_AVX512 CosineSums cosine_sums_avx512(const float* a, const float* b,
                                                   std::size_t n) noexcept {
  __m512 d = _mm512_setzero_ps(), aa = _mm512_setzero_ps(), bb = _mm512_setzero_ps();
  std::size_t i = 0;
  // Each sum has one fused step per chunk, in the order dot_avx512 uses.
  for (; n - i >= 16; i += 16) {
    const __m512 x = _mm512_loadu_ps(a + i);
    const __m512 y = _mm512_loadu_ps(b + i);
    d = _mm512_fmadd_ps(x, y, d);
    aa = _mm512_fmadd_ps(x, x, aa);
    bb = _mm512_fmadd_ps(y, y, bb);
  }
  return {tail_dot(simd::fold16(d), a, b, i, n), tail_dot(simd::fold16(aa), a, a, i, n),
          tail_dot(simd::fold16(bb), b, b, i, n)};
}

}  // namespace

// ------------------------------------------------------------- by level ---

float l2_squared(SimdLevel level, Operand a, Operand b) noexcept {
  // Scalar leaves the switch for the final return, as does a value that matches no case, so an
  // unexpected level runs the scalar loop.
  switch (level) {
    case SimdLevel::Sse41:
      return l2_squared_sse(a, b);
    case SimdLevel::Avx2:
      return l2_squared_avx2(a, b);
    case SimdLevel::Avx512:
      return l2_squared_avx512(a, b);
    case SimdLevel::Scalar:
      break;
  }
  return l2_squared_scalar(a, b);
}

float dot(SimdLevel level, Operand a, Operand b) noexcept {
  switch (level) {
    case SimdLevel::Sse41:
      return dot_sse(a, b);
    case SimdLevel::Avx2:
      return dot_avx2(a, b);
    case SimdLevel::Avx512:
      return dot_avx512(a, b);
    case SimdLevel::Scalar:
      break;
  }
  return dot_scalar(a, b);
}

float cosine_distance(SimdLevel level, Operand a, Operand b) noexcept {
  CosineSums s;
  // The one-pass functions take a single n for both arrays, so they are usable only when the
  // lengths agree.
  if (a.size() == b.size()) {
    switch (level) {
      case SimdLevel::Sse41:
        s = cosine_sums_sse(a.data(), b.data(), a.size());
        break;
      case SimdLevel::Avx2:
        s = cosine_sums_avx2(a.data(), b.data(), a.size());
        break;
      case SimdLevel::Avx512:
        s = cosine_sums_avx512(a.data(), b.data(), a.size());
        break;
      case SimdLevel::Scalar:
      // Sharing the scalar branch with default means s is set for whatever value level holds.
      default:
        s = cosine_sums_scalar(a.data(), b.data(), a.size());
        break;
    }
  } else {
    // Each norm over its own operand's length.
    s = {dot(level, a, b), dot(level, a, a), dot(level, b, b)};
  }
  // The sums are squared norms, so the root is needed before the comparison: a sum of 1e-22 gives
  // a norm of 1e-11, which counts as zero.
  const float na = simd::sqrt_f32(s.aa);
  const float nb = simd::sqrt_f32(s.bb);
  // Runs before the division so that a zero norm cannot divide by zero. Two empty operands have
  // zero sums and also end here. A NaN norm fails both comparisons and carries on into the result.
  if (nb < kNormEpsilon || na < kNormEpsilon) return 1.0f;
  // For a = (3, 4) and b = (4, 3) the sums are 24, 25 and 25, giving 1 - 24 / (5 * 5), about 0.04.
  // Nothing clamps the value, so rounding can leave it slightly outside 0 to 2.
  return 1.0f - s.d / (na * nb);
}

}  // namespace lumora
