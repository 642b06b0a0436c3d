// Fixed-point formatting on the exact binary value, ties to even.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "profiling/report.h"

namespace lumora {
namespace {

struct FixedCase {
  double value;
  int decimals;
  const char* text;
};

TEST(FormatFixed, TiesAndNearTies) {
  const FixedCase cases[] = {
      // Exact binary ties go to the even digit.
      {0.25, 1, "0.2"},
      {0.75, 1, "0.8"},
      {250000.0 / 1000000.0, 1, "0.2"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.0625, 3, "0.062"},
      {1.0625, 3, "1.062"},
      {1.1875, 3, "1.188"},
      // Decimal ties that are not binary ties round by the stored value.
      {0.15, 1, "0.1"},   // 0.1499999999999999944...
      {0.35, 1, "0.3"},   // 0.3499999999999999777...
      {0.45, 1, "0.5"},   // 0.4500000000000000111...
      {0.005, 2, "0.01"}, // 0.005000000000000000104...
      {1.005, 2, "1.00"}, // 1.00499999999999989...
      {2.675, 2, "2.67"}, // 2.67499999999999982...
      // Padding and the leading digit.
      {0.0, 2, "0.00"},
      {0.001, 2, "0.00"},
      {0.004999, 2, "0.00"},
      {7.0, 3, "7.000"},
      {12.3, 2, "12.30"},
      {0.26, 2, "0.26"},
      {0.008, 3, "0.008"},
      {130.0, 2, "130.00"},
      {1.3, 2, "1.30"},
      {9.995, 2, "9.99"},  // 9.99499999999999921...
      {9.9951, 2, "10.00"},
      {std::numeric_limits<double>::denorm_min(), 3, "0.000"},
      // Large values, exact integers.
      {18446744073709.551615, 3, "18446744073709.551"},
      {9007199254740993.0, 2, "9007199254740992.00"},
      {1e22, 1, "10000000000000000000000.0"},
      {std::ldexp(1.0, 70), 0, "1180591620717411303424"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.text)
        << c.value << " with " << c.decimals << " decimals";
  }
}

// glibc's printf converts the exact binary value and rounds ties to even in
// the default rounding mode; it serves as an independent reference here.
std::string reference(double v, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

TEST(FormatFixed, MatchesExactReference) {
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    const int decimals = static_cast<int>(rng() % 4);
    double v;
    switch (i % 4) {
      case 0:  // nanosecond counts in milliseconds
        v = static_cast<double>(rng() >> (rng() % 64)) / 1000000.0;
        break;
      case 1:  // microseconds
        v = static_cast<double>(rng() >> (rng() % 64)) / 1000.0;
        break;
      case 2: {  // values near a decimal tie: k/2^j
        const int j = static_cast<int>(rng() % 12);
        v = std::ldexp(static_cast<double>(rng() % 100000), -j);
        break;
      }
      default: {  // any positive finite double up to 2^200
        std::uint64_t bits = rng() & 0x7FFFFFFFFFFFFFFFull;
        const std::uint64_t exp = (bits >> 52) % (1023 + 200);
        bits = (bits & ((std::uint64_t{1} << 52) - 1)) | (exp << 52);
        v = std::bit_cast<double>(bits);
      }
    }
    ASSERT_EQ(format_fixed(v, decimals), reference(v, decimals))
        << std::hexfloat << v << " with " << decimals << " decimals";
  }
}

TEST(FormatFixed, PadLeftNeverCuts) {
  EXPECT_EQ(pad_left("0.26", 8), "    0.26");
  EXPECT_EQ(pad_left("12345678", 7), "12345678");
  EXPECT_EQ(pad_left("", 3), "   ");
}

}  // namespace
}  // namespace lumora
