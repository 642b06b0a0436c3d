// Kernels for vectors of exactly 128, 256, 384, 512, 768 and 1536 floats.
// Each reads N floats of both operands and runs at simd_level().
#pragma once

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

}  // namespace lumora
