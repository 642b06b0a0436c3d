// The process-wide profiler: its switches, the collector and its statistics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumora {

// Runs the one-time environment read (LUMORA_PROFILING,
// LUMORA_PROFILING_PER_THREAD) on first use, then reads the switch.
bool is_profiling_enabled() noexcept;

// Writes the switch without running the one-time read (the enable/disable exports).
void set_profiling_enabled(bool on) noexcept;

// Whether per-thread statistics are kept (set by the one-time read only).
bool is_per_thread_profiling() noexcept;

struct OpStats {
  std::uint64_t count = 0;
  std::uint64_t total_ns = 0;
  std::uint64_t self_ns = 0;
  std::uint64_t min_ns = 0;  // 0 = no minimum yet
  std::uint64_t max_ns = 0;
  std::uint64_t item_count = 0;
};

using OpMap = std::unordered_map<std::string, OpStats>;
using ThreadMap = std::unordered_map<std::string, OpMap>;

class Profiler;

// PROFILER: built on first use, never destroyed.
Profiler& profiler();

void record_operation(Profiler& p, std::string_view name, std::uint64_t total_ns,
                      std::uint64_t self_ns, std::uint64_t item_count);

OpMap snapshot_operations(Profiler& p);
ThreadMap snapshot_threads(Profiler& p);

}  // namespace lumora
