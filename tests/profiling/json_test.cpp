// The JSON report, rendered from controlled statistics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiling/report.h"

namespace lumora {
namespace {

// Compares rendered reports with literal text, so spacing, commas, field order and rounding are
// all part of what is checked. The statistics are built by hand through stats, with times in
// nanoseconds that the report shows as milliseconds or microseconds. Most tests render the whole
// report to a string, fields_of cuts out the lines of a single operation, and the last test drives
// emit_profile_json piece by piece with a sink that refuses to go on.
OpStats stats(std::uint64_t count, std::uint64_t total, std::uint64_t self, std::uint64_t min,
              std::uint64_t max, std::uint64_t items) {
  return OpStats{count, total, self, min, max, items};
}

// The 260000 ns give 0.260 ms in total, 130.00 us per sample over 2 samples and 1.30 us per item
// over 200 items.
const OpStats kInsertBatch = stats(2, 260000, 260000, 100000, 160000, 200);
// The item count equals the sample count, so this operation's expected text has no per_item_us
// line.
const OpStats kSlice = stats(2, 8000, 8000, 3000, 5000, 2);

// Stops after the brace that closes "operations", with neither a comma nor the final brace, so
// that one test can append a threads section and the other can close the report at once.
const char* const kOperationsPart =
    "{\n"
    "  \"total_elapsed_ms\": 12.30,\n"
    "  \"operations\": {\n"
    "    \"ffi.insert_batch\": {\n"
    "      \"count\": 2,\n"
    "      \"total_ms\": 0.260,\n"
    "      \"self_ms\": 0.260,\n"
    "      \"mean_us\": 130.00,\n"
    "      \"mean_self_us\": 130.00,\n"
    "      \"min_us\": 100.00,\n"
    "      \"max_us\": 160.00,\n"
    "      \"item_count\": 200,\n"
    "      \"per_item_us\": 1.30\n"
    "    },\n"
    "    \"ffi.slice_from_raw\": {\n"
    "      \"count\": 2,\n"
    "      \"total_ms\": 0.008,\n"
    "      \"self_ms\": 0.008,\n"
    "      \"mean_us\": 4.00,\n"
    "      \"mean_self_us\": 4.00,\n"
    "      \"min_us\": 3.00,\n"
    "      \"max_us\": 5.00,\n"
    "      \"item_count\": 2\n"
    "    }\n"
    "  }\n";

TEST(JsonReport, ExampleWithThreads) {
  const std::string expected = std::string(kOperationsPart) +
                               ",  \"threads\": {\n"
                               "    \"ThreadId(10)\": {\n"
                               "      \"ffi.insert_batch\": {\n"
                               "        \"count\": 2,\n"
                               "        \"total_ms\": 0.260,\n"
                               "        \"self_ms\": 0.260,\n"
                               "        \"mean_us\": 130.00,\n"
                               "        \"mean_self_us\": 130.00,\n"
                               "        \"min_us\": 100.00,\n"
                               "        \"max_us\": 160.00,\n"
                               "        \"item_count\": 200,\n"
                               "        \"per_item_us\": 1.30\n"
                               "      }\n"
                               "    },\n"
                               "    \"ThreadId(2)\": {\n"
                               "      \"ffi.slice_from_raw\": {\n"
                               "        \"count\": 2,\n"
                               "        \"total_ms\": 0.008,\n"
                               "        \"self_ms\": 0.008,\n"
                               "        \"mean_us\": 4.00,\n"
                               "        \"mean_self_us\": 4.00,\n"
                               "        \"min_us\": 3.00,\n"
                               "        \"max_us\": 5.00,\n"
                               "        \"item_count\": 2\n"
                               "      }\n"
                               "    }\n"
                               "  }\n"
                               "}\n";
  ThreadMap threads;
  threads["ThreadId(2)"]["ffi.slice_from_raw"] = kSlice;
  threads["ThreadId(10)"]["ffi.insert_batch"] = kInsertBatch;
  // The smaller total is listed first on purpose: the expected text has ffi.insert_batch first, so
  // the renderer must sort by falling total and not keep the caller's order.
  const std::vector<NamedStats> ops = {{"ffi.slice_from_raw", kSlice},
                                       {"ffi.insert_batch", kInsertBatch}};
  EXPECT_EQ(render_profile_json(ops, 12.3, &threads), expected);
}

TEST(JsonReport, ExampleWithoutThreads) {
  const std::vector<NamedStats> ops = {{"ffi.insert_batch", kInsertBatch},
                                       {"ffi.slice_from_raw", kSlice}};
  EXPECT_EQ(render_profile_json(ops, 12.3, nullptr), std::string(kOperationsPart) + "}\n");
}

TEST(JsonReport, EmptyReports) {
  EXPECT_EQ(render_profile_json({}, 0.004, nullptr),
            "{\n  \"total_elapsed_ms\": 0.00,\n  \"operations\": {\n  }\n}\n");
  const ThreadMap none;
  EXPECT_EQ(render_profile_json({}, 0.006, &none),
            "{\n  \"total_elapsed_ms\": 0.01,\n  \"operations\": {\n  }\n"
            ",  \"threads\": {\n  }\n}\n");
}

// The field lines of a single operation, from "count" on.
std::string fields_of(const OpStats& s) {
  const std::string json = render_profile_json({{"op", s}}, 1.0, nullptr);
  const std::string open = "    \"op\": {\n";
  const std::size_t a = json.find(open) + open.size();
  // Field lines are indented by six spaces and do not hold a brace, so the first match after the
  // opening line is this operation's own closing line. The result keeps the last field's newline.
  const std::size_t b = json.find("    }\n", a);
  return json.substr(a, b - a);
}

TEST(JsonReport, PerItemRule) {
  // item_count 0 or equal to count: no per_item_us, item_count ends the object.
  const std::string no_items = fields_of(stats(4, 1000, 800, 100, 400, 0));
  // With 4 samples the means are 1000 / 4 = 250 ns and 800 / 4 = 200 ns, shown as 0.25 and 0.20
  // us. The self time of 0.0008 ms rounds up to 0.001.
  EXPECT_EQ(no_items,
            "      \"count\": 4,\n"
            "      \"total_ms\": 0.001,\n"
            "      \"self_ms\": 0.001,\n"
            "      \"mean_us\": 0.25,\n"
            "      \"mean_self_us\": 0.20,\n"
            "      \"min_us\": 0.10,\n"
            "      \"max_us\": 0.40,\n"
            "      \"item_count\": 0\n");
  EXPECT_EQ(fields_of(stats(4, 1000, 800, 100, 400, 4)).find("per_item_us"),
            std::string::npos);
  // 7 items: per_item_us = (1000 / 7) / 1000 = 0.142857...
  EXPECT_EQ(fields_of(stats(4, 1000, 800, 100, 400, 7)).substr(no_items.size() - 2),
            "7,\n      \"per_item_us\": 0.14\n");
}

// With a count of 0 the means must come out as 0.00 instead of being divided, even though the
// totals here are not zero.
TEST(JsonReport, MeansAreZeroWithoutSamples) {
  const std::string f = fields_of(stats(0, 5000, 3000, 0, 0, 0));
  EXPECT_NE(f.find("\"mean_us\": 0.00,"), std::string::npos) << f;
  EXPECT_NE(f.find("\"mean_self_us\": 0.00,"), std::string::npos) << f;
}

TEST(JsonReport, LargeValues) {
  const std::uint64_t max = ~std::uint64_t{0};
  const std::string f = fields_of(stats(1, max, max, max, max, 3));
  // 2^64 as a double is 18446744073709551616.
  EXPECT_NE(f.find("\"total_ms\": 18446744073709.551,"), std::string::npos) << f;
  // Doubles of this size are 4 apart, so 18446744073709551.616 is stored as 18446744073709552 and
  // the decimals are zero.
  EXPECT_NE(f.find("\"mean_us\": 18446744073709552.00,"), std::string::npos) << f;
  // The item count is printed as an integer; the comma after it is there because 3 items for 1
  // sample call for a per_item_us line.
  EXPECT_NE(f.find("\"item_count\": 3,"), std::string::npos) << f;
}

TEST(JsonReport, StringEscaping) {
  EXPECT_EQ(json_string("plain.name"), "\"plain.name\"");
  EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_string("\n\r\t\b\f"), "\"\\n\\r\\t\\b\\f\"");
  // The length is given because the first byte is zero and would otherwise end the string. Control
  // characters without a short escape take the four-digit form with lower-case hex.
  EXPECT_EQ(json_string(std::string("\x00\x01\x1f", 3)), "\"\\u0000\\u0001\\u001f\"");
  // DEL, '/' and non-ASCII characters are written unchanged.
  EXPECT_EQ(json_string("\x7f/caf\xC3\xA9"), "\"\x7f/caf\xC3\xA9\"");
}

// Keys are ordered as bytes, not as numbers: ')' sorts before '0', so 1 comes before 10, and '1'
// sorts before '2', so 10 comes before 2.
TEST(JsonReport, ThreadsSortedByKeyBytesAndOperationsByTotal) {
  ThreadMap threads;
  threads["ThreadId(2)"]["small"] = stats(1, 1, 1, 1, 1, 1);
  threads["ThreadId(2)"]["big"] = stats(1, 9, 9, 9, 9, 1);
  threads["ThreadId(10)"]["x"] = stats(1, 1, 1, 1, 1, 1);
  threads["ThreadId(1)"]["y"] = stats(1, 1, 1, 1, 1, 1);
  const std::string json = render_profile_json({}, 1.0, &threads);
  const std::size_t k1 = json.find("\"ThreadId(1)\"");
  const std::size_t k10 = json.find("\"ThreadId(10)\"");
  const std::size_t k2 = json.find("\"ThreadId(2)\"");
  // Checking k2 is enough: npos is the largest value, so the two strict comparisons below would
  // fail if either of the other keys were missing.
  ASSERT_NE(k2, std::string::npos);
  EXPECT_LT(k1, k10);
  EXPECT_LT(k10, k2);
  EXPECT_LT(json.find("\"big\""), json.find("\"small\""));
  EXPECT_NE(json.find("      }\n    },\n    \"ThreadId(10)\""), std::string::npos) << json;
}

TEST(JsonReport, SinkFailureStopsTheReport) {
  const std::vector<NamedStats> ops = {{"a", kInsertBatch}, {"b", kSlice}};
  const std::string full = render_profile_json(ops, 1.0, nullptr);
  // Each round lets the sink accept that many pieces and refuse the next. The loop ends early once
  // the limit covers the whole report, which must then match the full text.
  for (int allowed = 0; allowed < 30; ++allowed) {
    std::string got;
    int pieces = 0;
    const bool ok = emit_profile_json(ops, 1.0, nullptr, [&](std::string_view piece) {
      // The refused piece is counted too, so a report that stops at once leaves pieces at allowed
      // + 1; one more call after the refusal would make it larger.
      if (pieces++ == allowed) return false;
      got += piece;
      return true;
    });
    if (ok) {
      EXPECT_EQ(got, full);
      break;
    }
    EXPECT_EQ(pieces, allowed + 1);  // nothing after the refused piece
    EXPECT_LT(got.size(), full.size());
    // What was accepted before the refusal must be an exact prefix of the full report, with
    // nothing skipped or reordered.
    EXPECT_EQ(full.substr(0, got.size()), got);
  }
}

}  // namespace
}  // namespace lumora
