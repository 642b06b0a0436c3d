// Fuzz target: any byte string as an Arrow IPC stream into an index of
// dimension 4. The ingestion must return rows or an error, never read
// outside the input and never trip a sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "arrow_ipc/ingest.h"
#include "hnsw/api.h"
#include "hnsw/index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The stream is read at an address of size % 8 past an 8-byte boundary
  // (the host's buffer may be anywhere), still ending where the input ends.
  const std::size_t shift = size % 8;
  std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[size + shift]);
  if (size != 0) std::memcpy(storage.get() + shift, data, size);

  lumora::HnswConfig config;
  std::unique_ptr<lumora::HnswIndex> index = lumora::hnsw_index_new(4, config);
  const lumora::arrow_ipc::IngestResult r =
      lumora::arrow_ipc::insert_arrow_ipc_stream(*index, std::span(storage.get() + shift, size));
  if (r.ok()) {
    // A success inserts at least one row; identifiers given twice replace
    // their node-map entry, so the map holds at most that many.
    if (r.value() == 0 || lumora::node_count(*index) > r.value()) __builtin_trap();
  } else {
    const std::string text = lumora::arrow_ipc::display_arrow_ipc_error(r.error());
    if (text.empty()) __builtin_trap();
  }
  return 0;
}
