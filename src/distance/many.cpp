// Level-2 kernels for many vectors at once; see many.h. Each body is the
// single-vector kernel's own operation sequence, replicated per vector.
#include "distance/many.h"

#include <immintrin.h>

#include <cstdint>

#include "distance/simd_ops.h"

namespace lumora {

namespace {

#define LUMORA_AVX2 LUMORA_TARGET_AVX2

using simd::fold8;
using simd::sqrt_f32;

// dot_avx2 for W vectors: one accumulator each from zero, per 32-element
// block the four fused multiply-adds of the block in order, then the
// remaining whole 8-element chunks, the fold and the scalar tail
// r <- r + a[i] * b[i], multiplied and then added.
template <int W>
LUMORA_AVX2 void dot_avx2_lanes(const float* pa, std::size_t n, const float* const* pb,
                                float* out) noexcept {
  __m256 s[W];
  for (int w = 0; w < W; ++w) s[w] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256 a0 = _mm256_loadu_ps(pa + i);
    const __m256 a1 = _mm256_loadu_ps(pa + i + 8);
    const __m256 a2 = _mm256_loadu_ps(pa + i + 16);
    const __m256 a3 = _mm256_loadu_ps(pa + i + 24);
    for (int w = 0; w < W; ++w) s[w] = _mm256_fmadd_ps(a0, _mm256_loadu_ps(pb[w] + i), s[w]);
    for (int w = 0; w < W; ++w) s[w] = _mm256_fmadd_ps(a1, _mm256_loadu_ps(pb[w] + i + 8), s[w]);
    for (int w = 0; w < W; ++w) s[w] = _mm256_fmadd_ps(a2, _mm256_loadu_ps(pb[w] + i + 16), s[w]);
    for (int w = 0; w < W; ++w) s[w] = _mm256_fmadd_ps(a3, _mm256_loadu_ps(pb[w] + i + 24), s[w]);
  }
  for (; n - i >= 8; i += 8) {
    const __m256 a = _mm256_loadu_ps(pa + i);
    for (int w = 0; w < W; ++w) s[w] = _mm256_fmadd_ps(a, _mm256_loadu_ps(pb[w] + i), s[w]);
  }
  for (int w = 0; w < W; ++w) {
    float r = fold8(s[w]);
    const float* b = pb[w];
    for (std::size_t j = i; j < n; ++j) r = r + pa[j] * b[j];
    out[w] = r;
  }
}

// dot_avx2 for n a multiple of 32 (every fast-path length): four chunks per
// step, still in order into the one accumulator, and no tail.
template <int K>
LUMORA_AVX2 void dot32_lanes(const float* q, const float* const* v, std::size_t n,
                                 float* out) noexcept {
  __m256 s[K];
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) s[k] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 32) {
    const __m256 x0 = _mm256_loadu_ps(q + i);
    const __m256 x1 = _mm256_loadu_ps(q + i + 8);
    const __m256 x2 = _mm256_loadu_ps(q + i + 16);
    const __m256 x3 = _mm256_loadu_ps(q + i + 24);
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      const float* p = v[k] + i;
      s[k] = _mm256_fmadd_ps(x0, _mm256_loadu_ps(p), s[k]);
      s[k] = _mm256_fmadd_ps(x1, _mm256_loadu_ps(p + 8), s[k]);
      s[k] = _mm256_fmadd_ps(x2, _mm256_loadu_ps(p + 16), s[k]);
      s[k] = _mm256_fmadd_ps(x3, _mm256_loadu_ps(p + 24), s[k]);
    }
  }
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) out[k] = fold8(s[k]);
}

