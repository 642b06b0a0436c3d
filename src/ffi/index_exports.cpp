// Index lifecycle, getters, the search-breadth setting and single insertion.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ffi/internal.h"
#include "hnsw/api.h"
#include "hnsw/index.h"
#include "lumora_index.h"

using lumora::ffi::guarded;

extern "C" {

LUMORA_API IndexHandle* hnsw_new(size_t dimension, size_t m, size_t ef_construction) {
  return guarded("hnsw_new", [&]() -> IndexHandle* {
    lumora::HnswConfig config;
    config.m = m == 0 ? 16 : m;
    config.m0 = 32;
    config.ef_construction = ef_construction == 0 ? 100 : ef_construction;
    config.ef_search = 50;
    config.pq_segments = 8;
    config.pq_bits = 8;
    config.pq_training_threshold = 50000;
    config.normalize = true;
    config.enable_pq = false;
    config.level_factor = 0.36067376f;
    config.precision = 0;  // F32
    config.metric = static_cast<std::uint8_t>(lumora::DistanceMetric::Cosine);
    std::unique_ptr<lumora::HnswIndex> index = lumora::hnsw_index_new(dimension, config);
    auto* handle = new IndexHandle{index.get()};
    index.release();
    return handle;
  });
}

LUMORA_API void hnsw_free(IndexHandle* handle) {
  guarded("hnsw_free", [&] {
    if (handle == nullptr) return;
    std::unique_ptr<lumora::HnswIndex> owned(handle->index);
    delete handle;
  });
}

LUMORA_API size_t hnsw_dimension(const IndexHandle* handle) {
  if (handle == nullptr) return 0;
  return lumora::index_dimension(*handle->index);
}

LUMORA_API size_t hnsw_len(const IndexHandle* handle) {
  return guarded("hnsw_len", [&]() -> size_t {
    if (handle == nullptr) return 0;
    return lumora::node_count(*handle->index);
  });
}

LUMORA_API size_t hnsw_get_ef_search(const IndexHandle* handle) {
  if (handle == nullptr) return 0;
  return lumora::index_ef_search(*handle->index);
}

LUMORA_API int hnsw_set_ef_search(IndexHandle* handle, size_t ef_search) {
  if (handle == nullptr || ef_search == 0) return -1;
  lumora::index_set_ef_search(*handle->index, ef_search);
  return 0;
}

LUMORA_API int hnsw_insert(IndexHandle* handle, uint64_t id_lo, uint64_t id_hi,
                           const float* vector, size_t len) {
  return guarded("hnsw_insert", [&]() -> int {
    if (handle == nullptr || vector == nullptr) return -1;
    const lumora::Status s =
        lumora::ffi::insert_copied(*handle->index, lumora::make_u128(id_lo, id_hi), vector, len);
    return s.ok() ? 0 : -1;
  });
}

LUMORA_API int hnsw_insert_flat(IndexHandle* handle, uint64_t id_lo, uint64_t id_hi,
                                const float* vector, size_t len) {
  return guarded("hnsw_insert_flat", [&]() -> int {
    if (handle == nullptr || vector == nullptr) return -1;
    const lumora::Status s =
        lumora::insert_flat(*handle->index, lumora::make_u128(id_lo, id_hi), vector, len);
    return s.ok() ? 0 : -1;
  });
}

}  // extern "C"
