#include "distance/simd_level.h"

#include "distance/cpu_features.h"

namespace lumora {

SimdLevel detect_simd_level() noexcept {
  const CpuidRegisters l1 = read_cpuid(1, 0);
  const CpuidRegisters l7 = read_cpuid(7, 0);

  const bool sse41 = (l1.ecx & (1u << 19)) != 0;
  const bool fma = (l1.ecx & (1u << 12)) != 0;
  const bool avx2 = (l7.ebx & (1u << 5)) != 0;
  const bool avx512f = (l7.ebx & (1u << 16)) != 0;

  // AVX state saved by the OS: XSAVE and OSXSAVE reported, XCR0 bits 1 and 2.
  const bool avx_state = os_saves_avx_state();
  const std::uint64_t xcr0 = avx_state ? read_xcr0() : 0;
  // AVX-512 additionally needs the opmask and both upper ZMM states (bits 5-7).
  const bool avx512_state = avx_state && (xcr0 & 0xE0u) == 0xE0u;

  if (avx512f && avx512_state) return SimdLevel::Avx512;
  if (avx2 && fma && avx_state) return SimdLevel::Avx2;
  if (sse41) return SimdLevel::Sse41;
  return SimdLevel::Scalar;
}

namespace {

// The one-time initialisers: each runs exactly once per process, on the first
// read of its value (function-local statics are thread-safe, and later reads
// are a guard test plus a byte load).
SimdLevel init_simd_level() noexcept { return detect_simd_level(); }
SimdLevel init_dispatch_simd_level() noexcept { return simd_level(); }

}  // namespace

SimdLevel simd_level() noexcept {
  static const SimdLevel kLevel = init_simd_level();
  return kLevel;
}

SimdLevel dispatch_simd_level() noexcept {
  static const SimdLevel kLevel = init_dispatch_simd_level();
  return kLevel;
}

}  // namespace lumora
