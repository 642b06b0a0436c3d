// Metric dispatch: the exact distance of each metric, by length and
// precision, and its evaluation for several stored vectors at once.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "distance/dim_kernels.h"
#include "distance/many.h"
#include "distance/kernels.h"
#include "hnsw/index.h"
#include "platform/fatal.h"
#include "platform/thread_state.h"

namespace lumora {

namespace {

enum class Op : std::uint8_t { Cosine = 0, Euclidean = 1, Dot = 2 };

inline Op op_of(std::uint8_t metric) noexcept {
  return metric == 0 ? Op::Cosine : metric == 1 ? Op::Euclidean : Op::Dot;
}

// Widened copies of 16-bit operands, per thread, reused between calls.
struct WidenBuffers {
  std::vector<float> a, b;
  std::vector<float> many;  // for metric_distance_many
};
LUMORA_THREAD_STATE(WidenBuffers, t_widen)

void widen(const VectorRef& v, std::vector<float>& out) {
  out.resize(static_cast<std::size_t>(v.size));
  if (v.precision == Precision::F16) {
    for (std::uint64_t i = 0; i < v.size; ++i) out[i] = f16_to_f32(v.h[i]);
  } else {
    for (std::uint64_t i = 0; i < v.size; ++i) out[i] = bf16_to_f32(v.h[i]);
  }
}

// The stored-vector distances on float data, with the sums of squares of
// both operands given (each the in-order sum over its full length).
inline float fallback_from_floats(Op op, const float* a, std::uint64_t na, float a_sq,
                                  const float* b, std::uint64_t nb, float b_sq) noexcept {
  const std::size_t m = static_cast<std::size_t>(na < nb ? na : nb);
  switch (op) {
    case Op::Cosine: {
      const float d = inorder_dot(a, b, m);
      return 1.0f - d / (std::sqrt(a_sq) * std::sqrt(b_sq) + kCosineGuard);
    }
    case Op::Euclidean:
      return std::sqrt(inorder_l2_squared(a, b, m));
    case Op::Dot:
      break;
  }
  return -inorder_dot(a, b, m);
}

// The fallback result from the in-order sum of one lane (the dot product, or
// the squared difference under the Euclidean metric).
inline float finish_fallback(Op op, float sum, float q_sq, float v_sq) noexcept {
  switch (op) {
    case Op::Cosine:
      return 1.0f - sum / (std::sqrt(q_sq) * std::sqrt(v_sq) + kCosineGuard);
    case Op::Euclidean:
      return std::sqrt(sum);
    case Op::Dot:
      break;
  }
  return -sum;
}

// Correctly rounded single-precision square root (the kernels' own).
inline float sqrt_f32(float x) noexcept { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }

// The end of every cosine kernel from its three sums: the norms, the norm test
// (b's norm first), then 1 - d / (na * nb).
inline float cosine_from_sums(float d, float aa, float bb) noexcept {
  const float na = sqrt_f32(aa);
  const float nb = sqrt_f32(bb);
  if (nb < kNormEpsilon || na < kNormEpsilon) return 1.0f;
  return 1.0f - d / (na * nb);
}

// finish_fallback of the cosine metric for m sums at once: out[j] holds the
// in-order dot product on entry, 1 - d / (sqrt(q_sq) * sqrt(v_sq[j]) + guard)
// on return; the packed square roots and arithmetic round as the scalar ones.
__attribute__((target("avx2,fma"))) void fallback_cosine_finish_many(float* out,
                                                                     const float* v_sq,
                                                                     float q_sq,
                                                                     std::size_t m) noexcept {
  const __m256 nq = _mm256_set1_ps(sqrt_f32(q_sq));
  const __m256 guard = _mm256_set1_ps(kCosineGuard);
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t j = 0;
  for (; m - j >= 8; j += 8) {
    const __m256 nv = _mm256_sqrt_ps(_mm256_loadu_ps(v_sq + j));
    const __m256 den = _mm256_add_ps(_mm256_mul_ps(nq, nv), guard);
    _mm256_storeu_ps(out + j, _mm256_sub_ps(one, _mm256_div_ps(_mm256_loadu_ps(out + j), den)));
  }
  for (; j < m; ++j) out[j] = finish_fallback(Op::Cosine, out[j], q_sq, v_sq[j]);
}

// cosine_distance at a level, with the two self dot products already known
// (each dot(level, x, x), as the kernel computes them).
inline float kernel_cosine(SimdLevel level, const VectorRef& a, const VectorRef& b) noexcept {
  return cosine_from_sums(dot(level, a.floats(), b.floats()), a.kernel_self_dot,
                          b.kernel_self_dot);
}

// Whether the fast path covers two F32 operands of the first one's length.
inline bool has_fast_path(std::uint64_t n) noexcept {
  switch (n) {
    case 128: case 256: case 384: case 512: case 768: case 1024: case 1536: case 3072:
      return true;
    default:
      return false;
  }
}

// The lengths whose cosine kernel at level 2 splits its sums by chunk parity.
inline bool has_split_cosine(std::uint64_t n) noexcept { return n == 768 || n == 1536; }

// The fast-path distance of two F32 operands of the fast-path length n (the
// first operand's), as the kernels of the level give it: the length-specialised
// member at simd_level(), or the level kernels at the dispatch level for 1024
// and 3072 (the two levels are one value). Under the cosine metric every
// member is, bit for bit, the end of the cosine kernel over the level's dot
// product and the operands' cached self dot products: kernel_self_dot is
// dot(level, x, x), which is each member's own norm sum except at level 2 for
// 768 and 1536, whose fused bodies split the sums by chunk parity; those take
// split_self_dot, or the member itself where that sum is not cached.
float fast_path_at(Op op, SimdLevel level, const VectorRef& a, const VectorRef& b) noexcept {
  const std::size_t n = static_cast<std::size_t>(a.size);
  const float* x = a.f32;
  const float* y = b.f32;
  const bool dim_kernel = has_dim_kernel(n);
  switch (op) {
    case Op::Cosine:
      if (level == SimdLevel::Avx2 && has_split_cosine(n)) {
        if (std::isnan(a.split_self_dot) || std::isnan(b.split_self_dot)) {
          return dim_kernel_at_level(DimFamily::Cosine, n, level, x, y);
        }
        float d;
        split_dot_avx2_many(x, n, &y, 1, &d);
        return cosine_from_sums(d, a.split_self_dot, b.split_self_dot);
      }
      if (level == SimdLevel::Avx2) {
        // dot_avx2, as the many-vector body runs it.
        float d;
        dot_avx2_many(x, n, &y, 1, &d);
        return cosine_from_sums(d, a.kernel_self_dot, b.kernel_self_dot);
      }
      return kernel_cosine(level, a, b);
    case Op::Euclidean:
      if (dim_kernel) return dim_kernel_at_level(DimFamily::Euclidean, n, level, x, y);
      return sqrt_f32(l2_squared(level, a.floats(), b.floats()));
    case Op::Dot:
      break;
  }
  if (dim_kernel) return -dim_kernel_at_level(DimFamily::Dot, n, level, x, y);
  return -dot(level, a.floats(), b.floats());
}

// The end of the cosine kernels for m distances at once: out[j] holds the dot
// product d_j on entry and cosine_from_sums(d_j, aa, bb[j]) on return. The
// packed square root, product and quotient round exactly as the scalar ones.
__attribute__((target("avx2,fma"))) void cosine_finish_many(float* out, const float* bb,
                                                            float aa, std::size_t m) noexcept {
  const float na = sqrt_f32(aa);
  const __m256 na_v = _mm256_set1_ps(na);
  const __m256 eps = _mm256_set1_ps(kNormEpsilon);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 na_small = _mm256_cmp_ps(na_v, eps, _CMP_LT_OQ);
  std::size_t j = 0;
  for (; m - j >= 8; j += 8) {
    const __m256 nb = _mm256_sqrt_ps(_mm256_loadu_ps(bb + j));
    const __m256 small = _mm256_or_ps(_mm256_cmp_ps(nb, eps, _CMP_LT_OQ), na_small);
    const __m256 r =
        _mm256_sub_ps(one, _mm256_div_ps(_mm256_loadu_ps(out + j), _mm256_mul_ps(na_v, nb)));
    _mm256_storeu_ps(out + j, _mm256_blendv_ps(r, one, small));
  }
  for (; j < m; ++j) out[j] = cosine_from_sums(out[j], aa, bb[j]);
}

// The operands of a fast-path group: views.
struct ViewOperands {
  const VectorRef* const* vs;
  const float* data(std::size_t j) const noexcept { return vs[j]->f32; }
  float self_dot(std::size_t j) const noexcept { return vs[j]->kernel_self_dot; }
  float split_dot(std::size_t j) const noexcept { return vs[j]->split_self_dot; }
  VectorRef view(std::size_t j) const noexcept { return *vs[j]; }
};

// The operands of a fast-path group: node-table entries of an F32 index.
struct CellOperands {
  const VectorSlots* slots;
  const NodeCell* const* cells;
  const float* data(std::size_t j) const noexcept {
    return static_cast<const float*>(cells[j]->data);
  }
  float self_dot(std::size_t j) const noexcept { return cells[j]->kernel_self_dot; }
  float split_dot(std::size_t j) const noexcept { return cells[j]->split_self_dot; }
  VectorRef view(std::size_t j) const noexcept { return cell_vector(*slots, *cells[j]); }
};

// fast_path_at(op, level 2, q, operand j) for j < m <= 64; every operand is
// F32 of q's fast-path length.
template <class Operands>
void fast_path_group(Op op, const VectorRef& q, const Operands& src, std::size_t m, float* o) {
  const std::size_t len = static_cast<std::size_t>(q.size);
  const float* ptrs[64];
  float sums[64];
  for (std::size_t j = 0; j < m; ++j) ptrs[j] = src.data(j);
  switch (op) {
    case Op::Cosine:
      if (has_split_cosine(len)) {
        if (std::isnan(q.split_self_dot)) {
          for (std::size_t j = 0; j < m; ++j) o[j] = fast_path_at(op, SimdLevel::Avx2, q, src.view(j));
          return;
        }
        split_dot_avx2_many(q.f32, len, ptrs, m, o);
        bool all = true;
        for (std::size_t j = 0; j < m; ++j) {
          sums[j] = src.split_dot(j);
          all = all && !std::isnan(sums[j]);
        }
        if (all) {
          cosine_finish_many(o, sums, q.split_self_dot, m);
        } else {
          for (std::size_t j = 0; j < m; ++j) {
            o[j] = std::isnan(sums[j]) ? fast_path_at(op, SimdLevel::Avx2, q, src.view(j))
                                       : cosine_from_sums(o[j], q.split_self_dot, sums[j]);
          }
        }
      } else {
        dot_avx2_many(q.f32, len, ptrs, m, o);
        for (std::size_t j = 0; j < m; ++j) sums[j] = src.self_dot(j);
        cosine_finish_many(o, sums, q.kernel_self_dot, m);
      }
      return;
    case Op::Euclidean:
      if (len == 128 || len == 768) {
        euclidean_one_acc_avx2_many(q.f32, len, ptrs, m, o);
      } else {
        euclidean_avx2_many(q.f32, len, ptrs, m, o);
      }
      return;
    case Op::Dot:
      break;
  }
  dot_avx2_many(q.f32, len, ptrs, m, o);
  for (std::size_t j = 0; j < m; ++j) o[j] = -o[j];
}

// fast_path_at(op, level, q, operand j) for j < n.
template <class Operands>
void fast_path_many(Op op, SimdLevel level, const VectorRef& q, const Operands& src,
                    std::size_t n, float* out) {
  if (level != SimdLevel::Avx2 || n < 2) {
    for (std::size_t j = 0; j < n; ++j) out[j] = fast_path_at(op, level, q, src.view(j));
    return;
  }
  constexpr std::size_t kChunk = 64;
  for (std::size_t done = 0; done < n; done += kChunk) {
    const std::size_t m = n - done < kChunk ? n - done : kChunk;
    Operands part = src;
    if constexpr (std::is_same_v<Operands, ViewOperands>) {
      part.vs += done;
    } else {
      part.cells += done;
    }
    fast_path_group(op, q, part, m, out + done);
  }
}

// The fast path through the members themselves, norms recomputed: the path
// when the cached sums cannot stand for the members' own.
float member_fast_path(Op op, const VectorRef& a, const VectorRef& b) noexcept {
  const float* x = a.f32;
  const float* y = b.f32;
#define LUMORA_DIM_CASE(N)                                 \
  case N:                                                  \
    switch (op) {                                          \
      case Op::Cosine: return cosine_dim_##N(x, y);        \
      case Op::Euclidean: return euclidean_dim_##N(x, y);  \
      case Op::Dot: return -dot_dim_##N(x, y);             \
    }                                                      \
    break;
  switch (a.size) {
    LUMORA_DIM_CASE(128)
    LUMORA_DIM_CASE(256)
    LUMORA_DIM_CASE(384)
    LUMORA_DIM_CASE(512)
    LUMORA_DIM_CASE(768)
    LUMORA_DIM_CASE(1536)
    default:
      break;
  }
#undef LUMORA_DIM_CASE
  const SimdLevel level = dispatch_simd_level();
  switch (op) {
    case Op::Cosine: return cosine_distance(level, a.floats(), b.floats());
    case Op::Euclidean: return std::sqrt(l2_squared(level, a.floats(), b.floats()));
    case Op::Dot: break;
  }
  return -dot(level, a.floats(), b.floats());
}

// Whether the members' level (simd_level()) is the one the cached sums were
// computed at (dispatch_simd_level()); the second is a copy of the first, so
// this holds in every process.
bool sums_match_members() noexcept {
  static const bool kMatch = simd_level() == dispatch_simd_level();
  return kMatch;
}

}  // namespace

float split_self_dot(const float* v, std::uint64_t n) noexcept {
  if (!has_split_cosine(n) || simd_level() != SimdLevel::Avx2) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  float s;
  split_dot_avx2_many(v, static_cast<std::size_t>(n), &v, 1, &s);
  return s;
}

float fast_path_distance_at(std::uint8_t metric, SimdLevel level, const VectorRef& a,
                            const VectorRef& b) noexcept {
  return fast_path_at(op_of(metric), level, a, b);
}

float metric_distance_by(std::uint8_t metric, const VectorRef& a, const VectorRef& b) {
  const Op op = op_of(metric);
  if (a.is_f32() && b.is_f32()) {
    if (has_fast_path(a.size)) {
      if (!sums_match_members()) return member_fast_path(op, a, b);
      return fast_path_at(op, dispatch_simd_level(), a, b);
    }
    return fallback_from_floats(op, a.f32, a.size, a.sum_squares, b.f32, b.size, b.sum_squares);
  }
  // Another precision: both operands are compared in f32.
  WidenBuffers& w = t_widen();
  const float* pa = a.f32;
  const float* pb = b.f32;
  if (!a.is_f32()) {
    widen(a, w.a);
    pa = w.a.data();
  }
  if (!b.is_f32()) {
    widen(b, w.b);
    pb = w.b.data();
  }
  return fallback_from_floats(op, pa, a.size, a.sum_squares, pb, b.size, b.sum_squares);
}

float metric_distance(const HnswIndex& index, const VectorRef& a, const VectorRef& b) {
  return metric_distance_by(index.config.metric, a, b);
}

float metric_distance(const HnswIndex& index, const QuantizedVector& a, const QuantizedVector& b) {
  const bool a_ok = !a.is_f32() || a.f32.contiguous();
  const bool b_ok = !b.is_f32() || b.f32.contiguous();
  if (!a_ok || !b_ok) {
    // Only the stored-vector distances accept (and reject) such an operand.
    const Op op = op_of(index.config.metric);
    if (op == Op::Cosine) return quantized_cosine_distance(a, b);
    if (op == Op::Euclidean) return quantized_euclidean_distance(a, b);
    return -quantized_dot(a, b);
  }
  return metric_distance(index, make_vector_ref(a), make_vector_ref(b));
}

float distance_from_dot(std::uint8_t metric, const VectorRef& a, const VectorRef& b) {
  float d;
  if (a.is_f32() && b.is_f32()) {
    d = inorder_dot(a.f32, b.f32, static_cast<std::size_t>(a.size < b.size ? a.size : b.size));
  } else {
    WidenBuffers& w = t_widen();
    const float* pa = a.f32;
    const float* pb = b.f32;
    if (!a.is_f32()) {
      widen(a, w.a);
      pa = w.a.data();
    }
    if (!b.is_f32()) {
      widen(b, w.b);
      pb = w.b.data();
    }
    d = inorder_dot(pa, pb, static_cast<std::size_t>(a.size < b.size ? a.size : b.size));
  }
  switch (op_of(metric)) {
    case Op::Cosine: return 1.0f - d;
    case Op::Euclidean: return std::sqrt(2.0f - (d + d));
    case Op::Dot: break;
  }
  return -d;
}

float distance_from_dot(std::uint8_t metric, const QuantizedVector& a, const QuantizedVector& b) {
  const float d = quantized_dot(a, b);
  switch (op_of(metric)) {
    case Op::Cosine: return 1.0f - d;
    case Op::Euclidean: return std::sqrt(2.0f - (d + d));
    case Op::Dot: break;
  }
  return -d;
}

void metric_distance_many(std::uint8_t metric, const VectorRef& q, const VectorRef* const* vs,
                          std::size_t n, float* out) {
  const Op op = op_of(metric);
  bool batch = n >= 2 && dispatch_simd_level() >= SimdLevel::Avx2;
  if (batch) {
    for (std::size_t j = 0; j < n; ++j) {
      if (vs[j]->size != q.size || vs[j]->precision != q.precision) {
        batch = false;
        break;
      }
    }
  }
  if (batch && q.is_f32() && has_fast_path(q.size)) {
    // Every operand is F32 of the query's length.
    if (sums_match_members()) {
      fast_path_many(op, dispatch_simd_level(), q, ViewOperands{vs}, n, out);
      return;
    }
    batch = false;
  }
  if (!batch) {
    for (std::size_t j = 0; j < n; ++j) out[j] = metric_distance_by(metric, q, *vs[j]);
    return;
  }
  const std::size_t len = static_cast<std::size_t>(q.size);
  const float* ptrs_inline[64];
  std::vector<const float*> ptrs_heap;
  const float** ptrs = ptrs_inline;
  if (n > 64) {
    ptrs_heap.resize(n);
    ptrs = ptrs_heap.data();
  }
  const float* qf = q.f32;
  WidenBuffers& w = t_widen();
  if (!q.is_f32()) {
    // Widen the query and every vector once, then run on the widened floats.
    widen(q, w.a);
    qf = w.a.data();
    if (len != 0 && n > SIZE_MAX / len) fatal("allocation size overflow");
    w.many.resize(n * len);
    for (std::size_t j = 0; j < n; ++j) {
      float* dst = w.many.data() + j * len;
      const VectorRef& v = *vs[j];
      if (v.precision == Precision::F16) {
        for (std::size_t i = 0; i < len; ++i) dst[i] = f16_to_f32(v.h[i]);
      } else {
        for (std::size_t i = 0; i < len; ++i) dst[i] = bf16_to_f32(v.h[i]);
      }
      ptrs[j] = dst;
    }
  } else {
    for (std::size_t j = 0; j < n; ++j) ptrs[j] = vs[j]->f32;
  }
  inorder_sums_avx2_many(op == Op::Euclidean, qf, len, ptrs, n, out);
  if (op == Op::Cosine) {
    float sq[64];
    for (std::size_t done = 0; done < n; done += 64) {
      const std::size_t m = n - done < 64 ? n - done : 64;
      for (std::size_t j = 0; j < m; ++j) sq[j] = vs[done + j]->sum_squares;
      fallback_cosine_finish_many(out + done, sq, q.sum_squares, m);
    }
    return;
  }
  for (std::size_t j = 0; j < n; ++j) {
    out[j] = finish_fallback(op, out[j], q.sum_squares, vs[j]->sum_squares);
  }
}

void metric_distance_cells(std::uint8_t metric, const VectorSlots& slots, const VectorRef& q,
                           const NodeCell* const* cells, std::size_t n, float* out) {
  if (q.is_f32() && slots.precision() == Precision::F32 && q.size == slots.dimension() &&
      has_fast_path(q.size) && sums_match_members()) {
    fast_path_many(op_of(metric), dispatch_simd_level(), q, CellOperands{&slots, cells}, n, out);
    return;
  }
  constexpr std::size_t kChunk = 32;
  VectorRef refs[kChunk];
  const VectorRef* ptrs[kChunk];
  for (std::size_t done = 0; done < n; done += kChunk) {
    const std::size_t m = n - done < kChunk ? n - done : kChunk;
    for (std::size_t j = 0; j < m; ++j) {
      refs[j] = cell_vector(slots, *cells[done + j]);
      ptrs[j] = &refs[j];
    }
    metric_distance_many(metric, q, ptrs, m, out + done);
  }
}

}  // namespace lumora
