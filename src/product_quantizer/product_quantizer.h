// Product quantizer: k-means codebooks per segment, one-byte codes and
// asymmetric distance tables.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.h"

namespace lumora {

struct ProductQuantizer {
  // codebooks[i][j] is centroid j of segment i (segment_dim floats).
  std::vector<std::vector<std::vector<float>>> codebooks;
  std::uint64_t segments = 0;
  std::uint64_t bits = 0;
  std::uint64_t segment_dim = 0;
};

Result<ProductQuantizer> pq_train(std::span<const std::vector<float>> samples,
                                  std::uint64_t segments, std::uint64_t bits);

std::vector<std::uint8_t> pq_encode(const ProductQuantizer& q, std::span<const float> v);

// Row i, column j: squared distance of segment i of the query to centroid j.
std::vector<std::vector<float>> pq_distance_table(const ProductQuantizer& q,
                                                  std::span<const float> query);

}  // namespace lumora
