// Raw processor feature reading: the identification instruction and the
// operating system's saved-state register, behind a portable interface.
#pragma once

#include <cstdint>

namespace lumora {

struct CpuidRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

// CPUID of the given leaf and sub-leaf; all zero when the leaf is above the
// processor's highest basic leaf (or on a processor without CPUID).
CpuidRegisters read_cpuid(std::uint32_t leaf, std::uint32_t subleaf) noexcept;

// XCR0, the extended control register of the state the OS saves; zero when
// the OS has not enabled XSAVE/XGETBV (leaf 1, ECX bit 27 clear).
std::uint64_t read_xcr0() noexcept;

// Whether the AVX register state is usable: leaf 1 ECX bits 26 (XSAVE) and
// 27 (OSXSAVE) set and XCR0 bits 1 and 2 (SSE and AVX state) set.
bool os_saves_avx_state() noexcept;

// Whether the half-precision conversion instructions can run: F16C
// (leaf 1, ECX bit 29), AVX (bit 28) and the AVX register state saved by the
// OS. Tested once per process.
bool has_f16c() noexcept;

}  // namespace lumora
