// Storage precisions of stored vectors, their conversions, and the distances
// between stored vectors of any precision.
//
// Every sum here uses one float accumulator starting at negative zero, takes
// the elements in index order and rounds each product before adding it (no
// fused multiply-add).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumora {

enum class Precision : std::uint8_t { F32 = 0, F16 = 1, BF16 = 2 };

// 0 -> F32, 1 -> F16, every other byte -> BF16.
Precision precision_from_byte(std::uint8_t b) noexcept;

// An owned float array with an element stride. Every array the library builds
// has stride 1; element i lives at storage[i * stride].
struct F32Array {
  std::vector<float> storage;
  std::size_t stride = 1;

  F32Array() = default;
  explicit F32Array(std::vector<float> v) : storage(std::move(v)) {}

  std::size_t size() const noexcept {
    return storage.empty() ? 0 : (storage.size() - 1) / stride + 1;
  }
  bool contiguous() const noexcept { return stride == 1 || size() < 2; }
  // Contiguous view; only meaningful when contiguous().
  std::span<const float> span() const noexcept { return {storage.data(), size()}; }
};

// A stored vector in one of the storage precisions.
struct QuantizedVector {
  Precision precision = Precision::F32;
  F32Array f32;                  // data when precision == F32
  std::vector<std::uint16_t> h;  // binary16 or bfloat16 values otherwise

  std::size_t size() const noexcept {
    return precision == Precision::F32 ? f32.size() : h.size();
  }
  bool is_f32() const noexcept { return precision == Precision::F32; }
  bool is_contiguous_f32() const noexcept { return is_f32() && f32.contiguous(); }
  // The floats of a contiguous F32 vector.
  std::span<const float> floats() const noexcept { return f32.span(); }
};

QuantizedVector quantize(F32Array v, Precision p);
QuantizedVector normalize_and_quantize(F32Array v, Precision p);
F32Array dequantize(const QuantizedVector& v);

float quantized_dot(const QuantizedVector& a, const QuantizedVector& b);
float quantized_cosine_distance(const QuantizedVector& a, const QuantizedVector& b);
float quantized_euclidean_distance(const QuantizedVector& a, const QuantizedVector& b);

// The in-order sums used above, exposed so that callers can cache per-vector
// quantities with bit-identical results.
float inorder_dot(const float* a, const float* b, std::size_t n) noexcept;        // from -0.0
float inorder_sum_squares(const float* a, std::size_t n) noexcept;                 // from -0.0
float inorder_l2_squared(const float* a, const float* b, std::size_t n) noexcept;  // from -0.0

// The position of the first NaN or infinity among the n floats, or n when
// every one is finite. One pass, 16 floats per step.
std::size_t first_non_finite(const float* v, std::size_t n) noexcept;

// Vectors whose magnitude puts their norm out of single-precision reach:
// the in-order sum of squares overflows, or the norm falls below the
// normalisation threshold although an element is non-zero. Such a vector is
// first multiplied by a power of two (exact, except for elements so much
// smaller than the largest that they underflow and cannot matter to its
// direction) that brings its largest magnitude into [0.5, 1), and then
// normalised; normalize_and_quantize does this by itself.
//
// Whether a vector whose norm came out as `norm` (the square root of its sum
// of squares) needs the rescale.
bool norm_out_of_range(float norm, const float* v, std::size_t n) noexcept;
// out[i] = v[i] * 2^e for the e that brings max |v[i]| into [0.5, 1); out
// must hold n floats. A vector of zeros is copied unchanged.
void rescale_by_power_of_two(const float* v, std::size_t n, float* out) noexcept;

// Scalar conversions (binary16 through F16C when present, else software with
// identical results).
std::uint16_t f32_to_f16(float f) noexcept;
float f16_to_f32(std::uint16_t h) noexcept;
std::uint16_t f32_to_f16_soft(float f) noexcept;
float f16_to_f32_soft(std::uint16_t h) noexcept;
std::uint16_t f32_to_bf16(float f) noexcept;
float bf16_to_f32(std::uint16_t h) noexcept;

}  // namespace lumora
