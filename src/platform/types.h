// Basic types shared by every part of the library.
#pragma once

#include <cstdint>
#include <string>

namespace lumora {

// 128-bit identifiers of stored vectors.
__extension__ typedef unsigned __int128 u128;

inline constexpr u128 kU128Max = ~static_cast<u128>(0);

inline constexpr u128 make_u128(std::uint64_t lo, std::uint64_t hi) {
  return (static_cast<u128>(hi) << 64) | lo;
}
inline constexpr std::uint64_t u128_lo(u128 v) { return static_cast<std::uint64_t>(v); }
inline constexpr std::uint64_t u128_hi(u128 v) { return static_cast<std::uint64_t>(v >> 64); }

// Unsigned decimal text of a 128-bit value.
std::string u128_to_string(u128 v);

}  // namespace lumora
