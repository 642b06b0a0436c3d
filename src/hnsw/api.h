// The index operations that the C interface and the Arrow IPC ingestion call.
// The index itself is defined in hnsw/index.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/result.h"
#include "platform/types.h"
#include "vector_quantized/quantized.h"

namespace lumora {

enum class DistanceMetric : std::uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

struct HnswConfig {
  std::uint64_t m = 16;
  std::uint64_t m0 = 32;
  std::uint64_t ef_construction = 100;
  std::uint64_t ef_search = 50;
  std::uint64_t pq_segments = 8;
  std::uint64_t pq_bits = 8;
  std::uint64_t pq_training_threshold = 50000;
  bool normalize = true;
  bool enable_pq = false;
  float level_factor = 0.36067376f;  // bits 0x3EB8AA3B
  std::uint8_t precision = 0;        // Precision byte; 3 is read as F32
  std::uint8_t metric = 0;           // DistanceMetric byte
};

// One search answer.
struct SearchResult {
  u128 id;
  float distance;
};

struct HnswIndex;

// Never fails; accepts every dimension and configuration.
std::unique_ptr<HnswIndex> hnsw_index_new(std::uint64_t dimension, const HnswConfig& config);

std::uint64_t index_dimension(const HnswIndex& index) noexcept;
// Entries of the node map, summed shard by shard.
std::uint64_t node_count(const HnswIndex& index);
std::uint64_t index_ef_search(const HnswIndex& index) noexcept;
void index_set_ef_search(HnswIndex& index, std::uint64_t ef) noexcept;

Status insert(HnswIndex& index, u128 id, std::vector<float> vector);
Status insert_flat(HnswIndex& index, u128 id, const float* vector, std::size_t len);

// Returns the number of rows whenever the size check passes.
Result<std::uint64_t> insert_batch(HnswIndex& index, std::span<const u128> ids,
                                   std::uint64_t count, const float* floats,
                                   std::uint64_t nfloats, std::uint64_t dim);

Result<std::vector<SearchResult>> search(const HnswIndex& index, const float* query,
                                         std::size_t len, std::size_t k);
Result<std::vector<SearchResult>> search_fast(const HnswIndex& index, const float* query,
                                              std::size_t len, std::size_t k);
Result<std::vector<SearchResult>> search_ultra(const HnswIndex& index, const float* query,
                                               std::size_t len, std::size_t k);
void build_flat_cache(HnswIndex& index);

}  // namespace lumora
