// f32 bit patterns for the binary16 narrowing tests: the listed boundary
// values, then every exponent/upper-mantissa combination with the dropped
// bits set to the values where rounding decides (zero, just below, at and
// just above the halfway point, all ones, and a few others).
#pragma once

#include <cstdint>
#include <vector>

namespace lumora::test {

inline std::vector<std::uint32_t> f16_narrowing_sample() {
  std::vector<std::uint32_t> out = {
      0x477FEF00u,  // 65519.0 -> 65504
      0x477FF000u,  // 65520.0 -> infinity
      0x477FE000u,  // 65504.0
      0x3F800000u,  // 1.0
      0x7F800000u, 0xFF800000u,  // infinities
      0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0x7FBFFFFFu, 0x7FA00000u, 0xFF802000u,  // NaNs
      0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu,  // zeros, f32 subnormals
      0x33000000u, 0x33000001u, 0x337FFFFFu, 0x33800000u,  // around the smallest subnormal
      0x387FC000u, 0x387FE000u, 0x387FFFFFu, 0x38800000u,  // subnormal/normal boundary
      0x7F7FFFFFu, 0xFF7FFFFFu};
  const std::uint32_t low[] = {0x0000u, 0x0001u, 0x0FFFu, 0x1000u, 0x1001u, 0x1FFFu, 0x0800u, 0x1555u};
  for (std::uint32_t upper = 0; upper < (1u << 19); ++upper) {
    for (std::uint32_t l : low) out.push_back((upper << 13) | l);
  }
  return out;
}

}  // namespace lumora::test
