// Product quantizer: k-means codebooks per segment, one-byte codes and
// asymmetric distance tables.
//
// Every sum of squared differences uses one float accumulator, takes the
// elements in index order and rounds each square before adding it (no fused
// multiply-add), whichever code path computes it.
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

  // Derived from the codebooks by pq_prepare (pq_train calls it): each
  // segment's centroids regrouped eight at a time, element-major, for the
  // vector loops of pq_encode and pq_distance_table. When it is empty (a
  // quantizer assembled by hand) those functions use plain loops with the
  // same results. Call pq_prepare again after changing the codebooks.
  std::vector<float> grouped;
};

Result<ProductQuantizer> pq_train(std::span<const std::vector<float>> samples,
                                  std::uint64_t segments, std::uint64_t bits);

// Builds ProductQuantizer::grouped; leaves it empty when the codebooks do not
// all hold 2^bits centroids of segment_dim floats.
void pq_prepare(ProductQuantizer& q);

std::vector<std::uint8_t> pq_encode(const ProductQuantizer& q, std::span<const float> v);

// Row i, column j: squared distance of segment i of the query to centroid j.
std::vector<std::vector<float>> pq_distance_table(const ProductQuantizer& q,
                                                  std::span<const float> query);

}  // namespace lumora