// The dot product of the fused cosine kernels: even chunks into D0, odd
// chunks into D1, then fold(D0 + D1). n is a multiple of 16.
template <int K>
LUMORA_AVX2 void split_dot_lanes(const float* q, const float* const* v, std::size_t n,
                                     float* out) noexcept {
  __m256 d0[K], d1[K];
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) d0[k] = d1[k] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16) {
    const __m256 x0 = _mm256_loadu_ps(q + i);
    const __m256 x1 = _mm256_loadu_ps(q + i + 8);
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      d0[k] = _mm256_fmadd_ps(x0, _mm256_loadu_ps(v[k] + i), d0[k]);
      d1[k] = _mm256_fmadd_ps(x1, _mm256_loadu_ps(v[k] + i + 8), d1[k]);
    }
  }
  for (int k = 0; k < K; ++k) out[k] = fold8(_mm256_add_ps(d0[k], d1[k]));
}

// euclidean_dim_128 / euclidean_dim_768 at level 2: one accumulator of
// squared differences, fold, square root. n is a multiple of 8.
template <int K>
LUMORA_AVX2 void euclid1_lanes(const float* q, const float* const* v, std::size_t n,
                                   float* out) noexcept {
  __m256 s[K];
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) s[k] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 8) {
    const __m256 x = _mm256_loadu_ps(q + i);
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      const __m256 d = _mm256_sub_ps(x, _mm256_loadu_ps(v[k] + i));
      s[k] = _mm256_fmadd_ps(d, d, s[k]);
    }
  }
  for (int k = 0; k < K; ++k) out[k] = sqrt_f32(fold8(s[k]));
}

// The square root of l2_squared_avx2: chunk j of every 32-element block into
// accumulator j, then (s0 + s1) + (s2 + s3), fold. n is a multiple of 32.
template <int K>
LUMORA_AVX2 void euclid4_lanes(const float* q, const float* const* v, std::size_t n,
                                   float* out) noexcept {
  __m256 s0[K], s1[K], s2[K], s3[K];
#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) s0[k] = s1[k] = s2[k] = s3[k] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 32) {
    const __m256 x0 = _mm256_loadu_ps(q + i);
    const __m256 x1 = _mm256_loadu_ps(q + i + 8);
    const __m256 x2 = _mm256_loadu_ps(q + i + 16);
    const __m256 x3 = _mm256_loadu_ps(q + i + 24);
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const float* p = v[k] + i;
      const __m256 e0 = _mm256_sub_ps(x0, _mm256_loadu_ps(p));
      const __m256 e1 = _mm256_sub_ps(x1, _mm256_loadu_ps(p + 8));
      const __m256 e2 = _mm256_sub_ps(x2, _mm256_loadu_ps(p + 16));
      const __m256 e3 = _mm256_sub_ps(x3, _mm256_loadu_ps(p + 24));
      s0[k] = _mm256_fmadd_ps(e0, e0, s0[k]);
      s1[k] = _mm256_fmadd_ps(e1, e1, s1[k]);
      s2[k] = _mm256_fmadd_ps(e2, e2, s2[k]);
      s3[k] = _mm256_fmadd_ps(e3, e3, s3[k]);
    }
  }
  for (int k = 0; k < K; ++k) {
    const __m256 s = _mm256_add_ps(_mm256_add_ps(s0[k], s1[k]), _mm256_add_ps(s2[k], s3[k]));
    out[k] = sqrt_f32(fold8(s));
  }
}

// x + y and x * y with x as the first source operand, as the scalar sums
// compute r + p and a * b: when both operands are NaN the result is the first
// one's, so the operand order decides which NaN comes out. The compiler would
// be free to swap the operands of the intrinsics (the operations commute).
__attribute__((target("avx2"))) inline __m256 add_first(__m256 x, __m256 y) noexcept {
  asm("vaddps %1, %0, %0" : "+x"(x) : "x"(y));
  return x;
}
__attribute__((target("avx2"))) inline __m256 mul_first(__m256 x, __m256 y) noexcept {
  __m256 r;
  asm("vmulps %2, %1, %0" : "=x"(r) : "x"(x), "x"(y));
  return r;
}

