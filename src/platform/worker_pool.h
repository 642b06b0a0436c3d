// The process-wide worker pool of the parallel batch build: one interface,
// run_on_pool, with its back end chosen at build time.
//
//  - oneTBB (LUMORA_POOL_TBB): oneTBB's work-stealing scheduler; its workers
//    are started on the first parallel algorithm of the process and shared
//    by every host thread that runs one.
//  - Windows (LUMORA_POOL_WINDOWS): a private pool of the Windows thread
//    pool, created on first use with one thread per logical processor; the
//    calling thread takes part in the work (windows.cpp).
//
// run_on_pool(begin, end, grain, part) runs part(first, last) over subranges
// of [begin, end) and returns when all have run; grain 1 makes every index
// its own task, a larger grain lets the pool hand out subranges of at least
// grain indices. What the caller did before the call happens before every
// task, and every task happens before the call returns. An exception thrown
// by a task is thrown again on the calling thread once the others are done.
#pragma once

#include <cstddef>

#if defined(LUMORA_POOL_TBB)
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#if defined(LUMORA_TSAN)
#include <sanitizer/tsan_interface.h>

#include <cstdint>
#endif
#elif defined(LUMORA_POOL_WINDOWS)
#include <exception>
#else
#error "no worker pool back end selected (LUMORA_POOL_TBB or LUMORA_POOL_WINDOWS)"
#endif

namespace lumora::platform {

#if defined(LUMORA_POOL_TBB)

#if defined(LUMORA_TSAN)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateNewMemory(const char* file, int line, const volatile void* mem,
                                  std::size_t size);

// Defined in worker_pool.cpp beside ThreadSanitizer's suppressions for
// oneTBB: calling it links them into every program that runs the pool.
void use_pool_sanitizer_suppressions() noexcept;

// The stack below the caller's frame held the algorithm's own task objects,
// which workers wrote after their last task ended (the wait context among
// them, in run_on_pool's own frame); that memory is dead once the algorithm
// returns, and the caller's next frames reuse it. Starting its access history
// afresh, up to the top of run_on_pool's frame, keeps those writes from being
// paired with the reuse.
inline void forget_dead_stack(const void* frame) noexcept {
  use_pool_sanitizer_suppressions();
#if defined(__x86_64__)
  std::uintptr_t sp;
  asm volatile("mov %%rsp, %0" : "=r"(sp));
  constexpr std::uintptr_t kDepth = 128 * 1024;
  const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(frame);
  AnnotateNewMemory(__FILE__, __LINE__, reinterpret_cast<const void*>(sp - kDepth),
                    top - (sp - kDepth));
#endif
}
#endif

// oneTBB orders the work inside a library that ThreadSanitizer cannot see
// into, so sanitizer builds state that ordering with explicit release and
// acquire marks, and read the range and the body's one captured pointer
// (both held in task objects that the scheduler copies between threads) with
// reads ignored. Other builds compile all of it away.
template <class Part>
void run_on_pool(std::size_t begin, std::size_t end, std::size_t grain, const Part& part) {
  struct Handover {
    const Part* part;
    char start = 0;
    char done = 0;
  } h{&part};
#if defined(LUMORA_TSAN)
  __tsan_release(&h.start);
#endif
  const auto body = [hp = &h](const tbb::blocked_range<std::size_t>& r) {
#if defined(LUMORA_TSAN)
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
    const std::size_t first = r.begin();
    const std::size_t last = r.end();
    Handover* const task = hp;
#if defined(LUMORA_TSAN)
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    __tsan_acquire(&task->start);
#endif
    (*task->part)(first, last);
#if defined(LUMORA_TSAN)
    __tsan_release(&task->done);
#endif
  };
  if (grain == 1) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, 1), body,
                      tbb::simple_partitioner());
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, grain), body,
                      tbb::auto_partitioner());
  }
#if defined(LUMORA_TSAN)
  __tsan_acquire(&h.done);
  forget_dead_stack(__builtin_frame_address(0));
#endif
}

#elif defined(LUMORA_POOL_WINDOWS)

// One subrange of a parallel run: part(first, last) through a plain function
// pointer, so that the pool itself is compiled once.
using PoolPartFn = void (*)(const void* part, std::size_t first, std::size_t last);

// Runs fn(part, first, last) over [begin, end) as run_on_pool does; returns
// the first exception a subrange threw, or nothing.
std::exception_ptr run_on_windows_pool(std::size_t begin, std::size_t end, std::size_t grain,
                                       PoolPartFn fn, const void* part) noexcept;

template <class Part>
void run_on_pool(std::size_t begin, std::size_t end, std::size_t grain, const Part& part) {
  const PoolPartFn fn = [](const void* p, std::size_t first, std::size_t last) {
    (*static_cast<const Part*>(p))(first, last);
  };
  if (std::exception_ptr e = run_on_windows_pool(begin, end, grain, fn, &part)) {
    std::rethrow_exception(e);
  }
}

#endif

}  // namespace lumora::platform
