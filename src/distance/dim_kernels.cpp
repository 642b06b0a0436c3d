/*
 * Computes dot product, Euclidean distance and cosine distance for six fixed vector lengths. The
 * public functions read the current SIMD level and pass it to a template for their length, while
 * dim_kernel_at_level() takes family, length and level from the caller. At Avx2 most combinations
 * run an unrolled body from here; the rest go to the general kernels. How many accumulators a body
 * uses and the order they are added in decide the rounding, so changing either changes the last
 * bits of results.
 */
#include "distance/dim_kernels.h"

#include <cstddef>

#include "distance/kernels.h"
#include "distance/simd_ops.h"
#include "platform/fatal.h"

namespace lumora {

namespace {

// Lower bound for a vector's norm. Below it the cosine bodies treat the vector as having no
// direction and return a distance of 1 instead of dividing by nearly zero.
constexpr float kNormEpsilon = 1e-10f;

// ---------------------------------------------- level-2 fixed-length bodies ---
// N is a multiple of 32, so every body runs whole 8-element chunks only.

// One accumulator, s <- fma(a, b, s): dot_avx2 over N elements, bit for bit.
template <std::size_t N>
LUMORA_TARGET_AVX2 inline __m256 dot_acc_avx2(const float* a, const float* b) noexcept {
  __m256 s = _mm256_setzero_ps();
  // Each turn takes four chunks of 8 floats. There is no tail loop, so a length that is not a
  // multiple of 32 would be read past its end.
  for (std::size_t i = 0; i < N; i += 32) {
    // Each step needs the sum of the one before. Spreading the four over separate accumulators
    // would round differently and break the match with dot_avx2.
    s = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s);
    s = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s);
    s = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s);
    s = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s);
  }
  return s;
}

template <std::size_t N>
LUMORA_TARGET_AVX2 float dot_body_avx2(const float* a, const float* b) noexcept {
  return simd::fold8(dot_acc_avx2<N>(a, b));
}

// One accumulator of squared differences.
template <std::size_t N>
LUMORA_TARGET_AVX2 float euclid1_body_avx2(const float* a, const float* b) noexcept {
  __m256 s = _mm256_setzero_ps();
  for (std::size_t i = 0; i < N; i += 32) {
    // The four differences do not depend on each other; only the additions below form a chain, and
    // they keep chunk order.
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    s = _mm256_fmadd_ps(d0, d0, s);
    s = _mm256_fmadd_ps(d1, d1, s);
    s = _mm256_fmadd_ps(d2, d2, s);
    s = _mm256_fmadd_ps(d3, d3, s);
  }
  return simd::sqrt_f32(simd::fold8(s));
}

// Four accumulators, chunk k into accumulator k mod 4: the square root of
// l2_squared_avx2 over N elements, bit for bit.
template <std::size_t N>
LUMORA_TARGET_AVX2 float euclid4_body_avx2(const float* a, const float* b) noexcept {
  // For N = 256 there are 32 chunks, 8 to each accumulator; the chunk starting at float 40 is
  // chunk 5 and goes to s1.
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps();
  __m256 s3 = _mm256_setzero_ps();
  for (std::size_t i = 0; i < N; i += 32) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    s0 = _mm256_fmadd_ps(d0, d0, s0);
    s1 = _mm256_fmadd_ps(d1, d1, s1);
    s2 = _mm256_fmadd_ps(d2, d2, s2);
    s3 = _mm256_fmadd_ps(d3, d3, s3);
  }
  // The pairing (s0 + s1) + (s2 + s3) is part of the exact result; adding them one after another
  // could round differently.
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  return simd::sqrt_f32(simd::fold8(s));
}

// Norms first, one accumulator each (both norms in one pass, as two separate
// chains), then the dot product only when both norms pass the test:
// cosine_distance at level 2, bit for bit.
template <std::size_t N>
LUMORA_TARGET_AVX2 float cosine_norms_first_avx2(const float* a, const float* b) noexcept {
  __m256 aa = _mm256_setzero_ps();
  __m256 bb = _mm256_setzero_ps();
  // Steps by a single chunk, unlike the other loops, but each chain still sees its chunks in the
  // same order.
  for (std::size_t i = 0; i < N; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    const __m256 y = _mm256_loadu_ps(b + i);
    aa = _mm256_fmadd_ps(x, x, aa);
    bb = _mm256_fmadd_ps(y, y, bb);
  }
  const float na = simd::sqrt_f32(simd::fold8(aa));
  const float nb = simd::sqrt_f32(simd::fold8(bb));
  // Each norm is tested by itself, so one near-zero vector is enough to return 1, and the second
  // pass over the data is then skipped.
  if (nb < kNormEpsilon || na < kNormEpsilon) return 1.0f;
  const float d = simd::fold8(dot_acc_avx2<N>(a, b));
  // For a = (3, 4) and b = (4, 3), leaving the other elements zero, the dot product is 24 and both
  // norms are 5, giving 1 - 24 / 25 = 0.04.
  return 1.0f - d / (na * nb);
}