// How far ahead of the current element lanes_inorder fetches each vector.
inline constexpr std::size_t kLanesAhead = 128;

template <int G, bool Squared>
__attribute__((target("avx2"))) void lanes_inorder(const float* q, std::size_t n,
                                                   const float* const* vs, float* sums) {
  __m256 acc[G];
  for (int g = 0; g < G; ++g) acc[g] = _mm256_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if ((i & 15) == 0 && i + kLanesAhead < n) {
      // Keep the next lines of every vector on their way: the caller fetched
      // the first ones, long vectors would otherwise wait on each line.
      for (int j = 0; j < 8 * G; ++j) __builtin_prefetch(vs[j] + i + kLanesAhead, 0, 3);
    }
    const __m256 q0 = _mm256_set1_ps(q[i]);
    const __m256 q1 = _mm256_set1_ps(q[i + 1]);
    const __m256 q2 = _mm256_set1_ps(q[i + 2]);
    const __m256 q3 = _mm256_set1_ps(q[i + 3]);
    for (int g = 0; g < G; ++g) {
      const float* const* p = vs + 8 * g;
      const __m256 t0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[0] + i)),
                                             _mm_loadu_ps(p[4] + i), 1);
      const __m256 t1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[1] + i)),
                                             _mm_loadu_ps(p[5] + i), 1);
      const __m256 t2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[2] + i)),
                                             _mm_loadu_ps(p[6] + i), 1);
      const __m256 t3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[3] + i)),
                                             _mm_loadu_ps(p[7] + i), 1);
      const __m256 u0 = _mm256_unpacklo_ps(t0, t1);
      const __m256 u1 = _mm256_unpackhi_ps(t0, t1);
      const __m256 u2 = _mm256_unpacklo_ps(t2, t3);
      const __m256 u3 = _mm256_unpackhi_ps(t2, t3);
      // c_k holds element i + k of the eight vectors, vector j in lane j.
      const __m256 c0 = _mm256_shuffle_ps(u0, u2, 0x44);
      const __m256 c1 = _mm256_shuffle_ps(u0, u2, 0xEE);
      const __m256 c2 = _mm256_shuffle_ps(u1, u3, 0x44);
      const __m256 c3 = _mm256_shuffle_ps(u1, u3, 0xEE);
      if constexpr (Squared) {
        const __m256 d0 = _mm256_sub_ps(q0, c0);
        acc[g] = add_first(acc[g], _mm256_mul_ps(d0, d0));
        const __m256 d1 = _mm256_sub_ps(q1, c1);
        acc[g] = add_first(acc[g], _mm256_mul_ps(d1, d1));
        const __m256 d2 = _mm256_sub_ps(q2, c2);
        acc[g] = add_first(acc[g], _mm256_mul_ps(d2, d2));
        const __m256 d3 = _mm256_sub_ps(q3, c3);
        acc[g] = add_first(acc[g], _mm256_mul_ps(d3, d3));
      } else {
        acc[g] = add_first(acc[g], mul_first(q0, c0));
        acc[g] = add_first(acc[g], mul_first(q1, c1));
        acc[g] = add_first(acc[g], mul_first(q2, c2));
        acc[g] = add_first(acc[g], mul_first(q3, c3));
      }
    }
  }
  for (; i < n; ++i) {
    const __m256 qi = _mm256_set1_ps(q[i]);
    for (int g = 0; g < G; ++g) {
      const float* const* p = vs + 8 * g;
      const __m256 c = _mm256_setr_ps(p[0][i], p[1][i], p[2][i], p[3][i], p[4][i], p[5][i],
                                      p[6][i], p[7][i]);
      if constexpr (Squared) {
        const __m256 d = _mm256_sub_ps(qi, c);
        acc[g] = add_first(acc[g], _mm256_mul_ps(d, d));
      } else {
        acc[g] = add_first(acc[g], mul_first(qi, c));
      }
    }
  }
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(sums + 8 * g, acc[g]);
}

