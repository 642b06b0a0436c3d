// The per-thread last-error slot of the Arrow IPC exports.
#include <memory>
#include <string>

#include "lumora_index.h"
#include "platform/thread_state.h"

namespace lumora {
namespace {

// One optional owned NUL-terminated text per thread, freed at thread exit.
struct LastErrorSlot {
  std::unique_ptr<std::string> text;
};

LUMORA_THREAD_STATE(LastErrorSlot, last_error_slot)

}  // namespace
}  // namespace lumora

extern "C" LUMORA_API const char* hnsw_arrow_ipc_last_error(void) {
  // Nothing stores a text here yet: the ingestion reports its errors on
  // standard error, so the slot stays empty and the result is NULL.
  auto& slot = lumora::last_error_slot();
  return slot.text ? slot.text->c_str() : nullptr;
}
