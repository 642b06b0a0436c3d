#include "product_quantizer/product_quantizer.h"

#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "distance/simd_level.h"
#include "distance/simd_ops.h"
#include "platform/fatal.h"
#include "platform/types.h"

namespace lumora {

namespace {

constexpr std::size_t kGroup = 8;  // centroids per group of the regrouped layout

// -------------------------------------------------- squared-distance loops ---
// Each lane (or scalar) computes acc = ((0 + d0*d0) + d1*d1) + ... for one
// centroid, d = x[e] - c[e]: the same order and roundings on every path.

inline float sq_dist(const float* x, const float* c, std::size_t sd) noexcept {
  float acc = 0.0f;
  for (std::size_t e = 0; e < sd; ++e) {
    const float d = x[e] - c[e];
    acc = acc + d * d;
  }
  return acc;
}

// Distances of x to every centroid of one segment in the regrouped layout:
// groups of 8 centroids, element-major (group g, element e, lane l at
// (g * sd + e) * 8 + l). out receives groups * 8 values.
LUMORA_TARGET_AVX2 void group_distances_avx(const float* cg, std::size_t groups, std::size_t sd,
                                            const float* x, float* out) noexcept {
  std::size_t g = 0;
  const std::size_t stride = sd * kGroup;
  for (; groups - g >= 4; g += 4) {
    const float* c0 = cg + g * stride;
    const float* c1 = c0 + stride;
    const float* c2 = c1 + stride;
    const float* c3 = c2 + stride;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    for (std::size_t e = 0; e < sd; ++e) {
      const __m256 xe = _mm256_set1_ps(x[e]);
      const __m256 d0 = _mm256_sub_ps(xe, _mm256_loadu_ps(c0 + e * kGroup));
      const __m256 d1 = _mm256_sub_ps(xe, _mm256_loadu_ps(c1 + e * kGroup));
      const __m256 d2 = _mm256_sub_ps(xe, _mm256_loadu_ps(c2 + e * kGroup));
      const __m256 d3 = _mm256_sub_ps(xe, _mm256_loadu_ps(c3 + e * kGroup));
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(d0, d0));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(d1, d1));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(d2, d2));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(d3, d3));
    }
    _mm256_storeu_ps(out + g * kGroup, s0);
    _mm256_storeu_ps(out + (g + 1) * kGroup, s1);
    _mm256_storeu_ps(out + (g + 2) * kGroup, s2);
    _mm256_storeu_ps(out + (g + 3) * kGroup, s3);
  }
  for (; g < groups; ++g) {
    const float* c = cg + g * stride;
    __m256 s = _mm256_setzero_ps();
    for (std::size_t e = 0; e < sd; ++e) {
      const __m256 d = _mm256_sub_ps(_mm256_set1_ps(x[e]), _mm256_loadu_ps(c + e * kGroup));
      s = _mm256_add_ps(s, _mm256_mul_ps(d, d));
    }
    _mm256_storeu_ps(out + g * kGroup, s);
  }
}

// Lane by lane: where v is strictly below best, take v and group g.
LUMORA_TARGET_AVX2 inline void take_smaller(__m256& best, __m256& best_g, __m256 v,
                                            std::size_t g) noexcept {
  const __m256 lt = _mm256_cmp_ps(v, best, _CMP_LT_OQ);
  best = _mm256_blendv_ps(best, v, lt);
  const __m256 gv = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(g)));
  best_g = _mm256_blendv_ps(best_g, gv, lt);
}