// One pass, six accumulators: even chunks into the first of each pair, odd
// chunks into the second.
template <std::size_t N>
LUMORA_TARGET_AVX2 float cosine_fused_avx2(const float* a, const float* b) noexcept {
  // Holds dot product, squared norm of a and squared norm of b, two accumulators each. For N = 768
  // the 96 chunks split into 48 per accumulator. The dot product is summed even if the norm test
  // later discards it, in exchange for loading the data once.
  __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
  for (std::size_t i = 0; i < N; i += 32) {
    const __m256 x0 = _mm256_loadu_ps(a + i);
    const __m256 y0 = _mm256_loadu_ps(b + i);
    const __m256 x1 = _mm256_loadu_ps(a + i + 8);
    const __m256 y1 = _mm256_loadu_ps(b + i + 8);
    const __m256 x2 = _mm256_loadu_ps(a + i + 16);
    const __m256 y2 = _mm256_loadu_ps(b + i + 16);
    const __m256 x3 = _mm256_loadu_ps(a + i + 24);
    const __m256 y3 = _mm256_loadu_ps(b + i + 24);
    d0 = _mm256_fmadd_ps(x0, y0, d0);
    a0 = _mm256_fmadd_ps(x0, x0, a0);
    b0 = _mm256_fmadd_ps(y0, y0, b0);
    d1 = _mm256_fmadd_ps(x1, y1, d1);
    a1 = _mm256_fmadd_ps(x1, x1, a1);
    b1 = _mm256_fmadd_ps(y1, y1, b1);
    d0 = _mm256_fmadd_ps(x2, y2, d0);
    a0 = _mm256_fmadd_ps(x2, x2, a0);
    b0 = _mm256_fmadd_ps(y2, y2, b0);
    d1 = _mm256_fmadd_ps(x3, y3, d1);
    a1 = _mm256_fmadd_ps(x3, x3, a1);
    b1 = _mm256_fmadd_ps(y3, y3, b1);
  }
  // The halves are joined before folding, and the root is taken of the whole sum; roots of the
  // halves could not simply be added.
  const float na = simd::sqrt_f32(simd::fold8(_mm256_add_ps(a0, a1)));
  const float nb = simd::sqrt_f32(simd::fold8(_mm256_add_ps(b0, b1)));
  if (nb < kNormEpsilon || na < kNormEpsilon) return 1.0f;
  const float d = simd::fold8(_mm256_add_ps(d0, d1));
  return 1.0f - d / (na * nb);
}

// ------------------------------------------------- the other levels' paths ---

template <std::size_t N>
float dot_base(SimdLevel level, const float* a, const float* b) noexcept {
  const Operand x(a, N), y(b, N);
  // dot_member() handles Avx2 before calling this, so the default case stands for the scalar path.
  switch (level) {
    case SimdLevel::Avx512:
      return dot_avx512(x, y);
    case SimdLevel::Sse41:
      return dot_sse(x, y);
    default:
      return dot_scalar(x, y);
  }
}

template <std::size_t N>
float euclid_base(SimdLevel level, const float* a, const float* b) noexcept {
  const Operand x(a, N), y(b, N);
  switch (level) {
    case SimdLevel::Avx512:
      // The general kernels return squared distances, so the root is taken here to give the same
      // quantity as the Avx2 bodies.
      return simd::sqrt_f32(l2_squared_avx512(x, y));
    case SimdLevel::Sse41:
      return simd::sqrt_f32(l2_squared_sse(x, y));
    default:
      return simd::sqrt_f32(l2_squared_scalar(x, y));
  }
}

template <std::size_t N>
float dot_member(SimdLevel level, const float* a, const float* b) noexcept {
  // The level must be one the processor supports, as the Avx2 body uses its instructions without a
  // further test.
  if (level == SimdLevel::Avx2) return dot_body_avx2<N>(a, b);
  return dot_base<N>(level, a, b);
}

template <std::size_t N>
float euclid_member(SimdLevel level, const float* a, const float* b) noexcept {
  // 128 and 768 keep one accumulator at level 2; the others keep four.
  constexpr bool kFourAccumulators = N != 128 && N != 768;
  if (level == SimdLevel::Avx2) {
    // Decided at compile time, so each length instantiates only the body it uses.
    if constexpr (kFourAccumulators) {
      return euclid4_body_avx2<N>(a, b);
    } else {
      return euclid1_body_avx2<N>(a, b);
    }
  }
  return euclid_base<N>(level, a, b);
}

