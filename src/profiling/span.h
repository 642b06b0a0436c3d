// Nested timing spans recorded into the profiler.
//
// Each thread keeps a stack of the spans it has open (while profiling is on),
// so that a span ending inside another charges its time to the enclosing one
// and the enclosing span's self time excludes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumora {

using MonoClock = std::chrono::steady_clock;

struct ProfileSpan {
  std::string name;
  MonoClock::time_point start;
};

// An open span on its thread's stack.
struct SpanFrame {
  std::string name;
  MonoClock::time_point start;
  std::uint64_t child_ns = 0;  // time of the spans ended directly inside; saturating
};

// Opens a span; pushes a frame when profiling is on. Always returns a start.
ProfileSpan begin_span(std::string name) noexcept;

// Closes a span on the thread that began it and records it when profiling is on.
void end_span(ProfileSpan span, std::uint64_t item_count) noexcept;

// Whole nanoseconds between two instants (0 if `to` is before `from`).
std::uint64_t elapsed_ns(MonoClock::time_point from, MonoClock::time_point to) noexcept;

// Adds with saturation at the largest 64-bit value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept;

// Internal reads of the calling thread's span stack (tests).
std::size_t span_stack_depth() noexcept;
const SpanFrame* span_stack_top() noexcept;
// Sets the top frame's child time (tests of the saturating charge).
void set_span_stack_top_child_ns(std::uint64_t child_ns) noexcept;

}  // namespace lumora
