// The summary table, rendered from controlled statistics.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "profiling/report.h"

namespace lumora {
namespace {

// Fixed statistics are rendered with render_profile_summary and compared as text, so no clock or
// live profiler affects the outcome. The tests split the table with lines_of and measure it with
// columns, which counts characters where the string offsets count bytes. Eight lines precede the
// first operation, so rows start at lines[8], and a bottom border and an empty line follow them. A
// table therefore has ten lines plus one for each operation shown.
OpStats stats(std::uint64_t count, std::uint64_t total, std::uint64_t self, std::uint64_t min,
              std::uint64_t max, std::uint64_t items) {
  // The fields are filled by position, so the parameter order has to match the declaration of
  // OpStats.
  return OpStats{count, total, self, min, max, items};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "every line ends with a line feed";
    // EXPECT_NE does not stop the function. Without this break, npos + 1 would wrap to 0 and the
    // loop would start over without end.
    if (nl == std::string::npos) break;
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Columns of a line: its Unicode scalar values, counted independently of the
// code under test.
std::size_t columns(const std::string& line) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the three-byte "║" counts
  // as one column.
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

// The smaller total comes first here, so the expected table also proves the sorting.
const std::vector<NamedStats> kExampleOps = {
    {"ffi.slice_from_raw", stats(2, 8000, 8000, 3000, 5000, 2)},
    {"ffi.insert_batch", stats(2, 260000, 260000, 100000, 160000, 200)},
};

TEST(Summary, ExampleTableByteForByte) {
  // Totals have two decimals and self times one: 260,000 ns shows as 0.26 and 0.3, and 8,000 ns as
  // 0.01 and 0.0.
  const std::string expected =
      "\n"
      "╔══════════════════════════════════════════════════════════════════════════╗\n"
      "║                     Lumora HNSW Profiling Summary                        ║\n"
      "╠══════════════════════════════════════════════════════════════════════════╣\n"
      "║ Total elapsed:    12.30 ms                                              ║\n"
      "╠════════════════════════════════╦═════════╦══════════╦══════════╦══════════╣\n"
      "║ Operation                      ║  Count  ║ Total ms ║  Self ms ║ Items    ║\n"
      "╠════════════════════════════════╬═════════╬══════════╬══════════╬══════════╣\n"
      "║ ffi.insert_batch               ║       2 ║     0.26 ║     0.3 ║      200 ║\n"
      "║ ffi.slice_from_raw             ║       2 ║     0.01 ║     0.0 ║        2 ║\n"
      "╚════════════════════════════════╩═════════╩══════════╩═════════╩══════════╝\n"
      "\n";
  EXPECT_EQ(render_profile_summary(kExampleOps, 12.3), expected);
}

TEST(Summary, LineWidths) {
  const auto lines = lines_of(render_profile_summary(kExampleOps, 12.3));
  const std::vector<std::size_t> widths = {0, 76, 76, 76, 75, 77, 77, 77, 76, 76, 76, 0};
  ASSERT_EQ(lines.size(), widths.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(columns(lines[i]), widths[i]) << "line " << i + 1 << ": " << lines[i];
  }
}

TEST(Summary, NoOperationsGivesHeaderAndBottom) {
  const auto lines = lines_of(render_profile_summary({}, 0.0));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[4], "║ Total elapsed:     0.00 ms" + std::string(46, ' ') + "║");
  // The corner character takes three bytes in UTF-8, hence the length of 3.
  EXPECT_EQ(lines[8].substr(0, 3), "╚");
  EXPECT_EQ(lines[9], "");
}

TEST(Summary, FifteenLargestRowsSortedByTotal) {
  std::vector<NamedStats> ops;
  // Sixteen operations in a scrambled order; total i*1000 for op_i.
  for (int k = 0; k < 16; ++k) {
    // 7 and 16 share no factor, so each number from 1 to 16 appears once: 1, 8, 15, 6 and so on.
    const int i = (k * 7) % 16 + 1;
    ops.push_back({"op_" + std::to_string(i), stats(1, i * 1000u, i * 1000u, 1, 1, 0)});
  }
  const auto lines = lines_of(render_profile_summary(ops, 1.0));
  ASSERT_EQ(lines.size(), 10u + 15u);
  for (int r = 0; r < 15; ++r) {
    const std::string& row = lines[8 + r];
    EXPECT_EQ(columns(row), 76u) << row;
    const std::string name = "op_" + std::to_string(16 - r);
    // The offset of 4 is the three bytes of "║" plus one space.
    EXPECT_EQ(row.substr(0, 4 + name.size()), "║ " + name) << row;
  }
  // op_1, the smallest, is left out.
  for (const auto& l : lines) EXPECT_EQ(l.find("op_1 "), std::string::npos);
}

TEST(Summary, EqualTotalsKeepMapOrder) {
  // The three equal totals are given as b, a, d, so sorting ties by name would be noticed; only c,
  // with 9, moves ahead.
  const std::vector<NamedStats> ops = {
      {"b", stats(1, 5, 5, 5, 5, 0)},
      {"a", stats(1, 5, 5, 5, 5, 0)},
      {"c", stats(1, 9, 9, 9, 9, 0)},
      {"d", stats(1, 5, 5, 5, 5, 0)},
  };
  const auto lines = lines_of(render_profile_summary(ops, 1.0));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[8].substr(0, 5), "║ c");
  EXPECT_EQ(lines[9].substr(0, 5), "║ b");
  EXPECT_EQ(lines[10].substr(0, 5), "║ a");
  EXPECT_EQ(lines[11].substr(0, 5), "║ d");
}

TEST(Summary, NameShortening) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // Exactly at the limit and kept whole; one more byte makes the name 31 long, and it is cut to 27
  // bytes plus "...". The limit counts bytes: the "€" case has 30 characters but 32 bytes and is
  // shortened.
  const std::string ascii30(30, 'x');
  const std::string ascii36 = "abcdefghijklmnopqrstuvwxyz0123456789";
  const Case cases[] = {
      {ascii30, ascii30},
      {ascii30 + "y", std::string(27, 'x') + "..."},
      {ascii36, ascii36.substr(0, 27) + "..."},
      // "é" (2 bytes) at bytes 26-27 crosses the 27-byte mark: cut before it.
      {std::string(26, 'a') + "\xC3\xA9" + "bbbb", std::string(26, 'a') + "..."},
      // "€" (3 bytes) at 25-27.
      {std::string(25, 'a') + "\xE2\x82\xAC" + "bbbb", std::string(25, 'a') + "..."},
      // A 4-byte character ending exactly at byte 27 stays.
      {std::string(23, 'a') + "\xF0\x9F\x98\x80" + "bbbb",
       std::string(23, 'a') + "\xF0\x9F\x98\x80..."},
      // 30 bytes with multi-byte characters: whole.
      {std::string(24, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9", std::string(24, 'a') + "ééé"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shorten_name(c.name), c.shown) << c.name;
    const auto lines = lines_of(render_profile_summary({{c.name, stats(1, 1, 1, 1, 1, 1)}}, 1));
    ASSERT_EQ(lines.size(), 11u);
    // Padded to 30 scalar values, so the row keeps its width.
    EXPECT_EQ(columns(lines[8]), 76u) << lines[8];
    EXPECT_EQ(lines[8].substr(0, 4 + c.shown.size()), "║ " + c.shown);
  }
}

TEST(Summary, RowNumberFormats) {
  // Self 250 000 ns is 0.25 ms exactly: a tie that goes to the even digit.
  const struct {
    // 0.15 and 0.45 have no exact binary form, so they are not ties: the nearest double to 0.15
    // lies just below and gives 0.1, the one to 0.45 just above and gives 0.5. 0.125 and 0.75 are
    // exact ties and go to 0.12 and 0.8.
    std::uint64_t total_ns, self_ns;
    const char* total_text;
    const char* self_text;
  } cases[] = {
      {250000, 250000, "0.25", "0.2"},
      {350000, 150000, "0.35", "0.1"},
      {5000, 450000, "0.01", "0.5"},
      {125000, 750000, "0.12", "0.8"},
      {99994999, 99949999, "99.99", "99.9"},
      {123456789012, 123456789012, "123456.79", "123456.8"},
  };
  for (const auto& c : cases) {
    const auto lines = lines_of(
        render_profile_summary({{"op", stats(3, c.total_ns, c.self_ns, 1, 2, 0)}}, 1.0));
    ASSERT_EQ(lines.size(), 11u);
    std::ostringstream row;
    // The 28 spaces fill the name column to 30. In the last case both texts are one character
    // longer than their columns, so pad_left has to return them uncut.
    row << "║ op" << std::string(28, ' ') << " ║       3 ║ " << pad_left(c.total_text, 8)
        << " ║ " << pad_left(c.self_text, 7) << " ║        0 ║";
    EXPECT_EQ(lines[8], row.str());
  }
}

TEST(Summary, LongValuesWidenTheRow) {
  const auto lines = lines_of(render_profile_summary(
      {{"op", stats(12345678, 1000000000000, 1, 1, 1, 123456789)}}, 123456.789));
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[4], "║ Total elapsed: 123456.79 ms" + std::string(46, ' ') + "║");
  // The count, total and items exceed their columns of 7, 8 and 8 characters and are printed in
  // full, while the short self time is still padded to 7.
  EXPECT_EQ(lines[8], "║ op" + std::string(28, ' ') +
                          " ║ 12345678 ║ 1000000.00 ║     0.0 ║ 123456789 ║");
}

}  // namespace
}  // namespace lumora