#undef LUMORA_AVX2

// Runs body<K> over n vectors in groups of at most Max (a power of two), the
// last group split into smaller powers of two.
template <int Max, template <int> class Body>
inline void in_groups(const float* q, const float* const* v, std::size_t len, std::size_t n,
                      float* out) noexcept {
  std::size_t j = 0;
  for (; n - j >= static_cast<std::size_t>(Max); j += Max) Body<Max>::run(q, v + j, len, out + j);
  if constexpr (Max > 1) {
    if (n - j >= static_cast<std::size_t>(Max / 2)) {
      Body<Max / 2>::run(q, v + j, len, out + j);
      j += Max / 2;
    }
    if constexpr (Max > 2) {
      if (n - j >= static_cast<std::size_t>(Max / 4)) {
        Body<Max / 4>::run(q, v + j, len, out + j);
        j += Max / 4;
      }
      if constexpr (Max > 4) {
        if (n - j >= static_cast<std::size_t>(Max / 8)) {
          Body<Max / 8>::run(q, v + j, len, out + j);
          j += Max / 8;
        }
      }
    }
  }
  if (j < n) Body<1>::run(q, v + j, len, out + j);
}

// Runs body<Max> over n vectors in groups of Max, the last group padded
// with repeats of its first vector: over short vectors K chains side by side
// take about the time of one for every K up to Max, so one padded group
// beats a cascade of smaller ones that each wait out the whole chain.
template <int Max, template <int> class Body>
inline void in_padded_groups(const float* q, const float* const* v, std::size_t len, std::size_t n,
                             float* out) noexcept {
  // Longer vectors keep the adder busy without the padding: smaller groups.
  if (len > 256) {
    in_groups<Max, Body>(q, v, len, n, out);
    return;
  }
  std::size_t j = 0;
  for (; n - j >= static_cast<std::size_t>(Max); j += Max) Body<Max>::run(q, v + j, len, out + j);
  const std::size_t left = n - j;
  if (left == 0) return;
  if (left == 1) {
    Body<1>::run(q, v + j, len, out + j);
    return;
  }
  const float* group[Max];
  for (std::size_t k = 0; k < static_cast<std::size_t>(Max); ++k) group[k] = v[j + (k < left ? k : 0)];
  float tmp[Max];
  Body<Max>::run(q, group, len, tmp);
  for (std::size_t k = 0; k < left; ++k) out[j + k] = tmp[k];
}

template <int K>
struct DotBody {
  static void run(const float* q, const float* const* v, std::size_t n, float* out) noexcept {
    dot_avx2_lanes<K>(q, n, v, out);
  }
};
template <int K>
struct Dot32Body {
  static void run(const float* q, const float* const* v, std::size_t n, float* out) noexcept {
    dot32_lanes<K>(q, v, n, out);
  }
};
template <int K>
struct SplitDotBody {
  static void run(const float* q, const float* const* v, std::size_t n, float* out) noexcept {
    split_dot_lanes<K>(q, v, n, out);
  }
};
template <int K>
struct Euclid1Body {
  static void run(const float* q, const float* const* v, std::size_t n, float* out) noexcept {
    euclid1_lanes<K>(q, v, n, out);
  }
};
template <int K>
struct Euclid4Body {
  static void run(const float* q, const float* const* v, std::size_t n, float* out) noexcept {
    euclid4_lanes<K>(q, v, n, out);
  }
};

// Lines [128, bytes) of vectors [from, to).
inline void prefetch_rest(const float* const* data, std::size_t from, std::size_t to,
                          std::size_t bytes) noexcept {
  for (std::size_t j = from; j < to; ++j) {
    const char* p = reinterpret_cast<const char*>(data[j]);
    for (std::size_t off = 128; off < bytes; off += 64) __builtin_prefetch(p + off, 0, 3);
  }
}

}  // namespace

