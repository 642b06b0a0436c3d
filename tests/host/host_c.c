/* A host program written in C, linked against the shared library through the
 * public header only: it creates, fills, searches and frees indexes the way
 * an application would, and checks the edge cases of the interface. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lumora_index.h"

/* Incremented by CHECK and read at the end of main, so one run reports every check that failed
   before turning the total into an exit status. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement, so it can stand as the unbraced body of
   an if or a for, as the tests below use it. A failed condition is counted and execution goes on,
   so code after a CHECK must not rely on it having held. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* The three search entry points share this signature, which lets one loop put each of them through
   the same checks. */
typedef int (*search_fn)(const IndexHandle*, const float*, size_t, size_t, FfiSearchResult*,
                         size_t*);
/* The position in this array also indexes search_names and the hits counters, so the orders must
   stay the same. */
static const search_fn searches[3] = {hnsw_search, hnsw_search_fast, hnsw_search_ultra};
static const char* const search_names[3] = {"hnsw_search", "hnsw_search_fast",
                                            "hnsw_search_ultra"};

#define SENTINEL 0xA5u

/* Every byte of the array set to the sentinel. */
static void fill_sentinel(FfiSearchResult* out, size_t n) { memset(out, SENTINEL, n * sizeof *out); }

/* Compares the whole record byte by byte, including the bytes after the distance that no named
   field covers, so even a stray write there is noticed. */
static int untouched(const FfiSearchResult* r) {
  const unsigned char* b = (const unsigned char*)r;
  size_t i;
  for (i = 0; i < sizeof *r; ++i)
    if (b[i] != SENTINEL) return 0;
  return 1;
}

/* Bytes 20-23 of a record, as the host put them. */
static int reserved_kept(const FfiSearchResult* r) {
  const unsigned char* b = (const unsigned char*)r;
  return b[20] == SENTINEL && b[21] == SENTINEL && b[22] == SENTINEL && b[23] == SENTINEL;
}

/* The fixed seed makes each run draw the same vectors, so the recall figures can be compared
   between runs. */
static uint32_t rng_state = 12345u;
static float frand(void) {
  /* Unsigned arithmetic wraps modulo 2^32, which the generator depends on. */
  rng_state = rng_state * 1664525u + 1013904223u;
  /* Takes sixteen bits from the middle of the state and maps them to [-1, 1): 0 gives -1, 32768
     gives 0 and 65535 gives about 0.99997. */
  return (float)((rng_state >> 8) & 0xFFFF) / 32768.0f - 1.0f;
}

/* Reference distance for the recall test, summed in double so that its rounding hardly affects the
   ranking. Both vectors need a nonzero norm, since the result divides by the product of the norms. */
static double cosine(const float* a, const float* b, size_t dim) {
  double dot = 0, na = 0, nb = 0;
  size_t i;
  for (i = 0; i < dim; ++i) {
    dot += (double)a[i] * b[i];
    na += (double)a[i] * a[i];
    nb += (double)b[i] * b[i];
  }
  return 1.0 - dot / (sqrt(na) * sqrt(nb));
}

static void test_layout_and_lifecycle(void) {
  IndexHandle* h;
  CHECK(sizeof(FfiSearchResult) == 24);
  CHECK(offsetof(FfiSearchResult, id_lo) == 0);
  CHECK(offsetof(FfiSearchResult, id_hi) == 8);
  /* The four-byte float at 16 ends at byte 20, which leaves bytes 20-23 of the 24-byte record to
     reserved_kept. */
  CHECK(offsetof(FfiSearchResult, distance) == 16);

  /* Zero is accepted for all three arguments: the handle is valid, has dimension 0 and reports a
     search ef of 50. */
  h = hnsw_new(0, 0, 0);
  CHECK(h != NULL);
  CHECK(hnsw_dimension(h) == 0 && hnsw_len(h) == 0 && hnsw_get_ef_search(h) == 50);
  hnsw_free(h);

  h = hnsw_new(128, 0, 0);
  CHECK(hnsw_dimension(h) == 128);
  /* A refused setting must leave the previous value in force, hence the second half of the check. */
  CHECK(hnsw_set_ef_search(h, 0) == -1 && hnsw_get_ef_search(h) == 50);
  CHECK(hnsw_set_ef_search(h, 1000000) == 0 && hnsw_get_ef_search(h) == 1000000);
  hnsw_free(h);

  hnsw_free(NULL);
  /* The getters answer 0 for a null handle, while the calls that report a status answer -1. */
  CHECK(hnsw_dimension(NULL) == 0 && hnsw_len(NULL) == 0 && hnsw_get_ef_search(NULL) == 0);
  CHECK(hnsw_set_ef_search(NULL, 5) == -1);
  CHECK(hnsw_build_flat_cache(NULL) == -1);
}