template <std::size_t N>
float cosine_member(SimdLevel level, const float* a, const float* b) noexcept {
  // Lengths 256, 384 and 512 match neither branch and fall through to cosine_distance(), as do all
  // lengths at the other levels.
  if (level == SimdLevel::Avx2) {
    if constexpr (N == 128) {
      return cosine_norms_first_avx2<N>(a, b);
    } else if constexpr (N == 768 || N == 1536) {
      return cosine_fused_avx2<N>(a, b);
    }
  }
  return cosine_distance(level, Operand(a, N), Operand(b, N));
}

template <std::size_t N>
float member(DimFamily family, SimdLevel level, const float* a, const float* b) noexcept {
  switch (family) {
    case DimFamily::Dot:
      return dot_member<N>(level, a, b);
    case DimFamily::Euclidean:
      return euclid_member<N>(level, a, b);
    case DimFamily::Cosine:
      // Cosine leaves the switch for the return below, so the function ends in a return whatever
      // value family holds.
      break;
  }
  return cosine_member<N>(level, a, b);
}

}  // namespace

// This and the following wrappers read the level on each call. Both pointers must lead to at least
// as many floats as the name says; alignment does not matter to the Avx2 bodies, which use
// unaligned loads.
float dot_dim_128(const float* a, const float* b) noexcept {
  return dot_member<128>(simd_level(), a, b);
}
float dot_dim_256(const float* a, const float* b) noexcept {
  return dot_member<256>(simd_level(), a, b);
}
float dot_dim_384(const float* a, const float* b) noexcept {
  return dot_member<384>(simd_level(), a, b);
}
float dot_dim_512(const float* a, const float* b) noexcept {
  return dot_member<512>(simd_level(), a, b);
}
float dot_dim_768(const float* a, const float* b) noexcept {
  return dot_member<768>(simd_level(), a, b);
}
float dot_dim_1536(const float* a, const float* b) noexcept {
  return dot_member<1536>(simd_level(), a, b);
}
float euclidean_dim_128(const float* a, const float* b) noexcept {
  return euclid_member<128>(simd_level(), a, b);
}
float euclidean_dim_256(const float* a, const float* b) noexcept {
  return euclid_member<256>(simd_level(), a, b);
}
float euclidean_dim_384(const float* a, const float* b) noexcept {
  return euclid_member<384>(simd_level(), a, b);
}
float euclidean_dim_512(const float* a, const float* b) noexcept {
  return euclid_member<512>(simd_level(), a, b);
}
float euclidean_dim_768(const float* a, const float* b) noexcept {
  return euclid_member<768>(simd_level(), a, b);
}
float euclidean_dim_1536(const float* a, const float* b) noexcept {
  return euclid_member<1536>(simd_level(), a, b);
}
float cosine_dim_128(const float* a, const float* b) noexcept {
  return cosine_member<128>(simd_level(), a, b);
}
float cosine_dim_256(const float* a, const float* b) noexcept {
  return cosine_member<256>(simd_level(), a, b);
}
float cosine_dim_384(const float* a, const float* b) noexcept {
  return cosine_member<384>(simd_level(), a, b);
}
float cosine_dim_512(const float* a, const float* b) noexcept {
  return cosine_member<512>(simd_level(), a, b);
}
float cosine_dim_768(const float* a, const float* b) noexcept {
  return cosine_member<768>(simd_level(), a, b);
}
float cosine_dim_1536(const float* a, const float* b) noexcept {
  return cosine_member<1536>(simd_level(), a, b);
}

// Must list the same lengths as the switch in dim_kernel_at_level(), since a length accepted here
// but absent there ends in fatal().
bool has_dim_kernel(std::size_t n) noexcept {
  switch (n) {
    case 128: case 256: case 384: case 512: case 768: case 1536:
      return true;
    default:
      return false;
  }
}

// Turns a runtime length into the matching template. The level comes from the caller and not from
// simd_level(), so any level's path can be run, provided the processor supports it.
float dim_kernel_at_level(DimFamily family, std::size_t n, SimdLevel level, const float* a,
                          const float* b) noexcept {
  switch (n) {
    case 128:
      return member<128>(family, level, a, b);
    case 256:
      return member<256>(family, level, a, b);
    case 384:
      return member<384>(family, level, a, b);
    case 512:
      return member<512>(family, level, a, b);
    case 768:
      return member<768>(family, level, a, b);
    case 1536:
      return member<1536>(family, level, a, b);
    default:
      // There is no fallback to a general kernel, so callers have to ask has_dim_kernel() first.
      fatal("dimension-specialised kernel requested for an unsupported length");
  }
}

}  // namespace lumora