void dot_avx2_many(const float* q, std::size_t n, const float* const* vs, std::size_t count,
                   float* out, std::size_t prefetch_bytes) noexcept {
  if (prefetch_bytes == 0 && n % 32 == 0) {
    // No tail: the last group padded to the full width.
    in_padded_groups<8, Dot32Body>(q, vs, n, count, out);
    return;
  }
  // Groups of 8, the next group's vectors fetched while one is measured,
  // then groups of 4, 2 and 1: a padded group would pay every spare lane's
  // fold and tail.
  std::size_t j = 0;
  prefetch_rest(vs, 0, count < 8 ? count : 8, prefetch_bytes);
  for (; count - j >= 8; j += 8) {
    prefetch_rest(vs, j + 8, count < j + 16 ? count : j + 16, prefetch_bytes);
    dot_avx2_lanes<8>(q, n, vs + j, out + j);
  }
  if (count - j >= 4) {
    dot_avx2_lanes<4>(q, n, vs + j, out + j);
    j += 4;
  }
  if (count - j >= 2) {
    dot_avx2_lanes<2>(q, n, vs + j, out + j);
    j += 2;
  }
  if (j < count) dot_avx2_lanes<1>(q, n, vs + j, out + j);
}

void split_dot_avx2_many(const float* q, std::size_t n, const float* const* vs,
                         std::size_t count, float* out) noexcept {
  in_padded_groups<4, SplitDotBody>(q, vs, n, count, out);
}

void euclidean_one_acc_avx2_many(const float* q, std::size_t n, const float* const* vs,
                                 std::size_t count, float* out) noexcept {
  in_padded_groups<8, Euclid1Body>(q, vs, n, count, out);
}

void euclidean_avx2_many(const float* q, std::size_t n, const float* const* vs,
                         std::size_t count, float* out) noexcept {
  in_padded_groups<2, Euclid4Body>(q, vs, n, count, out);
}

// In-order sums of q against n float vectors (all of q's length), any n.
// Each chain is one addition per element, so a group takes the latency of
// len dependent additions whatever its width: up to 32 vectors go through
// one call (up to four registers of lanes, spare lanes repeating the first
// vector), so that all the neighbours of a node share that latency.
void inorder_sums_avx2_many(bool squared, const float* q, std::size_t len, const float* const* vs,
                            std::size_t n, float* sums) noexcept {
  constexpr std::size_t kMaxGroups = 4;
  std::size_t done = 0;
  const float* ptrs[8 * kMaxGroups];
  float lane_sums[8 * kMaxGroups];
  while (done < n) {
    const std::size_t left = n - done;
    const std::size_t take = left < 8 * kMaxGroups ? left : 8 * kMaxGroups;
    const std::size_t groups = (take + 7) / 8;
    for (std::size_t j = 0; j < 8 * groups; ++j) {
      ptrs[j] = vs[done + (j < take ? j : 0)];  // spare lanes repeat the first vector
    }
    switch (groups) {
      case 1:
        squared ? lanes_inorder<1, true>(q, len, ptrs, lane_sums)
                : lanes_inorder<1, false>(q, len, ptrs, lane_sums);
        break;
      case 2:
        squared ? lanes_inorder<2, true>(q, len, ptrs, lane_sums)
                : lanes_inorder<2, false>(q, len, ptrs, lane_sums);
        break;
      case 3:
        squared ? lanes_inorder<3, true>(q, len, ptrs, lane_sums)
                : lanes_inorder<3, false>(q, len, ptrs, lane_sums);
        break;
      default:
        squared ? lanes_inorder<4, true>(q, len, ptrs, lane_sums)
                : lanes_inorder<4, false>(q, len, ptrs, lane_sums);
        break;
    }
    for (std::size_t j = 0; j < take; ++j) sums[done + j] = lane_sums[j];
    done += take;
  }
}

}  // namespace lumora
