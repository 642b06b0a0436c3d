/*
 * Lumora: an in-process approximate-nearest-neighbour index for dense float
 * vectors, built on an HNSW graph.
 *
 * Conventions
 *  - Status results are 0 for success and -1 for failure; the cause of a
 *    failure is not reported (the Arrow IPC ingestion also prints its error
 *    text to standard error).
 *  - Identifiers are 128 bits, passed as two 64-bit halves (low, high); the
 *    batch and Arrow IPC paths take 64-bit identifiers (high half zero).
 *  - Every buffer passed in is only read (or, for results, written) during the
 *    call. Any number of threads may call the library at once, but a handle
 *    must not be used while or after hnsw_free releases it.
 *  - Every index uses the cosine distance, 32-bit float storage and no product
 *    quantization. Nothing is saved or loaded.
 */
#ifndef LUMORA_INDEX_H
#define LUMORA_INDEX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(LUMORA_BUILDING_LIBRARY)
#define LUMORA_API __declspec(dllexport)
#else
#define LUMORA_API __declspec(dllimport)
#endif
#else
#define LUMORA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of one index. */
typedef struct IndexHandle IndexHandle;

/* One search answer, 24 bytes. Bytes 20-23 (reserved) are never written by
 * the library: they keep whatever the caller's memory held. */
typedef struct FfiSearchResult {
  uint64_t id_lo;    /* low 64 bits of the identifier */
  uint64_t id_hi;    /* high 64 bits of the identifier */
  float distance;    /* distance under the index metric; smaller is nearer */
  uint32_t reserved; /* not written */
} FfiSearchResult;

