// The three search exports and the building of the flat neighbour cache.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ffi/internal.h"
#include "hnsw/api.h"
#include "lumora_index.h"

namespace lumora::ffi {
namespace {

using SearchOp = Result<std::vector<SearchResult>> (*)(const HnswIndex&, const float*,
                                                       std::size_t, std::size_t);

// Shared body of the search exports: checks, runs the operation and copies
// min(k, found) answers into the host's array. Each record is written field
// by field so that its last four bytes keep what the host put there.
int run_search(const char* export_name, SearchOp op, const IndexHandle* handle,
               const float* query, std::size_t query_len, std::size_t k,
               FfiSearchResult* out, std::size_t* out_count) noexcept {
  return guarded(export_name, [&]() -> int {
    if (handle == nullptr || query == nullptr || out == nullptr || out_count == nullptr) {
      return -1;
    }
    Result<std::vector<SearchResult>> found = op(*handle->index, query, query_len, k);
    if (!found.ok()) return -1;
    const std::vector<SearchResult>& list = found.value();
    const std::size_t n = std::min(k, list.size());
    *out_count = n;
    for (std::size_t i = 0; i < n; ++i) {
      out[i].id_lo = u128_lo(list[i].id);
      out[i].id_hi = u128_hi(list[i].id);
      out[i].distance = list[i].distance;
    }
    return 0;
  });
}

}  // namespace
}  // namespace lumora::ffi

extern "C" {

LUMORA_API int hnsw_search(const IndexHandle* handle, const float* query, size_t query_len,
                           size_t k, FfiSearchResult* out, size_t* out_count) {
  return lumora::ffi::run_search("hnsw_search", &lumora::search, handle, query, query_len, k,
                                 out, out_count);
}

LUMORA_API int hnsw_search_fast(const IndexHandle* handle, const float* query,
                                size_t query_len, size_t k, FfiSearchResult* out,
                                size_t* out_count) {
  return lumora::ffi::run_search("hnsw_search_fast", &lumora::search_fast, handle, query,
                                 query_len, k, out, out_count);
}

LUMORA_API int hnsw_search_ultra(const IndexHandle* handle, const float* query,
                                 size_t query_len, size_t k, FfiSearchResult* out,
                                 size_t* out_count) {
  return lumora::ffi::run_search("hnsw_search_ultra", &lumora::search_ultra, handle, query,
                                 query_len, k, out, out_count);
}

LUMORA_API int hnsw_build_flat_cache(IndexHandle* handle) {
  return lumora::ffi::guarded("hnsw_build_flat_cache", [&]() -> int {
    if (handle == nullptr) return -1;
    lumora::build_flat_cache(*handle->index);
    return 0;
  });
}

}  // extern "C"