// Index of the nearest centroid, straight from the registers of the distance
// loop. Each lane keeps its strictly smallest value and the first group that
// reached it (groups are compared in order, NaN never compares less), which
// is the scalar scan's choice restricted to that lane; the lanes are then
// merged by value and, on equal values, by the lower centroid index. When
// nothing is below +infinity the scan would keep centroid 0. Needs groups * 8
// == k (no padding lanes).
LUMORA_TARGET_AVX2 std::size_t group_nearest_avx(const float* cg, std::size_t groups,
                                                 std::size_t sd, const float* x) noexcept {
  const std::size_t stride = sd * kGroup;
  __m256 best = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 best_g = _mm256_setzero_ps();  // group numbers, as 32-bit integers
  std::size_t g = 0;
  for (; groups - g >= 4; g += 4) {
    const float* c0 = cg + g * stride;
    const float* c1 = c0 + stride;
    const float* c2 = c1 + stride;
    const float* c3 = c2 + stride;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    for (std::size_t e = 0; e < sd; ++e) {
      const __m256 xe = _mm256_set1_ps(x[e]);
      const __m256 d0 = _mm256_sub_ps(xe, _mm256_loadu_ps(c0 + e * kGroup));
      const __m256 d1 = _mm256_sub_ps(xe, _mm256_loadu_ps(c1 + e * kGroup));
      const __m256 d2 = _mm256_sub_ps(xe, _mm256_loadu_ps(c2 + e * kGroup));
      const __m256 d3 = _mm256_sub_ps(xe, _mm256_loadu_ps(c3 + e * kGroup));
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(d0, d0));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(d1, d1));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(d2, d2));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(d3, d3));
    }
    take_smaller(best, best_g, s0, g);
    take_smaller(best, best_g, s1, g + 1);
    take_smaller(best, best_g, s2, g + 2);
    take_smaller(best, best_g, s3, g + 3);
  }
  for (; g < groups; ++g) {
    const float* c = cg + g * stride;
    __m256 s = _mm256_setzero_ps();
    for (std::size_t e = 0; e < sd; ++e) {
      const __m256 d = _mm256_sub_ps(_mm256_set1_ps(x[e]), _mm256_loadu_ps(c + e * kGroup));
      s = _mm256_add_ps(s, _mm256_mul_ps(d, d));
    }
    take_smaller(best, best_g, s, g);
  }
  alignas(32) float v[kGroup];
  alignas(32) std::int32_t gi[kGroup];
  _mm256_store_ps(v, best);
  _mm256_store_si256(reinterpret_cast<__m256i*>(gi), _mm256_castps_si256(best_g));
  float m = std::numeric_limits<float>::infinity();
  std::size_t j = 0;
  for (std::size_t l = 0; l < kGroup; ++l) {
    const std::size_t jl = static_cast<std::size_t>(gi[l]) * kGroup + l;
    if (v[l] < m || (v[l] == m && v[l] < std::numeric_limits<float>::infinity() && jl < j)) {
      m = v[l];
      j = jl;
    }
  }
  return j;
}

// The same with the baseline 4-lane instructions: each group as two halves.
void group_distances_sse(const float* cg, std::size_t groups, std::size_t sd, const float* x,
                         float* out) noexcept {
  const std::size_t stride = sd * kGroup;
  std::size_t g = 0;
  for (; groups - g >= 2; g += 2) {
    const float* c0 = cg + g * stride;
    const float* c1 = c0 + stride;
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
    __m128 s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
    for (std::size_t e = 0; e < sd; ++e) {
      const __m128 xe = _mm_set1_ps(x[e]);
      const __m128 d0 = _mm_sub_ps(xe, _mm_loadu_ps(c0 + e * kGroup));
      const __m128 d1 = _mm_sub_ps(xe, _mm_loadu_ps(c0 + e * kGroup + 4));
      const __m128 d2 = _mm_sub_ps(xe, _mm_loadu_ps(c1 + e * kGroup));
      const __m128 d3 = _mm_sub_ps(xe, _mm_loadu_ps(c1 + e * kGroup + 4));
      s0 = _mm_add_ps(s0, _mm_mul_ps(d0, d0));
      s1 = _mm_add_ps(s1, _mm_mul_ps(d1, d1));
      s2 = _mm_add_ps(s2, _mm_mul_ps(d2, d2));
      s3 = _mm_add_ps(s3, _mm_mul_ps(d3, d3));
    }
    _mm_storeu_ps(out + g * kGroup, s0);
    _mm_storeu_ps(out + g * kGroup + 4, s1);
    _mm_storeu_ps(out + (g + 1) * kGroup, s2);
    _mm_storeu_ps(out + (g + 1) * kGroup + 4, s3);
  }
  for (; g < groups; ++g) {
    const float* c = cg + g * stride;
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
    for (std::size_t e = 0; e < sd; ++e) {
      const __m128 xe = _mm_set1_ps(x[e]);
      const __m128 d0 = _mm_sub_ps(xe, _mm_loadu_ps(c + e * kGroup));
      const __m128 d1 = _mm_sub_ps(xe, _mm_loadu_ps(c + e * kGroup + 4));
      s0 = _mm_add_ps(s0, _mm_mul_ps(d0, d0));
      s1 = _mm_add_ps(s1, _mm_mul_ps(d1, d1));
    }
    _mm_storeu_ps(out + g * kGroup, s0);
    _mm_storeu_ps(out + g * kGroup + 4, s1);
  }
}

