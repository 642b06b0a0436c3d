// The batch safe mode: LUMORA_BATCH_SAFE_MODE switches both batch exports to
// one-by-one insertion, with a warning printed once per process.
#pragma once

namespace lumora::ffi {

// Reads LUMORA_BATCH_SAFE_MODE (on every call; nothing is cached). When the
// switch is on, makes sure the warning has been printed, then returns true.
bool batch_safe_mode_enabled();

// Writes the boxed safe-mode warning to standard error in one write.
void print_safe_mode_warning() noexcept;

}  // namespace lumora::ffi
