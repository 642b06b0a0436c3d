/* Windows: the DLL loaded with LoadLibrary, used from a second thread, and
 * unloaded with FreeLibrary while that thread still runs; the thread exits
 * afterwards. Its per-thread state must be gone with the DLL, not left for a
 * thread-exit callback into unloaded code. */
#include <windows.h>
#include <stdint.h>
#include <stdio.h>

#include "lumora_index.h"

typedef IndexHandle* (*new_fn)(size_t, size_t, size_t);
typedef int (*insert_fn)(IndexHandle*, uint64_t, uint64_t, const float*, size_t);
typedef int (*search_fn)(const IndexHandle*, const float*, size_t, size_t, FfiSearchResult*,
                         size_t*);
typedef void (*free_fn)(IndexHandle*);

static search_fn search;
static IndexHandle* index_handle;
static HANDLE searched, unloaded;
static size_t found;

static DWORD WINAPI worker(LPVOID arg) {
  float q[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  FfiSearchResult r[4];
  (void)arg;
  if (search(index_handle, q, 8, 4, r, &found) != 0) found = 0;
  SetEvent(searched);
  WaitForSingleObject(unloaded, INFINITE);
  return 0; /* the thread ends after the DLL is gone */
}

int main(void) {
  HMODULE dll = LoadLibraryA("lumora_index.dll");
  new_fn make;
  insert_fn insert;
  free_fn release;
  HANDLE thread;
  int i, j;
  if (dll == NULL) {
    printf("cannot load lumora_index.dll\n");
    return 1;
  }
  make = (new_fn)(void (*)(void))GetProcAddress(dll, "hnsw_new");
  insert = (insert_fn)(void (*)(void))GetProcAddress(dll, "hnsw_insert");
  search = (search_fn)(void (*)(void))GetProcAddress(dll, "hnsw_search");
  release = (free_fn)(void (*)(void))GetProcAddress(dll, "hnsw_free");
  if (!make || !insert || !search || !release) {
    printf("missing export\n");
    return 1;
  }
  index_handle = make(8, 0, 0);
  for (i = 0; i < 100; ++i) {
    float v[8];
    for (j = 0; j < 8; ++j) v[j] = (float)((i * 7 + j * 3) % 11) / 11.0f;
    if (insert(index_handle, (uint64_t)i, 0, v, 8) != 0) {
      printf("insert failed\n");
      return 1;
    }
  }
  searched = CreateEventA(NULL, TRUE, FALSE, NULL);
  unloaded = CreateEventA(NULL, TRUE, FALSE, NULL);
  thread = CreateThread(NULL, 0, worker, NULL, 0, NULL);
  WaitForSingleObject(searched, INFINITE);
  release(index_handle);
  if (!FreeLibrary(dll)) {
    printf("FreeLibrary failed\n");
    return 1;
  }
  SetEvent(unloaded);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  if (found != 4) {
    printf("search found %u results, not 4\n", (unsigned)found);
    return 1;
  }
  printf("unloaded while a calling thread lived: ok\n");
  return 0;
}