#if defined(__cplusplus)
static_assert(sizeof(FfiSearchResult) == 24, "FfiSearchResult must be 24 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(FfiSearchResult) == 24, "FfiSearchResult must be 24 bytes");
#else
/* Before C11: a negative array size if the record is not 24 bytes. */
typedef char lumora_ffi_search_result_is_24_bytes[sizeof(FfiSearchResult) == 24 ? 1 : -1];
#endif

/* ---- Lifecycle and getters ---------------------------------------------- */

/* Creates an index for vectors of `dimension` floats. m = 0 selects 16 and
 * ef_construction = 0 selects 100; no argument is rejected. Never NULL. */
LUMORA_API IndexHandle* hnsw_new(size_t dimension, size_t m, size_t ef_construction);

/* Releases the index. NULL does nothing. */
LUMORA_API void hnsw_free(IndexHandle* handle);

/* The index dimension; 0 for NULL. */
LUMORA_API size_t hnsw_dimension(const IndexHandle* handle);

/* Number of distinct identifiers stored; 0 for NULL. */
LUMORA_API size_t hnsw_len(const IndexHandle* handle);

/* The search breadth (initially 50); 0 for NULL. */
LUMORA_API size_t hnsw_get_ef_search(const IndexHandle* handle);

/* Sets the search breadth; -1 (nothing changed) for NULL or ef_search 0. */
LUMORA_API int hnsw_set_ef_search(IndexHandle* handle, size_t ef_search);

/* ---- Insertion ------------------------------------------------------------ */

/* Inserts one vector of `len` floats (must equal the dimension; a vector of
 * another length is refused without being read). A vector holding a NaN or
 * an infinity is refused before anything is stored. An identifier that is
 * already stored is replaced. 0 or -1. */
LUMORA_API int hnsw_insert(IndexHandle* handle, uint64_t id_lo, uint64_t id_hi,
                           const float* vector, size_t len);

/* As hnsw_insert, but an identifier that is already stored is refused (-1). */
LUMORA_API int hnsw_insert_flat(IndexHandle* handle, uint64_t id_lo, uint64_t id_hi,
                                const float* vector, size_t len);

/* Inserts `count` rows of `dim` floats (row i at vectors[i*dim]) under 64-bit
 * identifiers, building the graph in parallel. Returns the number of rows
 * inserted (the low 32 bits of the count, read as an int), or -1: NULL
 * pointer, count 0, count * dim beyond what memory can hold, or dim other
 * than the index dimension, or a row holding a NaN or an infinity. Nothing is
 * inserted on -1.
 * While LUMORA_BATCH_SAFE_MODE is "1" or "true" (any case; read on every
 * call) the rows are inserted one at a time instead: rows of the wrong length
 * or holding a NaN or an infinity are skipped rather than failing the call, the result is the number of rows
 * inserted, and the first such call prints a warning to standard error. */
LUMORA_API int hnsw_insert_batch(IndexHandle* handle, const uint64_t* ids,
                                 const float* vectors, size_t count, size_t dim);

/* As hnsw_insert_batch, without profiling timings; up to 256 identifiers are
 * widened without a heap allocation. */
LUMORA_API int hnsw_insert_batch_flat(IndexHandle* handle, const uint64_t* ids,
                                      const float* vectors, size_t count, size_t dim);

/* Inserts the rows of the Arrow IPC stream held in the `len` bytes at `data`
 * (streaming format, with or without the continuation marker; uncompressed
 * bodies). The schema must be exactly two columns: a UInt64 identifier column
 * followed by a FixedSizeList<Float32> vector column whose list size is the
 * index dimension; names, nullability and metadata are not looked at, and
 * null slots are inserted with the values they hold. Each record batch goes
 * through the parallel batch insertion; batches of 0 rows are skipped.
 * Returns the number of rows inserted (the low 32 bits of the count, read as
 * an int), or -1: NULL handle or data, len 0 (nothing printed), or any error
 * of the stream, its schema or an insertion, whose text is printed to
 * standard error as one line "[Lumora Arrow IPC Error] <text>". Rows of
 * batches inserted before a failure stay inserted. A malformed stream is
 * reported, whatever it announces; `data` may be at any address. */
LUMORA_API int hnsw_insert_arrow_ipc(IndexHandle* handle, const uint8_t* data, size_t len);

/* The error text (without the "[Lumora Arrow IPC Error] " prefix) of the
 * calling thread's last hnsw_insert_arrow_ipc call, or NULL when that call
 * succeeded, failed on its arguments, or the thread has made none. The text
 * stays owned by the library and is valid until the thread's next
 * hnsw_insert_arrow_ipc call or its exit. */
LUMORA_API const char* hnsw_arrow_ipc_last_error(void);

/* ---- Search --------------------------------------------------------------- */
/* The three searches write min(k, found) records, nearest first, to `out`
 * and that count to `out_count`; 0 on success, -1 on a NULL pointer, a query
 * of the wrong length or one holding a NaN or an infinity (out and out_count
 * untouched). `out` must have
 * room for k records; no more records are written than vectors were ever
 * inserted into the index. k = 0 writes no record. An empty index gives 0
 * results. The search breadth is max(ef_search, k). */

/* Standard search. */
LUMORA_API int hnsw_search(const IndexHandle* handle, const float* query, size_t query_len,
                           size_t k, FfiSearchResult* out, size_t* out_count);

/* Search over dense node numbers with distances straight from the kernels. */
LUMORA_API int hnsw_search_fast(const IndexHandle* handle, const float* query,
                                size_t query_len, size_t k, FfiSearchResult* out,
                                size_t* out_count);

/* Fast search reading layer 0 from the flat neighbour cache (the fast search
 * while no cache has been built). */
LUMORA_API int hnsw_search_ultra(const IndexHandle* handle, const float* query,
                                 size_t query_len, size_t k, FfiSearchResult* out,
                                 size_t* out_count);

/* Snapshots every node's layer-0 neighbours into the flat cache. Later
 * insertions do not update it. 0, or -1 for NULL. */
LUMORA_API int hnsw_build_flat_cache(IndexHandle* handle);

/* ---- Profiling ------------------------------------------------------------ */
/* Profiling is switched on by LUMORA_PROFILING=1 or true (read once, on first
 * use) or by lumora_profiling_enable. The environment is read before either
 * export sets the switch, so what enable and disable set always holds. */

LUMORA_API void lumora_profiling_enable(void);
LUMORA_API void lumora_profiling_disable(void);

/* Adds one sample named `name` while profiling is on. */
LUMORA_API void lumora_profiling_record(const char* name, uint64_t duration_ns, uint64_t count);

/* While profiling is on: prints a summary table to standard error and writes a
 * JSON report to LUMORA_PROFILE_FILE (default /tmp/lumora_profile.json). */
LUMORA_API void lumora_profiling_dump(void);

#ifdef __cplusplus
}
#endif

#endif /* LUMORA_INDEX_H */
