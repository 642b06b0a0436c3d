/*
 * Reads processor feature bits through CPUID and XGETBV, with one variant for MSVC, one for
 * GCC-style compilers on x86 and a fallback of zeros elsewhere. read_cpuid() is the base the
 * others build on; feature bits are combined with the register state the OS saves, and the F16C
 * answer is cached.
 */
#include "distance/cpu_features.h"

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define LUMORA_CPUID_MSVC 1
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define LUMORA_CPUID_GNU 1
#endif

namespace lumora {

namespace {

std::uint32_t max_basic_leaf() noexcept {
#if defined(LUMORA_CPUID_MSVC)
  int r[4];
  __cpuid(r, 0);
  return static_cast<std::uint32_t>(r[0]);
#elif defined(LUMORA_CPUID_GNU)
  return __get_cpuid_max(0, nullptr);
#else
  return 0;
#endif
}

}  // namespace

CpuidRegisters read_cpuid(std::uint32_t leaf, std::uint32_t subleaf) noexcept {
  CpuidRegisters out;
  // Intel processors answer a leaf above the maximum with data of another leaf, which would look
  // like real feature bits.
  if (leaf > max_basic_leaf()) return out;
#if defined(LUMORA_CPUID_MSVC)
  int r[4];
  __cpuidex(r, static_cast<int>(leaf), static_cast<int>(subleaf));
  out.eax = static_cast<std::uint32_t>(r[0]);
  out.ebx = static_cast<std::uint32_t>(r[1]);
  out.ecx = static_cast<std::uint32_t>(r[2]);
  out.edx = static_cast<std::uint32_t>(r[3]);
#elif defined(LUMORA_CPUID_GNU)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  out.eax = a;
  out.ebx = b;
  out.ecx = c;
  out.edx = d;
#else
  (void)subleaf;
#endif
  return out;
}

std::uint64_t read_xcr0() noexcept {
  const CpuidRegisters l1 = read_cpuid(1, 0);
  if ((l1.ecx & (1u << 27)) == 0) return 0;  // XGETBV would fault
#if defined(LUMORA_CPUID_MSVC)
  return static_cast<std::uint64_t>(_xgetbv(0));
#elif defined(LUMORA_CPUID_GNU)
  std::uint32_t lo = 0, hi = 0;
  __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
  // XGETBV returns the upper half in EDX and the lower in EAX.
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
#else
  return 0;
#endif
}

bool os_saves_avx_state() noexcept {
  const CpuidRegisters l1 = read_cpuid(1, 0);
  const std::uint32_t xsave_bits = (1u << 26) | (1u << 27);
  if ((l1.ecx & xsave_bits) != xsave_bits) return false;
  // An XCR0 of 7 passes, while 3 lacks the AVX bit and fails.
  return (read_xcr0() & 0x6u) == 0x6u;
}

namespace {

bool detect_f16c() noexcept {
  const CpuidRegisters l1 = read_cpuid(1, 0);
  const bool f16c = (l1.ecx & (1u << 29)) != 0;
  const bool avx = (l1.ecx & (1u << 28)) != 0;
  return f16c && avx && os_saves_avx_state();
}

}  // namespace

bool has_f16c() noexcept {
  // Initialised on the first call, and thread-safe by the language's rules.
  static const bool present = detect_f16c();
  return present;
}

}  // namespace lumora