void group_distances(const float* cg, std::size_t groups, std::size_t sd, const float* x,
                     float* out) noexcept {
  // Only AVX is used (no fused multiply-add); level 2 and up guarantee it.
  if (simd_level() >= SimdLevel::Avx2) {
    group_distances_avx(cg, groups, sd, x, out);
  } else {
    group_distances_sse(cg, groups, sd, x, out);
  }
}

std::size_t group_count(std::size_t k) noexcept { return (k + kGroup - 1) / kGroup; }

// Regroups k centroids of sd floats (centroid j at c(j)) into dst.
template <class Centroid>
void regroup(std::size_t k, std::size_t sd, Centroid c, float* dst) {
  const std::size_t groups = group_count(k);
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t e = 0; e < sd; ++e) {
      for (std::size_t l = 0; l < kGroup; ++l) {
        const std::size_t j = g * kGroup + l;
        dst[(g * sd + e) * kGroup + l] = j < k ? c(j)[e] : 0.0f;
      }
    }
  }
}

// The nearest of k distances: best starts at +infinity and is replaced only
// by a strictly smaller value, so ties go to the lower index and NaN never
// wins.
std::size_t nearest(const float* dist, std::size_t k) noexcept {
  float best = std::numeric_limits<float>::infinity();
  std::size_t best_j = 0;
  for (std::size_t j = 0; j < k; ++j) {
    if (dist[j] < best) {
      best = dist[j];
      best_j = j;
    }
  }
  return best_j;
}

// The nearest of k centroids in the regrouped layout (groups of 8).
std::size_t grouped_nearest(const float* cg, std::size_t k, std::size_t sd, const float* x,
                            float* scratch) noexcept {
  const std::size_t groups = group_count(k);
  if (k % kGroup == 0 && simd_level() >= SimdLevel::Avx2) {
    return group_nearest_avx(cg, groups, sd, x);
  }
  group_distances(cg, groups, sd, x, scratch);
  return nearest(scratch, k);
}

// k = 2^bits as a 128-bit value; bits of 128 and above are refused.
u128 cluster_count(std::uint64_t bits) {
  if (bits >= 128) fatal("product quantizer: bits out of range");
  return static_cast<u128>(1) << bits;
}

// Checks the shape that pq_encode and pq_distance_table read and returns the
// number of floats of the vector they use.
std::size_t checked_extent(const ProductQuantizer& q, std::size_t vector_len) {
  if (q.codebooks.size() < q.segments) fatal("product quantizer: fewer codebooks than segments");
  if (q.segment_dim != 0 && q.segments > std::numeric_limits<std::size_t>::max() / q.segment_dim) {
    fatal("product quantizer: segments * segment_dim overflows");
  }
  const std::size_t need = static_cast<std::size_t>(q.segments * q.segment_dim);
  if (vector_len < need) fatal("product quantizer: vector shorter than segments * segment_dim");
  for (std::size_t i = 0; i < q.segments; ++i) {
    for (const auto& c : q.codebooks[i]) {
      if (c.size() < q.segment_dim) fatal("product quantizer: codebook entry shorter than segment_dim");
    }
  }
  return need;
}

