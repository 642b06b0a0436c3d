// Nested timing spans recorded into the profiler.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lumora {

using MonoClock = std::chrono::steady_clock;

struct ProfileSpan {
  std::string name;
  MonoClock::time_point start;
};

ProfileSpan begin_span(std::string name);
void end_span(ProfileSpan span, std::uint64_t item_count);

}  // namespace lumora
