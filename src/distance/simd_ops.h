// Target attributes of the per-level kernels and the lane folds they share.
// Private to the kernels: every function here carries the instruction sets of
// its level, so it may only be reached from code of that level or above.
#pragma once

#include <immintrin.h>

#if defined(__GNUC__) || defined(__clang__)
#define LUMORA_TARGET_SSE41 __attribute__((target("sse4.1")))
#define LUMORA_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define LUMORA_TARGET_AVX512 __attribute__((target("avx512f")))
#define LUMORA_TARGET_F16C __attribute__((target("avx,f16c")))
#else
#define LUMORA_TARGET_SSE41
#define LUMORA_TARGET_AVX2
#define LUMORA_TARGET_AVX512
#define LUMORA_TARGET_F16C
#endif

namespace lumora::simd {

// Correctly rounded single-precision square root, without the errno path of
// std::sqrt (baseline SSE, so usable at every level).
inline float sqrt_f32(float x) noexcept {
  return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x)));
}

// Fold 4 -> 1: lanes 2, 3 onto lanes 0, 1, then lane 1 onto lane 0.
LUMORA_TARGET_SSE41 inline float fold4(__m128 v) noexcept {
  const __m128 s2 = _mm_add_ps(v, _mm_movehl_ps(v, v));
  const __m128 s1 = _mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 0x55));
  return _mm_cvtss_f32(s1);
}

// Fold 8 -> 1: the upper four lanes onto the lower four, then fold 4 -> 1.
LUMORA_TARGET_AVX2 inline float fold8(__m256 v) noexcept {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  const __m128 s4 = _mm_add_ps(lo, hi);
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  const __m128 s1 = _mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 0x55));
  return _mm_cvtss_f32(s1);
}

// Fold 16 -> 1: the upper eight lanes onto the lower eight, then 8 -> 1.
// Uses only AVX-512F for the split (the 64-bit-element extract; the 32-bit
// one is AVX-512DQ).
// GCC 12 warns about the deliberately undefined pass-through operand inside
// its own AVX-512 intrinsics; the warning is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
LUMORA_TARGET_AVX512 inline float fold16(__m512 v) noexcept {
  const __m256 lo = _mm512_castps512_ps256(v);
  const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
  const __m256 s8 = _mm256_add_ps(lo, hi);
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  const __m128 s1 = _mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 0x55));
  return _mm_cvtss_f32(s1);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace lumora::simd
