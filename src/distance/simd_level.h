// Processor level of the distance kernels, detected once per process.
#pragma once

#include <cstdint>

namespace lumora {

enum class SimdLevel : std::uint8_t {
  Scalar = 0,  // scalar loops only
  Sse41 = 1,   // 4-lane kernels
  Avx2 = 2,    // 8-lane kernels with fused multiply-add (needs AVX2 and FMA)
  Avx512 = 3,  // 16-lane kernels with fused multiply-add (AVX-512F)
};

// Reads the processor's feature flags and the OS-saved register state.
SimdLevel detect_simd_level() noexcept;

// The process-wide level read by the dimension-specialised kernels. The first
// call runs the detection; later calls are a completion test and a byte load.
SimdLevel simd_level() noexcept;

// The copy of simd_level() read by the metric dispatch and the fast searches.
SimdLevel dispatch_simd_level() noexcept;

}  // namespace lumora
