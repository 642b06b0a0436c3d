// hnswlib for the comparison programs. hnswlib picks its distance functions
// from the compiler's instruction-set macros. These targets are built for the
// baseline, so give hnswlib the AVX2 code its users get from -march=native on
// this kind of machine: the functions of its header are compiled for AVX2 and
// FMA, and its AVX paths are selected directly (it checks the processor again
// at run time). Include before any other inclusion of <hnswlib/hnswlib.h>.
#pragma once

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,popcnt")
#endif
#define NO_MANUAL_VECTORIZATION
#define USE_SSE
#define USE_AVX
#include <hnswlib/hnswlib.h>
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