// Whether q.grouped matches the codebooks' shape (2^bits centroids each).
bool grouped_ready(const ProductQuantizer& q) noexcept {
  if (q.grouped.empty() || q.bits >= 32) return false;
  const std::size_t k = std::size_t{1} << q.bits;
  for (std::size_t i = 0; i < q.segments; ++i) {
    if (q.codebooks[i].size() != k) return false;
  }
  return q.grouped.size() == q.segments * group_count(k) * kGroup * q.segment_dim;
}

// Distances of segment i of x to every centroid of codebook i.
void segment_distances(const ProductQuantizer& q, bool ready, std::size_t i, const float* x,
                       std::vector<float>& out) {
  const std::size_t sd = q.segment_dim;
  const auto& book = q.codebooks[i];
  if (ready) {
    const std::size_t k = book.size();
    const std::size_t groups = group_count(k);
    out.resize(groups * kGroup);
    group_distances(q.grouped.data() + i * groups * kGroup * sd, groups, sd, x, out.data());
    out.resize(k);
    return;
  }
  out.resize(book.size());
  for (std::size_t j = 0; j < book.size(); ++j) out[j] = sq_dist(x, book[j].data(), sd);
}

}  // namespace

void pq_prepare(ProductQuantizer& q) {
  q.grouped.clear();
  if (q.bits >= 32 || q.codebooks.size() < q.segments) return;
  const std::size_t k = std::size_t{1} << q.bits;
  const std::size_t sd = q.segment_dim;
  for (std::size_t i = 0; i < q.segments; ++i) {
    if (q.codebooks[i].size() != k) return;
    for (const auto& c : q.codebooks[i]) {
      if (c.size() < sd) return;
    }
  }
  const std::size_t per_segment = group_count(k) * kGroup * sd;
  q.grouped.assign(q.segments * per_segment, 0.0f);
  for (std::size_t i = 0; i < q.segments; ++i) {
    const auto& book = q.codebooks[i];
    regroup(k, sd, [&](std::size_t j) { return book[j].data(); },
            q.grouped.data() + i * per_segment);
  }
}

