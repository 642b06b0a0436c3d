// The process-wide profiler: its switches, the collector and its statistics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumora {

// Runs the one-time environment read (LUMORA_PROFILING,
// LUMORA_PROFILING_PER_THREAD) on first use, then reads the switch.
bool is_profiling_enabled() noexcept;

// Runs the one-time environment read on first use, then writes the switch
// (the enable/disable exports): what the host sets always holds.
void set_profiling_enabled(bool on) noexcept;

// Whether per-thread statistics are kept (set by the one-time read only).
bool is_per_thread_profiling() noexcept;

// The body of the one-time read: sets both switches from the environment and,
// when profiling comes out on, prints the enabled notice. Runs once, from
// is_profiling_enabled or set_profiling_enabled; exposed for that one
// initialiser only.
void init_profiling_flags() noexcept;

// The report path: LUMORA_PROFILE_FILE when present and valid UTF-8 (even
// when empty), else "/tmp/lumora_profile.json". Read anew at every call.
std::string profile_report_path();

struct OpStats {
  std::uint64_t count = 0;
  std::uint64_t total_ns = 0;
  std::uint64_t self_ns = 0;
  std::uint64_t min_ns = 0;  // 0 = no minimum yet
  std::uint64_t max_ns = 0;
  std::uint64_t item_count = 0;
};

// Adds one sample to an aggregate (sums wrap; the minimum and maximum follow
// the total time).
void apply_sample(OpStats& s, std::uint64_t total_ns, std::uint64_t self_ns,
                  std::uint64_t item_count) noexcept;

// Hashing that lets the maps be searched with a string_view, so that recording
// a sample under an existing name allocates nothing.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using OpMap = std::unordered_map<std::string, OpStats, NameHash, std::equal_to<>>;
using ThreadMap = std::unordered_map<std::string, OpMap, NameHash, std::equal_to<>>;

using ProfileClock = std::chrono::steady_clock;

// The collector: statistics of every operation, and per thread while
// per-thread statistics are on. The two maps each have their own mutex and
// are never locked together.
class Profiler {
 public:
  Profiler() : start_(ProfileClock::now()) {}
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  ProfileClock::time_point start() const noexcept { return start_; }

 private:
  friend void record_operation(Profiler&, std::string_view, std::uint64_t, std::uint64_t,
                               std::uint64_t);
  friend void record_operation_for(Profiler&, std::string_view, std::uint64_t,
                                   std::uint64_t, std::uint64_t, bool);
  friend OpMap snapshot_operations(Profiler&);
  friend ThreadMap snapshot_threads(Profiler&);

  std::mutex ops_mu_;
  OpMap ops_;
  std::mutex threads_mu_;
  ThreadMap threads_;
  const ProfileClock::time_point start_;
};

// A new collector with empty maps, started now.
std::unique_ptr<Profiler> profiler_new();

// PROFILER: built on first use, never destroyed.
Profiler& profiler();

// Whether PROFILER has been built yet (internal read, tests).
bool profiler_exists() noexcept;

// Adds one sample; per-thread statistics are kept when PROFILING_PER_THREAD is on.
void record_operation(Profiler& p, std::string_view name, std::uint64_t total_ns,
                      std::uint64_t self_ns, std::uint64_t item_count);

// As record_operation, with the per-thread choice given by the caller instead
// of read from the switch.
void record_operation_for(Profiler& p, std::string_view name, std::uint64_t total_ns,
                          std::uint64_t self_ns, std::uint64_t item_count,
                          bool per_thread);

OpMap snapshot_operations(Profiler& p);
ThreadMap snapshot_threads(Profiler& p);

// The calling thread's key, "ThreadId(N)": N is positive, given to the thread
// at its first use and never to another thread.
const std::string& current_thread_key();

}  // namespace lumora
