// The Windows side of the platform layer: environment, standard streams,
// random source and file creation (platform.h), address-based waits
// (address_wait.h) and the Windows back end of the worker pool
// (worker_pool.h), per-thread state (thread_state.h), the reader-writer lock
// (rw_lock.h).
#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: these need its types.
#include <bcrypt.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/address_wait.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "platform/rw_lock.h"
#include "platform/thread_state.h"
#include "platform/worker_pool.h"

namespace lumora::platform {

namespace {

// UTF-16 to UTF-8; an unpaired surrogate becomes its own three-byte form,
// which is_valid_utf8 rejects, so a value that is not valid Unicode stays
// recognisable as such.
std::string utf16_to_utf8(const wchar_t* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(s[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      const std::uint32_t d = static_cast<std::uint16_t>(s[i + 1]);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// UTF-8 to UTF-16, the inverse of utf16_to_utf8 (three-byte surrogates
// included); a byte that starts no well-formed sequence becomes U+FFFD.
std::wstring utf8_to_utf16(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      out += static_cast<wchar_t>(0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    i += len;
  }
  return out;
}

void write_stream(std::FILE* f, std::string_view text) noexcept {
  // Buffered output of the same runtime goes first; the bytes themselves go
  // to the stream's handle untranslated (no CR added before line breaks).
  std::fflush(f);
  const intptr_t os = _get_osfhandle(_fileno(f));
  if (os == -1 || os == -2) return;
  const HANDLE h = reinterpret_cast<HANDLE>(os);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, p, part, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

}  // namespace

std::optional<std::string> get_env(const char* name) {
  // The process environment block, not the C runtime's copy of it: a host
  // that sets a variable through the Windows API is seen at once.
  const std::wstring wname = utf8_to_utf16(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) return utf16_to_utf8(value.data(), n);
    value.assign(n, L'\0');  // n counts the terminating NUL here
  }
}

void write_stderr(std::string_view text) noexcept { write_stream(stderr, text); }
void write_stdout(std::string_view text) noexcept { write_stream(stdout, text); }

std::uint64_t os_random_u64() noexcept {
  std::uint64_t v = 0;
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    fatal("the operating system's random source is unavailable");
  }
  return v;
}

// Transparent huge pages are a Linux facility; large pages on Windows need a
// privilege that hosts rarely hold, so nothing is asked for.
void advise_huge_pages(void*, std::size_t) noexcept {}

std::FILE* create_file(const std::string& path) noexcept {
  try {
    return _wfopen(utf8_to_utf16(path).c_str(), L"wb");
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
}

// ---- Address-based waits ---------------------------------------------------

void wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t old,
                     std::memory_order order) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  // WaitOnAddress may return without a change (spurious wake-ups).
  while (word.load(order) == old) {
    WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&word), &old, sizeof old, INFINITE);
  }
}

void wake_all_on_address(std::atomic<std::uint32_t>& word) noexcept { WakeByAddressAll(&word); }

// ---- Reader-writer lock ----------------------------------------------------

namespace {
static_assert(sizeof(SRWLOCK) == sizeof(void*));
PSRWLOCK srw(void** p) noexcept { return reinterpret_cast<PSRWLOCK>(p); }
}  // namespace

void RwLock::lock() noexcept { AcquireSRWLockExclusive(srw(&srw_)); }
bool RwLock::try_lock() noexcept { return TryAcquireSRWLockExclusive(srw(&srw_)) != 0; }
void RwLock::unlock() noexcept { ReleaseSRWLockExclusive(srw(&srw_)); }
void RwLock::lock_shared() noexcept { AcquireSRWLockShared(srw(&srw_)); }
bool RwLock::try_lock_shared() noexcept { return TryAcquireSRWLockShared(srw(&srw_)) != 0; }
void RwLock::unlock_shared() noexcept { ReleaseSRWLockShared(srw(&srw_)); }

// ---- Per-thread state ------------------------------------------------------

namespace {

// One thread's instances, in the order they were made.
struct ThreadStates {
  struct Entry {
    std::size_t id;
    void* instance;
    ThreadStateDelete del;
  };
  std::vector<Entry> entries;
};

// Runs when a thread with instances exits: the newest is destroyed first.
void NTAPI destroy_thread_states(void* value) {
  auto* states = static_cast<ThreadStates*>(value);
  if (states == nullptr) return;
  while (!states->entries.empty()) {
    const ThreadStates::Entry e = states->entries.back();
    states->entries.pop_back();
    e.del(e.instance);
  }
  delete states;
}

std::atomic<DWORD> g_states_slot{FLS_OUT_OF_INDEXES};

DWORD thread_states_slot() noexcept {
  static const DWORD slot = [] {
    const DWORD s = FlsAlloc(destroy_thread_states);
    if (s == FLS_OUT_OF_INDEXES) fatal("no fiber-local slot for per-thread state");
    g_states_slot.store(s, std::memory_order_release);
    return s;
  }();
  return slot;
}

}  // namespace

