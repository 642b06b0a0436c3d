// The two Arrow IPC exports and the per-thread last-error slot.
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "arrow_ipc/ingest.h"
#include "ffi/internal.h"
#include "lumora_index.h"

namespace lumora::arrow_ipc {
namespace {

// One optional owned NUL-terminated text per thread, freed at thread exit.
struct LastErrorSlot {
  std::unique_ptr<std::string> text;
};

LastErrorSlot& last_error_slot() {
  thread_local LastErrorSlot slot;
  return slot;
}

int insert_stream(IndexHandle* handle, const std::uint8_t* data, std::size_t len) {
  LastErrorSlot& slot = last_error_slot();
  // Every call leaves its own outcome in the slot: the error text of a
  // failure that has one, no text otherwise.
  slot.text.reset();
  if (handle == nullptr || data == nullptr || len == 0) return -1;
  IngestResult result = insert_arrow_ipc_stream(*handle->index, std::span(data, len));
  if (result.ok()) return ffi::count_to_int(result.value());
  std::string text = display_arrow_ipc_error(result.error());
  const std::string line = "[Lumora Arrow IPC Error] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  slot.text = std::make_unique<std::string>(std::move(text));
  return -1;
}

}  // namespace
}  // namespace lumora::arrow_ipc

extern "C" {

LUMORA_API int hnsw_insert_arrow_ipc(IndexHandle* handle, const uint8_t* data, size_t len) {
  return lumora::ffi::guarded("hnsw_insert_arrow_ipc",
                              [&] { return lumora::arrow_ipc::insert_stream(handle, data, len); });
}

LUMORA_API const char* hnsw_arrow_ipc_last_error(void) {
  auto& slot = lumora::arrow_ipc::last_error_slot();
  return slot.text ? slot.text->c_str() : nullptr;
}

}  // extern "C"
