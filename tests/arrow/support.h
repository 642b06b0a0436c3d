// Shared pieces of the Arrow IPC tests: calling the export with standard
// error captured, deterministic vectors, and the own-query check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lumora_index.h"

namespace lumora::test::arrow {

struct HandleDeleter {
  void operator()(IndexHandle* h) const { hnsw_free(h); }
};
using Handle = std::unique_ptr<IndexHandle, HandleDeleter>;

inline Handle new_index(std::size_t dim) { return Handle(hnsw_new(dim, 0, 0)); }

struct Outcome {
  int rc;
  std::string printed;     // what went to standard error
  std::string last_error;  // hnsw_arrow_ipc_last_error, "<null>" for NULL
};

inline Outcome ingest(IndexHandle* h, const std::uint8_t* data, std::size_t len) {
  testing::internal::CaptureStderr();
  const int rc = hnsw_insert_arrow_ipc(h, data, len);
  std::string printed = testing::internal::GetCapturedStderr();
  const char* last = hnsw_arrow_ipc_last_error();
  return {rc, std::move(printed), last == nullptr ? "<null>" : last};
}

template <class Bytes>
Outcome ingest(IndexHandle* h, const Bytes& b) {
  return ingest(h, b.data(), b.size());
}

// The failure of an ingestion: -1, the one line on standard error, and the
// same text in the calling thread's slot.
inline void expect_failure(const Outcome& o, const std::string& text) {
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.printed, "[Lumora Arrow IPC Error] " + text + "\n");
  EXPECT_EQ(o.last_error, text);
}

// Row `id` of a deterministic set: distinct directions for distinct ids.
// The same formula is used by the fixture writer (exact in both languages:
// one double division and subtraction, then rounding to float).
inline float vector_value(std::uint64_t id, std::uint64_t j) {
  const std::uint64_t h = (id * 2654435761u + j * 40503u + (id * j) % 977u) % 1999u;
  return static_cast<float>(static_cast<double>(h) / 1000.0 - 1.0);
}

inline std::vector<float> rows_of(const std::vector<std::uint64_t>& ids, std::size_t dim) {
  std::vector<float> v;
  v.reserve(ids.size() * dim);
  for (std::uint64_t id : ids)
    for (std::size_t j = 0; j < dim; ++j) v.push_back(vector_value(id, j));
  return v;
}

inline std::vector<std::uint64_t> id_range(std::uint64_t first, std::size_t n) {
  std::vector<std::uint64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = first + i;
  return ids;
}

// Every id is the nearest answer to its own vector.
inline void expect_found_by_own_query(IndexHandle* h, const std::vector<std::uint64_t>& ids,
                                      std::size_t dim) {
  ASSERT_EQ(hnsw_set_ef_search(h, 200), 0);
  std::size_t missed = 0;
  for (std::uint64_t id : ids) {
    std::vector<float> q(dim);
    for (std::size_t j = 0; j < dim; ++j) q[j] = vector_value(id, j);
    FfiSearchResult out[1];
    std::size_t n = 0;
    ASSERT_EQ(hnsw_search(h, q.data(), dim, 1, out, &n), 0);
    if (n != 1 || out[0].id_lo != id || out[0].id_hi != 0) ++missed;
  }
  EXPECT_EQ(missed, 0u) << "of " << ids.size() << " rows";
}

}  // namespace lumora::test::arrow
