// The profiling reports: the summary table on standard error and the JSON
// report file, both written from copies of the profiler's maps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "profiling/profiler.h"

namespace lumora {

using NamedStats = std::pair<std::string, OpStats>;

// Fixed-point text of a finite double with exactly `decimals` decimals
// (0 to 17), rounded to nearest on the exact binary value, ties to the even
// digit; at least one digit before the point, no exponent.
std::string format_fixed(double v, int decimals);

// `text` right-aligned in a field of `width` characters (never cut).
std::string pad_left(std::string_view text, std::size_t width);

// Number of Unicode scalar values of UTF-8 text (bytes that are not
// continuation bytes).
std::size_t scalar_count(std::string_view utf8) noexcept;

// The name as shown in the summary: whole when at most 30 bytes, else its
// longest prefix of at most 27 bytes ending on a character boundary, then "...".
std::string shorten_name(std::string_view name);

// Milliseconds between two instants: whole seconds plus the fraction's
// nanoseconds over 1e9, times 1000.
double elapsed_ms_between(ProfileClock::time_point from, ProfileClock::time_point to) noexcept;

// The operations in map order, then stably sorted by total time, largest first.
std::vector<NamedStats> sorted_by_total(std::vector<NamedStats> ops);
std::vector<NamedStats> to_list(const OpMap& ops);

// The summary table as written to standard error, from the elapsed time and
// the operations in the order the map yields them.
std::string render_profile_summary(const std::vector<NamedStats>& ops, double elapsed_ms);

// Text of a JSON string literal of `s` (RFC 8259 escaping).
std::string json_string(std::string_view s);

// Hands the JSON report to `sink` piece by piece; stops at the first piece
// the sink refuses and returns false then. `threads` is null when the
// per-thread section is left out.
bool emit_profile_json(const std::vector<NamedStats>& ops, double elapsed_ms,
                       const ThreadMap* threads,
                       const std::function<bool(std::string_view)>& sink);

// The whole JSON report as one string.
std::string render_profile_json(const std::vector<NamedStats>& ops, double elapsed_ms,
                                const ThreadMap* threads);

// Writes the summary table of the profiler to standard error.
void print_profile_summary(Profiler& p);

// Writes the JSON report to profile_report_path(), unbuffered; on success
// prints "[LUMORA] Profile written to: <path>" on standard error.
Status write_profile_json(Profiler& p);

}  // namespace lumora
