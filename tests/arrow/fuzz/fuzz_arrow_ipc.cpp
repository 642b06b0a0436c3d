// Fuzz target: any byte string as an Arrow IPC stream into an index of
// dimension 4. The ingestion must return rows or an error, never read
// outside the input (libFuzzer hands over a buffer of exactly its size)
// and never trip a sanitizer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "arrow_ipc/ingest.h"
#include "hnsw/api.h"
#include "hnsw/index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumora::HnswConfig config;
  std::unique_ptr<lumora::HnswIndex> index = lumora::hnsw_index_new(4, config);
  const lumora::arrow_ipc::IngestResult r =
      lumora::arrow_ipc::insert_arrow_ipc_stream(*index, std::span(data, size));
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
