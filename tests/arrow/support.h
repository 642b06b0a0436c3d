// Shared pieces of the Arrow IPC tests: calling the export with standard
// error captured, deterministic vectors, and the own-query check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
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

// Every id is the nearest answer to its own vector. The formula gives a few
// rows that point in nearly the same direction (ids 1002 and 1047 of the
// four-dimensional fixtures lie 1.2e-7 apart under the cosine distance, less
// than the distance's rounding near zero), so the other row may come first
// at a distance as small as the own row's: the own row then counts as found
// when both it and the first answer lie within that rounding of zero.
inline void expect_found_by_own_query(IndexHandle* h, const std::vector<std::uint64_t>& ids,
                                      std::size_t dim) {
  constexpr float kRounding = 4 * std::numeric_limits<float>::epsilon();
  constexpr std::size_t kTies = 8;
  ASSERT_EQ(hnsw_set_ef_search(h, 200), 0);
  std::size_t missed = 0;
  for (std::uint64_t id : ids) {
    std::vector<float> q(dim);
    for (std::size_t j = 0; j < dim; ++j) q[j] = vector_value(id, j);
    FfiSearchResult out[kTies];
    std::size_t n = 0;
    ASSERT_EQ(hnsw_search(h, q.data(), dim, kTies, out, &n), 0);
    bool found = n >= 1 && out[0].id_lo == id && out[0].id_hi == 0;
    if (!found && n >= 1 && out[0].distance <= kRounding) {
      for (std::size_t i = 1; i < n && !found; ++i)
        found = out[i].id_lo == id && out[i].id_hi == 0 && out[i].distance <= kRounding;
    }
    if (!found) ++missed;
  }
  EXPECT_EQ(missed, 0u) << "of " << ids.size() << " rows";
}

}  // namespace lumora::test::arrow
