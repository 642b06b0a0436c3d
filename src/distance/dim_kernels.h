// Kernels for vectors of exactly 128, 256, 384, 512, 768 and 1536 floats.
// Each reads N floats of both operands and runs at simd_level().
#pragma once

#include <cstddef>
#include <cstdint>

#include "distance/simd_level.h"

namespace lumora {

#define LUMORA_DIM_KERNELS(N)                                   \
  float dot_dim_##N(const float* a, const float* b) noexcept;       \
  float euclidean_dim_##N(const float* a, const float* b) noexcept; \
  float cosine_dim_##N(const float* a, const float* b) noexcept;

LUMORA_DIM_KERNELS(128)
LUMORA_DIM_KERNELS(256)
LUMORA_DIM_KERNELS(384)
LUMORA_DIM_KERNELS(512)
LUMORA_DIM_KERNELS(768)
LUMORA_DIM_KERNELS(1536)

#undef LUMORA_DIM_KERNELS

// Whether n is one of the six specialised lengths.
bool has_dim_kernel(std::size_t n) noexcept;

enum class DimFamily : std::uint8_t { Dot, Euclidean, Cosine };

// The specialised member of the family for length n, run at the given level
// instead of simd_level(); the members above are this at simd_level(). The
// level must not exceed the detected one; n must have a kernel (else fatal).
float dim_kernel_at_level(DimFamily family, std::size_t n, SimdLevel level, const float* a,
                          const float* b) noexcept;

}  // namespace lumora
