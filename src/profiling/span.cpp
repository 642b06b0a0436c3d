/*
 * Opening a span pushes a frame on the calling thread's stack; closing one pops that frame, adds
 * its total to the frame beneath, and passes total and self time to record_operation. An outer
 * span of 100 ns around an inner one of 30 ns thus records 100 total and 70 self. Spans must close
 * in reverse order of opening, because only the top frame is compared with the closing span.
 */
#include "profiling/span.h"

#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "platform/fatal.h"
#include "profiling/profiler.h"
#include "platform/thread_state.h"

namespace lumora {

namespace {

// SPAN_STACK: the calling thread's open spans, top at the end. Touched only by
// its own thread; released with its thread.
LUMORA_THREAD_STATE(std::vector<SpanFrame>, SPAN_STACK)

}  // namespace

std::uint64_t elapsed_ns(MonoClock::time_point from, MonoClock::time_point to) noexcept {
  if (to <= from) return 0;
  const auto d = to - from;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000000000ull +
         static_cast<std::uint64_t>(frac.count());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t s = a + b;
  // An unsigned sum that wraps is smaller than either operand: the maximum plus 1 gives 0, so the
  // maximum is returned.
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

ProfileSpan begin_span(std::string name) noexcept {
  if (is_profiling_enabled()) {
    try {
      // The name is copied here because the returned span still needs it.
      SpanFrame frame{name, MonoClock::now(), 0};
      SPAN_STACK().push_back(std::move(frame));
    } catch (const std::bad_alloc&) {
      fatal("out of memory while opening a profiling span");
    }
  }
  return ProfileSpan{std::move(name), MonoClock::now()};
}

void end_span(ProfileSpan span, std::uint64_t item_count) noexcept {
  // Measured from the span's own start, this stands when no matching frame exists, for instance
  // when profiling was switched on after the span began.
  std::uint64_t total = elapsed_ns(span.start, MonoClock::now());
  if (!is_profiling_enabled()) return;

  std::uint64_t child = 0;
  if (!SPAN_STACK().empty()) {
    SpanFrame frame = std::move(SPAN_STACK().back());
    SPAN_STACK().pop_back();
    if (frame.name == span.name) {
      total = elapsed_ns(frame.start, MonoClock::now());
      child = frame.child_ns;
      if (!SPAN_STACK().empty()) {
        SpanFrame& parent = SPAN_STACK().back();
        parent.child_ns = saturating_add(parent.child_ns, total);
      }
    }
    // A frame of another name is discarded: nothing else is charged.
  }
  // The child sum can exceed the total, for example once saturated; the unsigned difference would
  // then wrap to a huge value.
  const std::uint64_t self = total > child ? total - child : 0;
  record_operation(profiler(), span.name, total, self, item_count);
}

std::size_t span_stack_depth() noexcept { return SPAN_STACK().size(); }

const SpanFrame* span_stack_top() noexcept {
  return SPAN_STACK().empty() ? nullptr : &SPAN_STACK().back();
}

void set_span_stack_top_child_ns(std::uint64_t child_ns) noexcept {
  if (!SPAN_STACK().empty()) SPAN_STACK().back().child_ns = child_ns;
}

}  // namespace lumora
