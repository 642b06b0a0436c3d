// The shared library is made of the component libraries; this unit only gives
// it a source of its own. Loading the library runs nothing of the system's.

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/thread_state.h"

// Nothing runs when the DLL is loaded. When a host unloads it (FreeLibrary;
// reserved is null then, unlike at process exit) the per-thread state of
// threads that are still running is destroyed first.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    lumora::platform::release_all_thread_states();
  }
  return TRUE;
}
#endif
