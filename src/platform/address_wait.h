// Address-based waits on a 32-bit atomic word: sleep while the word holds a
// given value, and wake every thread sleeping on it. On Linux this is the
// standard library's atomic wait (a futex); on Windows WaitOnAddress and
// WakeByAddressAll (windows.cpp).
#pragma once

#include <atomic>
#include <cstdint>

namespace lumora::platform {

#if defined(_WIN32)

void wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t old,
                     std::memory_order order) noexcept;
void wake_all_on_address(std::atomic<std::uint32_t>& word) noexcept;

#else

// Returns once word no longer holds old (read with the given order).
inline void wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t old,
                            std::memory_order order) noexcept {
  word.wait(old, order);
}

// Wakes every thread waiting on word.
inline void wake_all_on_address(std::atomic<std::uint32_t>& word) noexcept {
  word.notify_all();
}

#endif

}  // namespace lumora::platform
