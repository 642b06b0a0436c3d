#include "vector_quantized/half.h"

#include <bit>
#include <cstring>

#include "distance/cpu_features.h"
#include "distance/simd_ops.h"
#include "vector_quantized/quantized.h"

namespace lumora {

// ------------------------------------------------------ software binary16 ---

std::uint16_t f32_to_f16_soft(float f) noexcept {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t ax = x & 0x7FFFFFFFu;
  if (ax > 0x7F800000u) {
    // NaN: sign, the upper ten mantissa bits, and the quiet bit.
    return static_cast<std::uint16_t>(sign | 0x7E00u | ((ax >> 13) & 0x03FFu));
  }
  if (ax >= 0x477FF000u) {
    // 65520 and above round beyond 65504: infinity (infinities stay).
    return static_cast<std::uint16_t>(sign | 0x7C00u);
  }
  if (ax >= 0x38800000u) {
    // Normal binary16 range (2^-14 and up): rebias the exponent by 127 - 15
    // and round the 13 dropped bits to nearest, ties to even. A carry out of
    // the mantissa correctly moves to the next exponent.
    const std::uint32_t m = ax - 0x38000000u;
    return static_cast<std::uint16_t>(sign | ((m + 0x0FFFu + ((m >> 13) & 1u)) >> 13));
  }
  if (ax < 0x33000000u) {
    // Below 2^-25, half the smallest subnormal: signed zero.
    return static_cast<std::uint16_t>(sign);
  }
  // Subnormal binary16: the value is mant * 2^(e - 150); in units of 2^-24
  // that is mant >> (126 - e), rounded to nearest, ties to even. A round-up
  // from the largest subnormal gives 0x0400, the smallest normal.
  const std::uint32_t e = ax >> 23;
  const std::uint32_t mant = (ax & 0x007FFFFFu) | 0x00800000u;
  const std::uint32_t shift = 126u - e;  // 14 .. 24
  std::uint32_t r = mant >> shift;
  const std::uint32_t rem = mant & ((1u << shift) - 1u);
  const std::uint32_t halfway = 1u << (shift - 1u);
  if (rem > halfway || (rem == halfway && (r & 1u))) ++r;
  return static_cast<std::uint16_t>(sign | r);
}

float f16_to_f32_soft(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x03FFu;
  std::uint32_t out;
  if (exp == 0x1Fu) {
    // Infinity, or a NaN made quiet with its payload kept.
    out = sign | 0x7F800000u | (mant ? (0x00400000u | (mant << 13)) : 0u);
  } else if (exp != 0) {
    out = sign | ((exp + 112u) << 23) | (mant << 13);
  } else if (mant == 0) {
    out = sign;
  } else {
    // Subnormal: normalise into an f32 normal.
    std::uint32_t e = 113;  // exponent of 2^-14 in f32, before the shifts
    while ((mant & 0x0400u) == 0) {
      mant <<= 1;
      --e;
    }
    out = sign | (e << 23) | ((mant & 0x03FFu) << 13);
  }
  return std::bit_cast<float>(out);
}

// ------------------------------------------------------------- F16C paths ---

namespace {

// One lane of vcvtps2ph. Written with the vector intrinsic rather than
// _cvtss_sh, which some compilers define as a macro over a compound literal
// (not valid C++).
LUMORA_TARGET_F16C std::uint16_t f32_to_f16_hw(float f) noexcept {
  const __m128i h = _mm_cvtps_ph(_mm_set_ss(f), _MM_FROUND_TO_NEAREST_INT);
  return static_cast<std::uint16_t>(_mm_cvtsi128_si32(h));
}

LUMORA_TARGET_F16C float f16_to_f32_hw(std::uint16_t h) noexcept { return _cvtsh_ss(h); }

LUMORA_TARGET_F16C void widen_f16_hw(const std::uint16_t* in, float* out,
                                     std::size_t n) noexcept {
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = _cvtsh_ss(in[i]);
}

LUMORA_TARGET_F16C void narrow_f16_hw(const float* in, std::uint16_t* out,
                                      std::size_t n) noexcept {
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) {
    out[i] = f32_to_f16_hw(in[i]);
  }
}

}  // namespace

std::uint16_t f32_to_f16(float f) noexcept {
  return has_f16c() ? f32_to_f16_hw(f) : f32_to_f16_soft(f);
}

float f16_to_f32(std::uint16_t h) noexcept {
  return has_f16c() ? f16_to_f32_hw(h) : f16_to_f32_soft(h);
}

// --------------------------------------------------------------- bfloat16 ---

std::uint16_t f32_to_bf16(float f) noexcept {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) {
    return static_cast<std::uint16_t>((u >> 16) | 0x0040u);  // quiet NaN
  }
  std::uint32_t r = u >> 16;
  // Round to nearest, ties to even on the lowest kept bit (bit 16).
  if ((u & 0x8000u) != 0 && (u & 0x17FFFu) != 0) ++r;
  return static_cast<std::uint16_t>(r);
}

float bf16_to_f32(std::uint16_t h) noexcept {
  std::uint32_t x = h;
  if ((x & 0x7FFFu) > 0x7F80u) x |= 0x0040u;  // a NaN comes back quiet
  return std::bit_cast<float>(x << 16);
}

// ------------------------------------------------------------------- bulk ---

namespace half {

void widen_f16(const std::uint16_t* in, float* out, std::size_t n) noexcept {
  if (has_f16c()) {
    widen_f16_hw(in, out, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = f16_to_f32_soft(in[i]);
}

void narrow_f16(const float* in, std::uint16_t* out, std::size_t n) noexcept {
  if (has_f16c()) {
    narrow_f16_hw(in, out, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = f32_to_f16_soft(in[i]);
}

void widen_bf16(const std::uint16_t* in, float* out, std::size_t n) noexcept {
  // Baseline SSE2: interleaving zeros below each value gives h << 16; a NaN
  // (magnitude above 0x7F800000) gets the quiet bit 0x00400000.
  const __m128i zero = _mm_setzero_si128();
  const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF);
  const __m128i inf = _mm_set1_epi32(0x7F800000);
  const __m128i quiet = _mm_set1_epi32(0x00400000);
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i lo = _mm_unpacklo_epi16(zero, h);
    __m128i hi = _mm_unpackhi_epi16(zero, h);
    lo = _mm_or_si128(lo, _mm_and_si128(_mm_cmpgt_epi32(_mm_and_si128(lo, magnitude), inf), quiet));
    hi = _mm_or_si128(hi, _mm_and_si128(_mm_cmpgt_epi32(_mm_and_si128(hi, magnitude), inf), quiet));
    _mm_storeu_ps(out + i, _mm_castsi128_ps(lo));
    _mm_storeu_ps(out + i + 4, _mm_castsi128_ps(hi));
  }
  for (; i < n; ++i) out[i] = bf16_to_f32(in[i]);
}

}  // namespace half
}  // namespace lumora