static void test_insertion(void) {
  IndexHandle* h = hnsw_new(4, 0, 0);
  const float a[4] = {1, 2, 3, 4}, b[4] = {4, 3, 2, 1};
  CHECK(hnsw_insert(h, 1, 0, NULL, 0) == -1);
  CHECK(hnsw_insert_flat(h, 1, 0, NULL, 4) == -1);
  CHECK(hnsw_insert(h, 1, 0, a, 0) == -1);
  CHECK(hnsw_insert(h, 1, 0, a, 3) == -1);
  CHECK(hnsw_insert_flat(h, 1, 0, a, 5) == -1);
  /* None of the refused calls above may have left a partial entry behind. */
  CHECK(hnsw_len(h) == 0);
  CHECK(hnsw_insert(h, 1, 0, a, 4) == 0);
  CHECK(hnsw_insert(h, 1, 0, b, 4) == 0); /* same identifier: replaced */
  CHECK(hnsw_len(h) == 1);
  /* Unlike hnsw_insert, the flat insert refuses an identifier that is already present, whichever
     call stored it. */
  CHECK(hnsw_insert_flat(h, 1, 0, a, 4) == -1);
  /* An identifier with all 128 bits set is an ordinary one and not a reserved marker. */
  CHECK(hnsw_insert_flat(h, UINT64_MAX, UINT64_MAX, a, 4) == 0);
  CHECK(hnsw_insert_flat(h, UINT64_MAX, UINT64_MAX, b, 4) == -1);
  CHECK(hnsw_len(h) == 2);
  hnsw_free(h);
}

static void test_search_edges(void) {
  IndexHandle* empty = hnsw_new(4, 0, 0);
  IndexHandle* h = hnsw_new(4, 0, 0);
  /* The fifth element keeps the calls that pass length 5 inside the array; the stored vector is
     the first four. */
  const float q[5] = {0.5f, 0.25f, -1.0f, 2.0f, 9.0f};
  FfiSearchResult out[4];
  size_t count;
  int s, i;
  CHECK(hnsw_insert(h, 0x1111, 0x2222000000000000ull, q, 4) == 0);
  CHECK(hnsw_build_flat_cache(empty) == 0);
  for (s = 0; s < 3; ++s) {
    search_fn fn = searches[s];
    fill_sentinel(out, 4);
    /* An arbitrary value that no search here would produce, so the check after the refused calls
       can tell that count was not written. */
    count = 77;
    CHECK(fn(NULL, q, 4, 2, out, &count) == -1);
    CHECK(fn(h, NULL, 4, 2, out, &count) == -1);
    CHECK(fn(h, q, 4, 2, NULL, &count) == -1);
    /* A null output array is refused even when zero results are asked for. */
    CHECK(fn(h, q, 4, 0, NULL, &count) == -1);
    CHECK(fn(h, q, 4, 2, out, NULL) == -1);
    CHECK(fn(h, q, 3, 2, out, &count) == -1);
    CHECK(fn(h, q, 5, 2, out, &count) == -1);
    /* The query length is checked even when the index holds nothing to compare with. */
    CHECK(fn(empty, q, 5, 2, out, &count) == -1);
    CHECK(count == 77);
    CHECK(fn(h, q, 4, 0, out, &count) == 0 && count == 0);
    CHECK(fn(empty, q, 4, 4, out, &count) == 0 && count == 0);
    for (i = 0; i < 4; ++i) CHECK(untouched(&out[i]));

    /* Four results are requested but one vector is stored, so just out[0] may be written and the
       other three records must keep the sentinel. */
    CHECK(fn(h, q, 4, 4, out, &count) == 0);
    if (count != 1) fprintf(stderr, "%s: count %zu\n", search_names[s], count);
    CHECK(count == 1);
    CHECK(out[0].id_lo == 0x1111 && out[0].id_hi == 0x2222000000000000ull);
    /* The query equals the stored vector, but rounding may leave a distance slightly off zero. */
    CHECK(fabsf(out[0].distance) < 1e-5f);
    CHECK(reserved_kept(&out[0]));
    for (i = 1; i < 4; ++i) CHECK(untouched(&out[i]));
  }
  hnsw_free(empty);
  hnsw_free(h);
}

