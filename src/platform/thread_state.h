// Per-thread state, destroyed when its thread exits.
//
//   LUMORA_THREAD_STATE(Type, name)
//
// declares, at namespace scope, `Type& name()`: the calling thread's own
// Type, value-initialised on the thread's first call and destroyed when the
// thread exits (the instances of one thread in the reverse order of their
// creation). On Linux this is a C++ thread_local variable. On Windows the
// compiler's thread_local (emulated TLS in MinGW-w64) can free a variable's
// storage before its destructor runs at thread exit, so there the instances
// live on the heap, found through one fiber-local slot whose callback
// destroys them when the thread ends (windows.cpp).
#pragma once

#if defined(_WIN32)

#include <cstddef>
#include <new>

#include "platform/fatal.h"

namespace lumora::platform {

using ThreadStateDelete = void (*)(void*) noexcept;

// A new number for one kind of per-thread state.
std::size_t new_thread_state_id() noexcept;
// The calling thread's instance of state id, or null before its first.
void* find_thread_state(std::size_t id) noexcept;
// Records the calling thread's instance of state id, deleted by del at exit.
void add_thread_state(std::size_t id, void* instance, ThreadStateDelete del) noexcept;
// Destroys the instances of every thread now, when the DLL is unloaded
// (FreeLibrary) while threads that called it still run: their exit must not
// call back into code that is gone.
void release_all_thread_states() noexcept;

template <class T, class Tag>
T& thread_state() noexcept {
  static const std::size_t id = new_thread_state_id();
  if (void* p = find_thread_state(id)) return *static_cast<T*>(p);
  T* instance = new (std::nothrow) T();
  if (instance == nullptr) fatal("out of memory");
  add_thread_state(id, instance, [](void* p) noexcept { delete static_cast<T*>(p); });
  return *instance;
}

}  // namespace lumora::platform

#define LUMORA_THREAD_STATE(Type, name)                                     \
  struct name##_thread_state_tag {};                                        \
  inline Type& name() noexcept {                                            \
    return ::lumora::platform::thread_state<Type, name##_thread_state_tag>(); \
  }

#else

#define LUMORA_THREAD_STATE(Type, name) \
  thread_local Type name##_instance;    \
  inline Type& name() noexcept { return name##_instance; }

#endif
