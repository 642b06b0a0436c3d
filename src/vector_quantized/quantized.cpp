#include "vector_quantized/quantized.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/fatal.h"
#include "vector_quantized/half.h"

namespace lumora {

namespace {

// 1e-10 and 1e-8 as the library's constants (bits 0x2EDBE6FF, 0x322BCC77).
constexpr float kNormalizeThreshold = 1e-10f;
constexpr float kCosineGuard = 1e-8f;

// Element i of an array in logical order.
inline float at(const F32Array& v, std::size_t i) noexcept { return v.storage[i * v.stride]; }

// Reads a stored vector as f32 in consecutive windows. A contiguous F32
// vector is read in place; F16 and BF16 are widened exactly into a small
// buffer on the stack, window by window. Widening is exact, so the values and
// therefore every sum are the same as with whole widened copies.
class F32Reader {
 public:
  static constexpr std::size_t kWindow = 256;

  explicit F32Reader(const QuantizedVector& v) : v_(v) {
    if (v.is_f32() && !v.f32.contiguous()) {
      fatal("stored-vector distance on a non-contiguous f32 vector");
    }
  }

  std::size_t size() const noexcept { return v_.size(); }

  // Pointer to elements [from, from + len); len <= kWindow.
  const float* window(std::size_t from, std::size_t len) noexcept {
    switch (v_.precision) {
      case Precision::F32:
        return v_.f32.storage.data() + from;
      case Precision::F16:
        half::widen_f16(v_.h.data() + from, buf_, len);
        return buf_;
      case Precision::BF16:
        break;
    }
    half::widen_bf16(v_.h.data() + from, buf_, len);
    return buf_;
  }

 private:
  const QuantizedVector& v_;
  float buf_[kWindow];
};

struct Sums {
  float dot = -0.0f;
  float aa = -0.0f;
  float bb = -0.0f;
};

// One pass over max(len a, len b) elements: the dot product over the common
// length, each sum of squares over its own operand's length. Every sum is its
// own in-order accumulator, as with separate passes.
Sums cosine_sums(const QuantizedVector& qa, const QuantizedVector& qb) {
  F32Reader ra(qa), rb(qb);
  const std::size_t na = ra.size(), nb = rb.size();
  const std::size_t n = na > nb ? na : nb;
  Sums s;
  for (std::size_t from = 0; from < n; from += F32Reader::kWindow) {
    const std::size_t len = n - from < F32Reader::kWindow ? n - from : F32Reader::kWindow;
    const std::size_t la = from < na ? (na - from < len ? na - from : len) : 0;
    const std::size_t lb = from < nb ? (nb - from < len ? nb - from : len) : 0;
    const float* a = la ? ra.window(from, la) : nullptr;
    const float* b = lb ? rb.window(from, lb) : nullptr;
    const std::size_t lm = la < lb ? la : lb;
    // The three chains side by side over the common part, then the rest of
    // the longer operand's norm.
    for (std::size_t i = 0; i < lm; ++i) {
      s.dot = s.dot + a[i] * b[i];
      s.aa = s.aa + a[i] * a[i];
      s.bb = s.bb + b[i] * b[i];
    }
    for (std::size_t i = lm; i < la; ++i) s.aa = s.aa + a[i] * a[i];
    for (std::size_t i = lm; i < lb; ++i) s.bb = s.bb + b[i] * b[i];
  }
  return s;
}

// acc <- acc + f(a[i], b[i]) over the common length.
template <class Step>
float common_sum(const QuantizedVector& qa, const QuantizedVector& qb, Step step) {
  if (qa.is_f32() && qb.is_f32()) {
    if (!qa.f32.contiguous() || !qb.f32.contiguous()) {
      fatal("stored-vector distance on a non-contiguous f32 vector");
    }
    const std::size_t m = qa.size() < qb.size() ? qa.size() : qb.size();
    return step(-0.0f, qa.f32.storage.data(), qb.f32.storage.data(), m);
  }
  F32Reader ra(qa), rb(qb);
  const std::size_t m = ra.size() < rb.size() ? ra.size() : rb.size();
  float acc = -0.0f;
  for (std::size_t from = 0; from < m; from += F32Reader::kWindow) {
    const std::size_t len = m - from < F32Reader::kWindow ? m - from : F32Reader::kWindow;
    acc = step(acc, ra.window(from, len), rb.window(from, len), len);
  }
  return acc;
}

float dot_from(float acc, const float* a, const float* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) acc = acc + a[i] * b[i];
  return acc;
}

float l2_from(float acc, const float* a, const float* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    acc = acc + d * d;
  }
  return acc;
}

}  // namespace

Precision precision_from_byte(std::uint8_t b) noexcept {
  if (b == 0) return Precision::F32;
  if (b == 1) return Precision::F16;
  return Precision::BF16;
}

float inorder_dot(const float* a, const float* b, std::size_t n) noexcept {
  return dot_from(-0.0f, a, b, n);
}

float inorder_sum_squares(const float* a, std::size_t n) noexcept {
  return dot_from(-0.0f, a, a, n);
}