/* Batches, then every search path compared with a brute-force search. */
static void test_batch_and_recall(void) {
  enum { N = 3000, DIM = 24, Q = 50, K = 10 };
  float* rows = malloc(sizeof(float) * N * DIM);
  uint64_t* ids = malloc(sizeof(uint64_t) * N);
  float queries[Q * DIM];
  IndexHandle* h = hnsw_new(DIM, 0, 0);
  size_t i, j, q;
  int s, hits[3] = {0, 0, 0};
  for (i = 0; i < (size_t)N * DIM; ++i) rows[i] = frand();
  for (i = 0; i < (size_t)Q * DIM; ++i) queries[i] = frand();
  /* The top bit is set so that an identifier squeezed through a signed or narrower type would come
     back changed. */
  for (i = 0; i < N; ++i) ids[i] = 0x8000000000000000ull + i;

  CHECK(hnsw_insert_batch(h, ids, rows, 0, DIM) == -1);
  CHECK(hnsw_insert_batch(h, NULL, rows, 10, DIM) == -1);
  CHECK(hnsw_insert_batch_flat(h, ids, NULL, 10, DIM) == -1);
  CHECK(hnsw_insert_batch(h, ids, rows, 10, DIM - 1) == -1);
  CHECK(hnsw_insert_batch_flat(h, ids, rows, 10, DIM + 1) == -1);
  /* With a 64-bit size_t the count is 2^63, and 2^63 * 2 wraps to 0. The call must be refused
     before a size computed that way is used. */
  CHECK(hnsw_insert_batch(h, ids, rows, (SIZE_MAX / 2) + 1, 2) == -1);
  CHECK(hnsw_len(h) == 0);
  CHECK(hnsw_insert_batch_flat(h, ids, rows, 256, DIM) == 256);
  /* On success a batch returns the number of rows inserted, here 3000 - 256 = 2744, rather than 0. */
  CHECK(hnsw_insert_batch(h, ids + 256, rows + 256 * DIM, N - 256, DIM) == N - 256);
  CHECK(hnsw_len(h) == N);
  CHECK(hnsw_build_flat_cache(h) == 0);
  CHECK(hnsw_set_ef_search(h, 100) == 0);

  for (q = 0; q < Q; ++q) {
    const float* query = &queries[q * DIM];
    size_t truth[K];
    double tdist[K];
    /* Larger than any cosine distance, which is at most about 2, so the first ten rows fill the
       list. */
    for (j = 0; j < K; ++j) tdist[j] = 1e30;
    for (i = 0; i < N; ++i) { /* insertion into a sorted top-K */
      double d = cosine(&rows[i * DIM], query, DIM);
      if (d < tdist[K - 1]) {
        size_t p = K - 1;
        /* Shifts worse entries down one place: with 0.1, 0.3, 0.5 at the end of the list, a new
           0.2 drops 0.5, moves 0.3 back and lands after 0.1. */
        while (p > 0 && tdist[p - 1] > d) {
          tdist[p] = tdist[p - 1];
          truth[p] = truth[p - 1];
          --p;
        }
        tdist[p] = d;
        truth[p] = i;
      }
    }
    for (s = 0; s < 3; ++s) {
      FfiSearchResult out[K];
      size_t count = 0;
      fill_sentinel(out, K);
      CHECK(searches[s](h, query, DIM, K, out, &count) == 0);
      CHECK(count == K);
      for (i = 0; i < count; ++i) {
        /* The batch calls take one 64-bit identifier per row, and it comes back in id_lo with the
           high half zero. */
        CHECK(out[i].id_hi == 0);
        CHECK(reserved_kept(&out[i]));
        if (i > 0) CHECK(out[i - 1].distance <= out[i].distance);
        /* A hit counts wherever the row stands in the true top ten, so swapped neighbours cost
           nothing. */
        for (j = 0; j < K; ++j)
          if (out[i].id_lo == ids[truth[j]]) ++hits[s];
      }
    }
  }
  for (s = 0; s < 3; ++s) {
    double recall = hits[s] / (double)(Q * K);
    printf("%s recall@10 %.3f\n", search_names[s], recall);
    /* There are 50 * 10 = 500 true neighbours, so each path must find at least 450 of them. */
    CHECK(recall >= 0.9);
  }
  hnsw_free(h);
  free(rows);
  free(ids);
}

int main(void) {
  test_layout_and_lifecycle();
  test_insertion();
  test_search_edges();
  test_batch_and_recall();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all host checks passed\n");
  return 0;
}
