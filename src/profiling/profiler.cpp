#include "profiling/profiler.h"

#include <new>
#include <system_error>
#include <utility>

#include "platform/fatal.h"
#include "platform/platform.h"

namespace lumora {

namespace {

// PROFILING_ENABLED and PROFILING_PER_THREAD. Accessed without ordering
// constraints: each reader acts on the value it sees.
std::atomic<bool> PROFILING_ENABLED{false};
std::atomic<bool> PROFILING_PER_THREAD{false};

// PROFILING_INIT.
std::once_flag PROFILING_INIT;

constexpr const char* kDefaultReportPath = "/tmp/lumora_profile.json";

std::atomic<bool> profiler_built{false};

// Thread numbers start at 1 and are never handed out twice.
std::atomic<std::uint64_t> next_thread_number{1};

}  // namespace

std::string profile_report_path() {
  auto v = platform::get_env("LUMORA_PROFILE_FILE");
  if (v && platform::is_valid_utf8(*v)) return std::move(*v);
  return kDefaultReportPath;
}

void init_profiling_flags() noexcept {
  try {
    const bool on = platform::env_switch_on("LUMORA_PROFILING");
    PROFILING_ENABLED.store(on, std::memory_order_relaxed);
    PROFILING_PER_THREAD.store(platform::env_switch_on("LUMORA_PROFILING_PER_THREAD"),
                               std::memory_order_relaxed);
    if (on) {
      platform::write_stderr("[LUMORA] Profiling enabled. Output: " + profile_report_path() +
                             "\n");
    }
  } catch (const std::bad_alloc&) {
    fatal("out of memory while reading the profiling switches");
  }
}

namespace {

void run_profiling_init() noexcept {
  try {
    std::call_once(PROFILING_INIT, init_profiling_flags);
  } catch (const std::system_error&) {
    fatal("the profiling switches could not be initialised");
  }
}

}  // namespace

bool is_profiling_enabled() noexcept {
  run_profiling_init();
  return PROFILING_ENABLED.load(std::memory_order_relaxed);
}

void set_profiling_enabled(bool on) noexcept {
  // The environment is read first, so that the one-time read can never
  // overwrite what the host set.
  run_profiling_init();
  PROFILING_ENABLED.store(on, std::memory_order_relaxed);
}

bool is_per_thread_profiling() noexcept {
  return PROFILING_PER_THREAD.load(std::memory_order_relaxed);
}

void apply_sample(OpStats& s, std::uint64_t total_ns, std::uint64_t self_ns,
                  std::uint64_t item_count) noexcept {
  // Unsigned arithmetic: the sums wrap around on overflow.
  s.count += 1;
  s.total_ns += total_ns;
  s.self_ns += self_ns;
  s.item_count += item_count;
  if (s.min_ns == 0 || total_ns < s.min_ns) s.min_ns = total_ns;
  if (total_ns > s.max_ns) s.max_ns = total_ns;
}

std::unique_ptr<Profiler> profiler_new() { return std::make_unique<Profiler>(); }

Profiler& profiler() {
  // Built by the first caller (others wait for it) and never destroyed, so
  // threads that record during process exit still find it.
  static Profiler* const instance = [] {
    try {
      Profiler* made = profiler_new().release();
      profiler_built.store(true, std::memory_order_relaxed);
      return made;
    } catch (const std::bad_alloc&) {
      fatal("out of memory while creating the profiler");
    }
  }();
  return *instance;
}

bool profiler_exists() noexcept { return profiler_built.load(std::memory_order_relaxed); }

const std::string& current_thread_key() {
  thread_local const std::string key =
      "ThreadId(" +
      std::to_string(next_thread_number.fetch_add(1, std::memory_order_relaxed)) + ")";
  return key;
}

namespace {

void apply_named(OpMap& map, std::string_view name, std::uint64_t total_ns,
                 std::uint64_t self_ns, std::uint64_t item_count) {
  auto it = map.find(name);
  if (it == map.end()) it = map.emplace(std::string(name), OpStats{}).first;
  apply_sample(it->second, total_ns, self_ns, item_count);
}

}  // namespace

void record_operation_for(Profiler& p, std::string_view name, std::uint64_t total_ns,
                          std::uint64_t self_ns, std::uint64_t item_count,
                          bool per_thread) {
  try {
    {
      std::lock_guard<std::mutex> lock(p.ops_mu_);
      apply_named(p.ops_, name, total_ns, self_ns, item_count);
    }
    if (per_thread) {
      // The key is formed before the second mutex is taken.
      const std::string& key = current_thread_key();
      std::lock_guard<std::mutex> lock(p.threads_mu_);
      auto it = p.threads_.find(key);
      if (it == p.threads_.end()) it = p.threads_.emplace(key, OpMap{}).first;
      apply_named(it->second, name, total_ns, self_ns, item_count);
    }
  } catch (const std::bad_alloc&) {
    fatal("out of memory while recording a profiling sample");
  } catch (...) {
    // A sample that cannot be recorded (a mutex that cannot be locked) is
    // dropped; profiling never reports errors.
  }
}

void record_operation(Profiler& p, std::string_view name, std::uint64_t total_ns,
                      std::uint64_t self_ns, std::uint64_t item_count) {
  record_operation_for(p, name, total_ns, self_ns, item_count, is_per_thread_profiling());
}

OpMap snapshot_operations(Profiler& p) {
  std::lock_guard<std::mutex> lock(p.ops_mu_);
  return p.ops_;
}

ThreadMap snapshot_threads(Profiler& p) {
  std::lock_guard<std::mutex> lock(p.threads_mu_);
  return p.threads_;
}

}  // namespace lumora