float inorder_l2_squared(const float* a, const float* b, std::size_t n) noexcept {
  return l2_from(-0.0f, a, b, n);
}

std::size_t first_non_finite(const float* v, std::size_t n) noexcept {
  // A float is a NaN or an infinity exactly when its eight exponent bits
  // are all set. Blocks of 16 are tested together; the block that holds
  // one is then searched element by element.
  const __m128i exp_mask = _mm_set1_epi32(0x7F800000);
  auto bad4 = [&](const float* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_cmpeq_epi32(_mm_and_si128(x, exp_mask), exp_mask);
  };
  std::size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m128i b = _mm_or_si128(_mm_or_si128(bad4(v + i), bad4(v + i + 4)),
                                   _mm_or_si128(bad4(v + i + 8), bad4(v + i + 12)));
    if (_mm_movemask_epi8(b) != 0) break;
  }
  for (; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, v + i, sizeof bits);
    if ((bits & 0x7F800000u) == 0x7F800000u) return i;
  }
  return n;
}

bool norm_out_of_range(float norm, const float* v, std::size_t n) noexcept {
  if (norm == std::numeric_limits<float>::infinity()) return true;
  if (!(norm < kNormalizeThreshold)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] != 0.0f) return true;
  }
  return false;
}

void rescale_by_power_of_two(const float* v, std::size_t n, float* out) noexcept {
  float largest = 0.0f;
  for (std::size_t i = 0; i < n; ++i) largest = std::fmax(largest, std::fabs(v[i]));
  int e = 0;
  if (largest != 0.0f && std::isfinite(largest)) (void)std::frexp(largest, &e);
  // largest = f * 2^e with f in [0.5, 1); ldexp by -e is exact wherever the
  // result is a normal number.
  for (std::size_t i = 0; i < n; ++i) out[i] = std::ldexp(v[i], -e);
}

QuantizedVector quantize(F32Array v, Precision p) {
  QuantizedVector out;
  if (p == Precision::F32) {
    out.precision = Precision::F32;
    out.f32 = std::move(v);
    return out;
  }
  const std::size_t n = v.size();
  out.h.resize(n);
  if (p == Precision::F16) {
    out.precision = Precision::F16;
    if (v.stride == 1) {
      half::narrow_f16(v.storage.data(), out.h.data(), n);
    } else {
      for (std::size_t i = 0; i < n; ++i) out.h[i] = f32_to_f16(at(v, i));
    }
  } else {
    out.precision = Precision::BF16;  // every other precision value
    for (std::size_t i = 0; i < n; ++i) out.h[i] = f32_to_bf16(at(v, i));
  }
  return out;  // v's storage is released here
}

QuantizedVector normalize_and_quantize(F32Array v, Precision p) {
  const std::size_t n = v.size();
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = at(v, i);
    sum = sum + x * x;
  }
  const float norm = std::sqrt(sum);
  const bool overflow = norm == std::numeric_limits<float>::infinity();
  if (!overflow && norm < kNormalizeThreshold) {
    bool nonzero = false;
    for (std::size_t i = 0; i < n && !nonzero; ++i) nonzero = at(v, i) != 0.0f;
    if (!nonzero) return quantize(std::move(v), p);
  }
  std::vector<float> scaled(n);
  if (overflow || norm < kNormalizeThreshold) {
    // Out of reach of the sum (see norm_out_of_range): rescaled by a power
    // of two first, then normalised the same way.
    for (std::size_t i = 0; i < n; ++i) scaled[i] = at(v, i);
    rescale_by_power_of_two(scaled.data(), n, scaled.data());
    const float scaled_norm = std::sqrt(inorder_sum_squares(scaled.data(), n));
    for (std::size_t i = 0; i < n; ++i) scaled[i] = scaled[i] / scaled_norm;
  } else {
    for (std::size_t i = 0; i < n; ++i) scaled[i] = at(v, i) / norm;
  }
  v = F32Array();
  return quantize(F32Array(std::move(scaled)), p);
}

F32Array dequantize(const QuantizedVector& v) {
  F32Array out;
  switch (v.precision) {
    case Precision::F32:
      out.storage = v.f32.storage;
      out.stride = v.f32.stride;
      return out;
    case Precision::F16:
      out.storage.resize(v.h.size());
      half::widen_f16(v.h.data(), out.storage.data(), v.h.size());
      return out;
    case Precision::BF16:
      break;
  }
  out.storage.resize(v.h.size());
  half::widen_bf16(v.h.data(), out.storage.data(), v.h.size());
  return out;
}

float quantized_dot(const QuantizedVector& a, const QuantizedVector& b) {
  return common_sum(a, b, dot_from);
}

float quantized_euclidean_distance(const QuantizedVector& a, const QuantizedVector& b) {
  return std::sqrt(common_sum(a, b, l2_from));
}

float quantized_cosine_distance(const QuantizedVector& a, const QuantizedVector& b) {
  const Sums s = cosine_sums(a, b);
  return 1.0f - s.dot / (std::sqrt(s.aa) * std::sqrt(s.bb) + kCosineGuard);
}

}  // namespace lumora
