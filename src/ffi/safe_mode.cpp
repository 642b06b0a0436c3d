#include "ffi/safe_mode.h"

#include <mutex>
#include <string_view>

#include "platform/platform.h"

namespace lumora::ffi {
namespace {

// Five 64-column boxed lines between two empty ones; 596 bytes of UTF-8.
constexpr std::string_view kSafeModeWarning =
    "\n"
    "╔══════════════════════════════════════════════════════════════╗\n"
    "║  WARNING: LUMORA_BATCH_SAFE_MODE=1 is active                 ║\n"
    "║  Batch inserts are running 10-100× SLOWER than normal.       ║\n"
    "║  Unset this variable for production/benchmarking.            ║\n"
    "╚══════════════════════════════════════════════════════════════╝\n"
    "\n";
static_assert(kSafeModeWarning.size() == 596);

std::once_flag SAFE_MODE_WARNING_ONCE;

}  // namespace

void print_safe_mode_warning() noexcept { platform::write_stderr(kSafeModeWarning); }

bool batch_safe_mode_enabled() {
  if (!platform::env_switch_on("LUMORA_BATCH_SAFE_MODE")) return false;
  std::call_once(SAFE_MODE_WARNING_ONCE, print_safe_mode_warning);
  return true;
}

}  // namespace lumora::ffi
