// Squared-Euclidean, dot-product and cosine kernels at four processor levels.
//
// Every kernel fixes the order of its additions, so the same operands give
// bit-identical results at a given level. The vector kernels read length(a)
// elements of both operands; the scalar loops use the shorter length.
// A vector kernel must only be called at or below the detected level.
#pragma once

#include <cstddef>
#include <span>

#include "distance/simd_level.h"

namespace lumora {

using Operand = std::span<const float>;

float l2_squared_scalar(Operand a, Operand b) noexcept;
float dot_scalar(Operand a, Operand b) noexcept;
float l2_squared_sse(Operand a, Operand b) noexcept;
float dot_sse(Operand a, Operand b) noexcept;
float l2_squared_avx2(Operand a, Operand b) noexcept;
float dot_avx2(Operand a, Operand b) noexcept;
float l2_squared_avx512(Operand a, Operand b) noexcept;
float dot_avx512(Operand a, Operand b) noexcept;

// The kernel of the given level (scalar loop at level 0).
float l2_squared(SimdLevel level, Operand a, Operand b) noexcept;
float dot(SimdLevel level, Operand a, Operand b) noexcept;

// 1 - cos(a, b) from three dot products at the given level; 1.0 when either
// norm is below the float nearest to 1e-10.
float cosine_distance(SimdLevel level, Operand a, Operand b) noexcept;

}  // namespace lumora