Result<ProductQuantizer> pq_train(std::span<const std::vector<float>> samples,
                                  std::uint64_t segments, std::uint64_t bits) {
  const std::size_t n = samples.size();
  if (n == 0) return make_error("No training vectors provided");
  const std::size_t dim = samples[0].size();
  if (segments == 0) fatal("product quantizer: zero segments");
  if (dim % segments != 0) {
    return make_error("Dimension " + std::to_string(dim) + " not divisible by segments " +
                      std::to_string(segments));
  }
  const std::size_t sd = dim / segments;
  const u128 k128 = cluster_count(bits);
  for (const auto& s : samples) {
    if (s.size() < dim) fatal("product quantizer: training sample shorter than the first");
  }
  if (static_cast<u128>(n) < k128) {
    return make_error("Not enough data points (" + std::to_string(n) + ") for " +
                      u128_to_string(k128) + " clusters");
  }
  const auto k = static_cast<std::size_t>(k128);  // k <= n, so it fits
  const std::size_t groups = group_count(k);

  ProductQuantizer q;
  q.segments = segments;
  q.bits = bits;
  q.segment_dim = sd;
  q.codebooks.resize(segments);

  std::vector<float> sub(n * sd);        // the segment of every sample
  std::vector<float> cent(k * sd);       // centroids, row-major
  std::vector<float> grouped(groups * kGroup * sd);
  std::vector<float> dist(groups * kGroup);
  std::vector<std::size_t> assign(n);
  std::vector<std::int64_t> count(k);

  for (std::size_t i = 0; i < segments; ++i) {
    for (std::size_t s = 0; s < n; ++s) {
      const float* src = samples[s].data() + i * sd;
      std::copy(src, src + sd, sub.begin() + static_cast<std::ptrdiff_t>(s * sd));
    }
    for (std::size_t j = 0; j < k; ++j) {
      const auto from = static_cast<std::size_t>(static_cast<u128>(j) * n / k);
      std::copy(sub.begin() + static_cast<std::ptrdiff_t>(from * sd),
                sub.begin() + static_cast<std::ptrdiff_t>((from + 1) * sd),
                cent.begin() + static_cast<std::ptrdiff_t>(j * sd));
    }
    std::fill(assign.begin(), assign.end(), 0);

    for (int iter = 0; iter < 50; ++iter) {
      regroup(k, sd, [&](std::size_t j) { return cent.data() + j * sd; }, grouped.data());
      bool changed = false;
      for (std::size_t s = 0; s < n; ++s) {
        const std::size_t best =
            grouped_nearest(grouped.data(), k, sd, sub.data() + s * sd, dist.data());
        if (best != assign[s]) {
          assign[s] = best;
          changed = true;
        }
      }
      if (!changed) break;
      std::fill(cent.begin(), cent.end(), 0.0f);
      std::fill(count.begin(), count.end(), 0);
      for (std::size_t s = 0; s < n; ++s) {
        float* c = cent.data() + assign[s] * sd;
        const float* x = sub.data() + s * sd;
        for (std::size_t e = 0; e < sd; ++e) c[e] = c[e] + x[e];
        ++count[assign[s]];
      }
      for (std::size_t j = 0; j < k; ++j) {
        if (count[j] < 1) continue;  // no members: stays the zero vector
        const auto cnt = static_cast<float>(count[j]);
        float* c = cent.data() + j * sd;
        for (std::size_t e = 0; e < sd; ++e) c[e] = c[e] / cnt;
      }
    }

    auto& book = q.codebooks[i];
    book.resize(k);
    for (std::size_t j = 0; j < k; ++j) {
      book[j].assign(cent.begin() + static_cast<std::ptrdiff_t>(j * sd),
                     cent.begin() + static_cast<std::ptrdiff_t>((j + 1) * sd));
    }
  }
  pq_prepare(q);
  return q;
}

std::vector<std::uint8_t> pq_encode(const ProductQuantizer& q, std::span<const float> v) {
  checked_extent(q, v.size());
  const bool ready = grouped_ready(q);
  std::vector<std::uint8_t> code(q.segments);
  std::vector<float> dist;
  for (std::size_t i = 0; i < q.segments; ++i) {
    const float* x = v.data() + i * q.segment_dim;
    std::size_t best;
    if (ready) {
      const std::size_t k = q.codebooks[i].size();
      const std::size_t per_segment = group_count(k) * kGroup * q.segment_dim;
      dist.resize(group_count(k) * kGroup);
      best = grouped_nearest(q.grouped.data() + i * per_segment, k, q.segment_dim, x, dist.data());
    } else {
      segment_distances(q, ready, i, x, dist);
      best = nearest(dist.data(), dist.size());
    }
    code[i] = static_cast<std::uint8_t>(best & 0xFFu);
  }
  return code;
}

std::vector<std::vector<float>> pq_distance_table(const ProductQuantizer& q,
                                                  std::span<const float> query) {
  checked_extent(q, query.size());
  const bool ready = grouped_ready(q);
  std::vector<std::vector<float>> table(q.segments);
  const std::size_t room = q.bits < 32 ? std::size_t{1} << q.bits : 0;
  for (std::size_t i = 0; i < q.segments; ++i) {
    table[i].reserve(room > q.codebooks[i].size() ? room : q.codebooks[i].size());
    segment_distances(q, ready, i, query.data() + i * q.segment_dim, table[i]);
  }
  return table;
}

}  // namespace lumora
