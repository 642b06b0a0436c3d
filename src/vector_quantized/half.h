// Bulk binary16 and bfloat16 conversions used by the storage precisions.
// Private to this folder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora::half {

// n binary16 values widened to f32 (F16C when present, else software).
void widen_f16(const std::uint16_t* in, float* out, std::size_t n) noexcept;
// n f32 values narrowed to binary16, round to nearest even.
void narrow_f16(const float* in, std::uint16_t* out, std::size_t n) noexcept;
// n bfloat16 values widened to f32.
void widen_bf16(const std::uint16_t* in, float* out, std::size_t n) noexcept;

}  // namespace lumora::half