std::size_t new_thread_state_id() noexcept {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void* find_thread_state(std::size_t id) noexcept {
  const auto* states = static_cast<const ThreadStates*>(FlsGetValue(thread_states_slot()));
  if (states == nullptr) return nullptr;
  for (const ThreadStates::Entry& e : states->entries) {
    if (e.id == id) return e.instance;
  }
  return nullptr;
}

void add_thread_state(std::size_t id, void* instance, ThreadStateDelete del) noexcept {
  const DWORD slot = thread_states_slot();
  auto* states = static_cast<ThreadStates*>(FlsGetValue(slot));
  try {
    if (states == nullptr) {
      states = new ThreadStates();
      if (!FlsSetValue(slot, states)) fatal("cannot set a fiber-local slot");
    }
    states->entries.push_back({id, instance, del});
  } catch (...) {
    fatal("out of memory");
  }
}

void release_all_thread_states() noexcept {
  // Freeing the slot runs the callback for every thread that holds
  // instances.
  const DWORD slot = g_states_slot.exchange(FLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
  if (slot != FLS_OUT_OF_INDEXES) FlsFree(slot);
}

// ---- Worker pool -------------------------------------------------------------

#if defined(LUMORA_POOL_WINDOWS)

namespace {

// A private pool of the Windows thread pool, so that the build's workers
// neither take nor are held up by the host's own use of the default pool.
// Its threads, one fewer than the logical processors (the caller of a run is
// the other), are started when the pool is made, on the first parallel run.
class WindowsPool {
 public:
  WindowsPool() {
    const DWORD processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    workers_ = processors > 1 ? processors - 1 : 1;
    InitializeThreadpoolEnvironment(&env_);
    pool_ = CreateThreadpool(nullptr);
    if (pool_ == nullptr) fatal("cannot create the worker pool");
    SetThreadpoolThreadMaximum(pool_, workers_);
    // All workers from the start: a pool that grows by itself adds threads
    // only as callbacks keep waiting, and a build's chunks are short.
    if (!SetThreadpoolThreadMinimum(pool_, workers_)) fatal("cannot start the worker pool");
    SetThreadpoolCallbackPool(&env_, pool_);
  }
  WindowsPool(const WindowsPool&) = delete;
  WindowsPool& operator=(const WindowsPool&) = delete;

  PTP_CALLBACK_ENVIRON environment() noexcept { return &env_; }
  std::size_t workers() const noexcept { return workers_; }

 private:
  TP_CALLBACK_ENVIRON env_;
  PTP_POOL pool_ = nullptr;
  DWORD workers_ = 1;
};

WindowsPool& windows_pool() {
  // Never destroyed: workers may still be leaving when the process exits.
  static WindowsPool* const pool = new WindowsPool();
  return *pool;
}

// One parallel run: subranges are claimed from a shared counter by the
// caller and by every worker that joins, until none is left.
struct PoolRun {
  std::atomic<std::size_t> next;
  std::size_t end;
  std::size_t chunk;
  PoolPartFn fn;
  const void* part;
  std::atomic<bool> failed{false};
  std::exception_ptr error;
};

void take_subranges(PoolRun& run) noexcept {
  for (;;) {
    if (run.failed.load(std::memory_order_relaxed)) return;
    if (run.next.load(std::memory_order_relaxed) >= run.end) return;
    const std::size_t first = run.next.fetch_add(run.chunk, std::memory_order_relaxed);
    if (first >= run.end) return;
    const std::size_t last = run.end - first < run.chunk ? run.end : first + run.chunk;
    try {
      run.fn(run.part, first, last);
    } catch (...) {
      // The first failure is kept; the others stop taking work.
      if (!run.failed.exchange(true, std::memory_order_relaxed)) {
        run.error = std::current_exception();
      }
      return;
    }
  }
}

void CALLBACK pool_callback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK) {
  take_subranges(*static_cast<PoolRun*>(context));
}

}  // namespace

std::exception_ptr run_on_windows_pool(std::size_t begin, std::size_t end, std::size_t grain,
                                       PoolPartFn fn, const void* part) noexcept {
  if (begin >= end) return nullptr;
  const std::size_t n = end - begin;
  if (grain == 0) grain = 1;

  WindowsPool& pool = windows_pool();
  const std::size_t threads = pool.workers() + 1;
  // grain 1: every index its own task. Otherwise about four subranges per
  // thread, none smaller than the grain, so that a thread that finishes
  // early still finds work.
  std::size_t chunk = 1;
  if (grain > 1) chunk = std::max(grain, (n + 4 * threads - 1) / (4 * threads));
  const std::size_t chunks = (n + chunk - 1) / chunk;

  PoolRun run{{begin}, end, chunk, fn, part, {false}, nullptr};
  const std::size_t helpers = std::min(pool.workers(), chunks - 1);
  PTP_WORK work = nullptr;
  if (helpers > 0) work = CreateThreadpoolWork(pool_callback, &run, pool.environment());
  if (work != nullptr) {
    for (std::size_t i = 0; i < helpers; ++i) SubmitThreadpoolWork(work);
  }
  take_subranges(run);
  if (work != nullptr) {
    // Every subrange is taken by now: callbacks that have not started are
    // dropped, the running ones are waited for.
    WaitForThreadpoolWorkCallbacks(work, TRUE);
    CloseThreadpoolWork(work);
  }
  return run.error;
}

#endif  // LUMORA_POOL_WINDOWS

}  // namespace lumora::platform

#endif  // _WIN32
