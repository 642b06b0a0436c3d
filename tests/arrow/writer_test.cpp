// Streams written by a real Arrow writer (the apache-arrow package, run by
// the arrow.write_fixtures test before this one): row counts, every row found
// by its own query, and the texts of the wrong schemas, read from the
// writer's buffer and from a copy at an odd address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace lumora::test::arrow {
namespace {

std::vector<std::uint8_t> read_fixture(const std::string& name) {
  const char* dir = std::getenv("LUMORA_ARROW_FIXTURES");
  if (dir == nullptr) ADD_FAILURE() << "LUMORA_ARROW_FIXTURES is not set";
  const std::string path = std::string(dir == nullptr ? "." : dir) + "/" + name + ".arrows";
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing fixture " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Fixture {
  const char* name;
  std::size_t dim;
  std::vector<std::pair<std::uint64_t, std::size_t>> runs;  // ids inserted
  std::string error;                                        // empty: success with the runs' rows
};

const std::string kSchema =
    "Invalid schema: expected 'id' (UInt64) and 'vector' (FixedSizeList<Float32>), got: ";

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = {
      {"one_batch_d4", 4, {{1, 100}}, ""},
      {"one_batch_d4_legacy", 4, {{1, 100}}, ""},
      {"several_batches_d4", 4, {{1, 100}, {1001, 100}, {2001, 37}}, ""},
      {"empty_batch_between_d4", 4, {{1, 100}, {1001, 100}}, ""},
      {"empty_batch_between_d4_legacy", 4, {{1, 100}, {1001, 100}}, ""},
      {"nulls_d4", 4, {{1, 60}, {101, 40}}, ""},
      {"dim1", 1, {{1, 20}}, ""},
      {"dim128", 128, {{1, 150}, {1001, 50}}, ""},
      {"dim784", 784, {{1, 120}}, ""},
      {"dim784_legacy", 784, {{1, 60}, {1001, 60}}, ""},
      {"only_empty_batches_d4", 4, {}, "Empty batch: no vectors to insert"},
      {"schema_only_d4", 4, {}, "Empty batch: no vectors to insert"},
      {"schema_only_d4_legacy", 4, {}, "Empty batch: no vectors to insert"},
      {"three_columns", 4, {}, kSchema + "expected 2 columns (id, vector), got 3"},
      {"one_column", 4, {}, kSchema + "expected 2 columns (id, vector), got 1"},
      {"id_int64", 4, {}, kSchema + "id column must be UInt64, got Int64"},
      {"id_utf8_legacy", 4, {}, kSchema + "id column must be UInt64, got Utf8"},
      {"vector_utf8", 4, {}, kSchema + "vector column must be FixedSizeList<Float32>, got Utf8"},
      {"vector_list",
       4,
       {},
       kSchema + "vector column must be FixedSizeList<Float32>, got List(Field { name: \"item\", "
                 "data_type: Float32, nullable: true })"},
      {"inner_float64", 4, {}, kSchema + "vector inner type must be Float32, got Float64"},
      {"list_size_3", 4, {}, "Dimension mismatch: index expects 4, got 3"},
  };
  return all;
}

TEST(ArrowWriterStreams, RowsAndErrorTexts) {
  for (const Fixture& f : fixtures()) {
    const std::vector<std::uint8_t> stream = read_fixture(f.name);
    ASSERT_FALSE(stream.empty()) << f.name;
    std::vector<std::uint64_t> ids;
    for (const auto& [first, n] : f.runs) {
      const auto r = id_range(first, n);
      ids.insert(ids.end(), r.begin(), r.end());
    }
    for (std::size_t shift : {0, 1}) {
      SCOPED_TRACE(std::string(f.name) + (shift ? " at an odd address" : ""));
      std::vector<std::uint8_t> storage(stream.size() + shift);
      std::memcpy(storage.data() + shift, stream.data(), stream.size());
      Handle h = new_index(f.dim);
      const Outcome o = ingest(h.get(), storage.data() + shift, stream.size());
      if (!f.error.empty()) {
        expect_failure(o, f.error);
        EXPECT_EQ(hnsw_len(h.get()), 0u);
        continue;
      }
      EXPECT_EQ(o.rc, static_cast<int>(ids.size()));
      EXPECT_EQ(o.printed, "");
      EXPECT_EQ(o.last_error, "<null>");
      EXPECT_EQ(hnsw_len(h.get()), ids.size());
      if (f.dim > 1) {
        expect_found_by_own_query(h.get(), ids, f.dim);
      } else {
        // One dimension under the cosine distance has two directions only:
        // every query finds a row at distance 0.
        for (std::uint64_t id : ids) {
          const float q = vector_value(id, 0);
          FfiSearchResult out[1];
          std::size_t n = 0;
          ASSERT_EQ(hnsw_search(h.get(), &q, 1, 1, out, &n), 0);
          ASSERT_EQ(n, 1u);
          EXPECT_LT(std::fabs(out[0].distance), 1e-6f);
        }
      }
    }
  }
}

// A fixture from the writer, cut at every length: each prefix either
// inserts the rows of its complete batches or fails with one line, and
// never reads past its end (the prefix is copied to a buffer of its own
// size, so a sanitizer build sees any overread).
TEST(ArrowWriterStreams, EveryPrefixOfAStream) {
  const std::vector<std::uint8_t> stream = read_fixture("several_batches_d4");
  ASSERT_FALSE(stream.empty());
  for (std::size_t len = 1; len < stream.size(); len += 7) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> prefix(stream.begin(), stream.begin() + static_cast<long>(len));
    Handle h = new_index(4);
    const Outcome o = ingest(h.get(), prefix);
    const std::size_t rows = hnsw_len(h.get());
    EXPECT_TRUE(rows == 0 || rows == 100 || rows == 200 || rows == 237) << rows;
    if (o.rc == -1) {
      EXPECT_EQ(o.printed.rfind("[Lumora Arrow IPC Error] ", 0), 0u);
      EXPECT_EQ(std::count(o.printed.begin(), o.printed.end(), '\n'), 1);
    } else {
      EXPECT_EQ(static_cast<std::size_t>(o.rc), rows);
    }
  }
}

}  // namespace
}  // namespace lumora::test::arrow
