// Plain scalar models of the vector kernels: lanes as arrays, exact_fmaf where
// a kernel fuses, the fold written out lane by lane. Independent of the
// library's intrinsics code, so a bit-level mismatch points at the kernel.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "exact_fma.h"

namespace lumora::test {

enum class Sum { L2, Dot };

inline float product(Sum k, float x, float y) {
  if (k == Sum::L2) {
    const float d = x - y;
    return d * d;  // rounded, then added: the build never contracts
  }
  return x * y;
}

// Lanes of one accumulator.
struct Lanes {
  std::vector<float> v;
  explicit Lanes(std::size_t w) : v(w, 0.0f) {}
};

// Fold w -> 1: lane i + w/2 onto lane i, halving until one lane is left.
inline float fold(std::vector<float> lanes) {
  for (std::size_t w = lanes.size(); w > 1; w /= 2) {
    for (std::size_t i = 0; i < w / 2; ++i) lanes[i] = lanes[i] + lanes[i + w / 2];
  }
  return lanes[0];
}

// One chunk of w lanes into an accumulator: fused or multiply-then-add.
inline void chunk_into(Lanes& s, Sum k, bool fused, const float* a, const float* b) {
  for (std::size_t l = 0; l < s.v.size(); ++l) {
    if (fused) {
      const float x = k == Sum::L2 ? a[l] - b[l] : a[l];
      const float y = k == Sum::L2 ? a[l] - b[l] : b[l];
      s.v[l] = exact_fmaf(x, y, s.v[l]);
    } else {
      s.v[l] = s.v[l] + product(k, a[l], b[l]);
    }
  }
}

inline float tail(float r, Sum k, const float* a, const float* b, std::size_t from,
                  std::size_t n) {
  for (std::size_t i = from; i < n; ++i) r = r + product(k, a[i], b[i]);
  return r;
}

// The scalar loop: one accumulator over the shorter length.
inline float model_scalar(Sum k, const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t m = std::min(a.size(), b.size());
  float r = 0.0f;
  for (std::size_t i = 0; i < m; ++i) r = r + product(k, a[i], b[i]);
  return r;
}

// One accumulator of w lanes over every whole chunk of length(a), fold, tail.
inline float model_one_acc(Sum k, std::size_t w, bool fused, const float* a, const float* b,
                           std::size_t n) {
  Lanes s(w);
  std::size_t i = 0;
  for (; i + w <= n; i += w) chunk_into(s, k, fused, a + i, b + i);
  return tail(fold(s.v), k, a, b, i, n);
}

// The 8-lane squared distance with four accumulators over 32-element blocks,
// leftover whole chunks into the first, (s0 + s1) + (s2 + s3).
inline float model_l2_four_acc(const float* a, const float* b, std::size_t n) {
  Lanes s0(8), s1(8), s2(8), s3(8);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    chunk_into(s0, Sum::L2, true, a + i, b + i);
    chunk_into(s1, Sum::L2, true, a + i + 8, b + i + 8);
    chunk_into(s2, Sum::L2, true, a + i + 16, b + i + 16);
    chunk_into(s3, Sum::L2, true, a + i + 24, b + i + 24);
  }
  for (; i + 8 <= n; i += 8) chunk_into(s0, Sum::L2, true, a + i, b + i);
  std::vector<float> c(8);
  for (std::size_t l = 0; l < 8; ++l) c[l] = (s0.v[l] + s1.v[l]) + (s2.v[l] + s3.v[l]);
  return tail(fold(c), Sum::L2, a, b, i, n);
}

// The kernel of a level (1, 2, 3) over length(a), as a model.
inline float model_level(int level, Sum k, const std::vector<float>& a,
                         const std::vector<float>& b) {
  const std::size_t n = a.size();
  switch (level) {
    case 1:
      return model_one_acc(k, 4, false, a.data(), b.data(), n);
    case 2:
      return k == Sum::L2 ? model_l2_four_acc(a.data(), b.data(), n)
                          : model_one_acc(k, 8, true, a.data(), b.data(), n);
    case 3:
      return model_one_acc(k, 16, true, a.data(), b.data(), n);
    default:
      return model_scalar(k, a, b);
  }
}

inline float model_cosine(int level, const std::vector<float>& a, const std::vector<float>& b) {
  const float d = model_level(level, Sum::Dot, a, b);
  const float aa = model_level(level, Sum::Dot, a, a);
  const float bb = model_level(level, Sum::Dot, b, b);
  const float na = std::sqrt(aa);
  const float nb = std::sqrt(bb);
  const float eps = 1e-10f;
  if (nb < eps || na < eps) return 1.0f;
  return 1.0f - d / (na * nb);
}

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Values of mixed sign and magnitude, so that the summation order shows in
// the last bits.
inline std::vector<float> random_vector(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> e(-6, 6);
  std::vector<float> v(n);
  for (auto& x : v) x = std::ldexp(u(gen), e(gen));
  return v;
}

// A vector close to v: for cosine tests, where a distance near zero lets the
// last bits of the dot product and the norms show in the result.
inline std::vector<float> near_vector(const std::vector<float>& v, std::uint32_t seed) {
  std::vector<float> w = random_vector(v.size(), seed);
  for (std::size_t i = 0; i < v.size(); ++i) w[i] = v[i] + w[i] * 0.01f;
  return w;
}

}  // namespace lumora::test
