// The four profiling exports. None of them reports anything to the host, and
// nothing unwinds out of them.
#include <cstring>
#include <mutex>
#include <string_view>

#include "lumora_index.h"
#include "platform/platform.h"
#include "profiling/profiler.h"
#include "profiling/report.h"

namespace {

// Dumps are serialised, so that two dumps never write the report file at the
// same time. Taken before (never while) either map mutex.
std::mutex& dump_mutex() {
  static std::mutex* const mu = new std::mutex();
  return *mu;
}

}  // namespace

extern "C" {

LUMORA_API void lumora_profiling_enable(void) { lumora::set_profiling_enabled(true); }

LUMORA_API void lumora_profiling_disable(void) { lumora::set_profiling_enabled(false); }

LUMORA_API void lumora_profiling_record(const char* name, uint64_t duration_ns,
                                        uint64_t count) {
  try {
    // The one-time read runs even for a NULL name.
    const bool on = lumora::is_profiling_enabled();
    if (name == nullptr || !on) return;
    const std::string_view text(name, std::strlen(name));
    if (!lumora::platform::is_valid_utf8(text)) return;
    lumora::record_operation(lumora::profiler(), text, duration_ns, duration_ns, count);
  } catch (...) {
    // Dropped: profiling reports nothing.
  }
}

LUMORA_API void lumora_profiling_dump(void) {
  try {
    if (!lumora::is_profiling_enabled()) return;
    lumora::Profiler& p = lumora::profiler();
    std::lock_guard<std::mutex> lock(dump_mutex());
    lumora::print_profile_summary(p);
    // A report that cannot be written is dropped without a message.
    (void)lumora::write_profile_json(p);
  } catch (...) {
  }
}

}  // extern "C"
