// x*y + z rounded once, to nearest: the fused multiply-add of the kernels'
// models, computed without the C library (the MinGW runtime's fmaf adds in
// double and rounds twice, so it is off by one unit now and then).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace lumora::test {

inline float exact_fmaf(float x, float y, float z) {
  const double p = static_cast<double>(x) * static_cast<double>(y);  // exact: 48 bits
  double s = p + static_cast<double>(z);
  if (!std::isfinite(s)) return static_cast<float>(s);
  // The rounding error of the double sum (two-sum), then round to odd: a
  // sum rounded to odd at 53 bits rounds to nearest at 24 bits correctly.
  const double bp = s - static_cast<double>(z);
  const double bz = s - bp;
  const double err = (p - bp) + (static_cast<double>(z) - bz);
  std::uint64_t bits = std::bit_cast<std::uint64_t>(s);
  if (err != 0.0 && (bits & 1u) == 0) {
    // Step to the odd neighbour on the side of the exact value.
    bits = ((err > 0.0) == (s > 0.0)) ? bits + 1 : bits - 1;
    s = std::bit_cast<double>(bits);
  }
  return static_cast<float>(s);
}

}  // namespace lumora::test
