// Level-2 kernels for many stored vectors against one query at once.
//
// Every function gives out[j], for each j < count, bit for bit the value of
// the single-vector computation it names for the query q and vector vs[j]
// (each of q's n elements): vector j keeps its own accumulators and runs
// exactly that computation's sequence of operations, fold and tail, with the
// query as the first operand everywhere. Only the vectors are interleaved,
// so their dependency chains overlap instead of waiting on one another.
// They use AVX2 and FMA: call them only at level 2 (SimdLevel::Avx2).
#pragma once

#include <cstddef>

namespace lumora {

// dot_avx2(q, vs[j]). Vectors go in groups of 8; `prefetch_bytes` above 128
// fetches bytes [128, prefetch_bytes) of the next group's vectors while one
// group is measured. Without prefetching and for n a multiple of 32 the last
// group is padded to the full width.
void dot_avx2_many(const float* q, std::size_t n, const float* const* vs, std::size_t count,
                   float* out, std::size_t prefetch_bytes = 0) noexcept;

// The dot product of the fused cosine kernels (cosine_dim_768 and
// cosine_dim_1536 at level 2): even 8-element chunks into one accumulator,
// odd ones into another, fold of their lane sum. n is a multiple of 16.
void split_dot_avx2_many(const float* q, std::size_t n, const float* const* vs,
                         std::size_t count, float* out) noexcept;

// euclidean_dim_128 and euclidean_dim_768 at level 2: one accumulator of
// squared differences, fold, square root. n is a multiple of 8.
void euclidean_one_acc_avx2_many(const float* q, std::size_t n, const float* const* vs,
                                 std::size_t count, float* out) noexcept;

// The square root of l2_squared_avx2(q, vs[j]). n is a multiple of 32.
void euclidean_avx2_many(const float* q, std::size_t n, const float* const* vs,
                         std::size_t count, float* out) noexcept;

// The in-order sums of the stored-vector distances: r <- r + q[i] * v[i]
// (`squared`: r <- r + (q[i] - v[i]) * (q[i] - v[i])) for i < n in order,
// from -0.0, multiplying and then adding, with the accumulator as the first
// operand of every addition and the query of every product (so that a NaN
// meeting a NaN comes out as in the one-at-a-time loop). Each vector takes
// one lane; up to 32 vectors share one pass.
void inorder_sums_avx2_many(bool squared, const float* q, std::size_t n, const float* const* vs,
                            std::size_t count, float* out) noexcept;

}  // namespace lumora
