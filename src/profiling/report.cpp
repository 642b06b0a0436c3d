/*
 * Turns profiler statistics into a boxed text table for stderr and a JSON report for a file. Both
 * writers copy the collector's maps through its snapshot functions, flatten them into lists, order
 * them by total time and format decimals with exact integer arithmetic. The JSON leaves piece by
 * piece through a callback that returns false to stop, so one emitter serves both the file and an
 * in-memory string. Apart from the two writers at the end, the functions work only on their
 * arguments.
 */
#include "profiling/report.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>

#include "platform/platform.h"
#include "platform/types.h"

namespace lumora {

// ---- Number formatting ---------------------------------------------------------

namespace {

// Decimal digits of the unsigned integer held in little-endian 32-bit limbs.
std::string big_to_decimal(std::vector<std::uint32_t> limbs) {
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  if (limbs.empty()) return "0";
  // Repeated long division by 10^9: each pass over the limbs yields the next nine digits as its
  // remainder, until the quotient is zero.
  std::vector<std::uint32_t> groups;  // base 10^9, least significant first
  while (!limbs.empty()) {
    std::uint64_t rem = 0;
    for (std::size_t i = limbs.size(); i-- > 0;) {
      // rem is below 10^9, so cur stays below 2^62 and its quotient fits back into one 32-bit
      // limb.
      const std::uint64_t cur = (rem << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    groups.push_back(static_cast<std::uint32_t>(rem));
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  }
  std::string out = std::to_string(groups.back());
  // Groups below the top one need their leading zeros: 5000000007 splits into 5 and 7 and must
  // give 5000000007, not 57.
  for (std::size_t i = groups.size() - 1; i-- > 0;) {
    std::string g = std::to_string(groups[i]);
    out.append(9 - g.size(), '0');
    out += g;
  }
  return out;
}

// Decimal digits of x * 2^shift.
std::string shifted_to_decimal(u128 x, int shift) {
  // The highest index written is word + 4 (the carry half of the fourth part), hence five limbs
  // beyond the whole-word shift.
  std::vector<std::uint32_t> limbs(static_cast<std::size_t>(shift / 32) + 5, 0);
  const int word = shift / 32;
  const int bit = shift % 32;
  for (int i = 0; i < 4; ++i) {
    const auto part = static_cast<std::uint32_t>(x >> (32 * i));
    // Widened to 64 bits so that the bits pushed out of this limb survive and can be ORed into the
    // next one.
    const std::uint64_t wide = static_cast<std::uint64_t>(part) << bit;
    limbs[static_cast<std::size_t>(word + i)] |= static_cast<std::uint32_t>(wide);
    limbs[static_cast<std::size_t>(word + i + 1)] |= static_cast<std::uint32_t>(wide >> 32);
  }
  return big_to_decimal(std::move(limbs));
}

}  // namespace

// Rounds the exact binary value, not a decimal approximation of it. With v = 0.125 and two
// decimals, x >> s gives 12 with a remainder of exactly half; 12 is even, so it stays, and the
// result is 0.12.
std::string format_fixed(double v, int decimals) {
  // The cap of 17 is what keeps m * 10^decimals inside 128 bits: m is below 2^53 and 10^17 is
  // below 2^57.
  decimals = std::clamp(decimals, 0, 17);
  if (std::isnan(v)) return "nan";
  // The sign is taken from the input before rounding, so -0.001 with two decimals prints as -0.00.
  // NaN has already returned without a sign.
  std::string out = std::signbit(v) ? "-" : "";
  v = std::fabs(v);
  if (std::isinf(v)) return out + "inf";

  // v = m * 2^e exactly.
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
  // Normal numbers have an implicit leading 1 bit that must be added back. Zero and subnormals
  // (biased exponent 0) have none and share the fixed exponent -1074.
  const std::uint64_t m = biased == 0 ? frac : (frac | (std::uint64_t{1} << 52));
  const int e = biased == 0 ? -1074 : biased - 1075;

  u128 pow10 = 1;
  for (int i = 0; i < decimals; ++i) pow10 *= 10;
  const u128 x = static_cast<u128>(m) * pow10;  // < 2^110: v * 10^decimals * 2^-e

  // Digits of v * 10^decimals rounded to an integer, ties to even.
  std::string digits;
  if (e >= 0) {
    digits = shifted_to_decimal(x, e);  // exact, no rounding needed
  } else {
    const int s = -e;
    u128 q = 0;
    // Shifting a 128-bit value by 128 or more is undefined, so such tiny values skip the division
    // and leave q at 0.
    if (s < 128) {
      q = x >> s;
      const u128 r = x - (q << s);
      const u128 half = static_cast<u128>(1) << (s - 1);
      if (r > half || (r == half && (q & 1) != 0)) ++q;
    }
    // For s >= 128 the value is below 2^-18 times half a unit of the last
    // decimal, so it rounds to 0.
    digits = u128_to_string(q);
  }

  const auto d = static_cast<std::size_t>(decimals);
  // Guarantees at least one digit before the point: with two decimals, 5 becomes 005 and then
  // 0.05.
  if (digits.size() < d + 1) digits.insert(0, d + 1 - digits.size(), '0');
  if (d > 0) digits.insert(digits.size() - d, 1, '.');
  return out + digits;
}

// Never truncates: text of width bytes or more comes back unchanged, so an oversized number widens
// its table row.
std::string pad_left(std::string_view text, std::size_t width) {
  std::string out;
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which for valid UTF-8 is the
// number of code points.
std::size_t scalar_count(std::string_view utf8) noexcept {
  std::size_t n = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string shorten_name(std::string_view name) {
  if (name.size() <= 30) return std::string(name);
  // The limit is in bytes: 27 plus three dots makes 30. If byte 27 is a continuation byte, the cut
  // moves back to its lead byte, so no character is split. Sixteen two-byte characters (32 bytes)
  // are cut at 26, leaving thirteen characters and the dots.
  std::size_t cut = 27;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  std::string out(name.substr(0, cut));
  out += "...";
  return out;
}

double elapsed_ms_between(ProfileClock::time_point from, ProfileClock::time_point to) noexcept {
  if (to <= from) return 0.0;
  const auto d = to - from;
  // Whole seconds and the remaining nanoseconds are converted to double separately and joined only
  // afterwards.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  const double s = static_cast<double>(static_cast<std::uint64_t>(secs.count())) +
                   static_cast<double>(static_cast<std::uint64_t>(nanos.count())) / 1e9;
  return s * 1000.0;
}

std::vector<NamedStats> to_list(const OpMap& ops) {
  return std::vector<NamedStats>(ops.begin(), ops.end());
}

// Takes its list by value, so the caller's order is untouched. Equal totals keep their incoming
// order, which for lists from to_list is the hash map's iteration order.
std::vector<NamedStats> sorted_by_total(std::vector<NamedStats> ops) {
  std::stable_sort(ops.begin(), ops.end(), [](const NamedStats& a, const NamedStats& b) {
    return a.second.total_ns > b.second.total_ns;
  });
  return ops;
}

// ---- Summary table -------------------------------------------------------------

namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

double as_double(std::uint64_t v) noexcept { return static_cast<double>(v); }

// A horizontal rule of the table: the left corner, the column runs joined by
// `mid`, and the right corner.
std::string rule(std::string_view left, std::string_view mid, std::string_view right,
                 std::initializer_list<std::size_t> runs) {
  std::string out(left);
  bool first = true;
  for (std::size_t n : runs) {
    if (!first) out += mid;
    first = false;
    // n counts characters, not bytes; the line character takes three bytes in UTF-8.
    out += repeat("═", n);
  }
  out += right;
  out += '\n';
  return out;
}

}  // namespace

std::string render_profile_summary(const std::vector<NamedStats>& ops, double elapsed_ms) {
  const std::vector<NamedStats> sorted = sorted_by_total(ops);

  std::string t = "\n";
  t += rule("╔", "", "╗", {74});
  t += "║" + std::string(21, ' ') + "Lumora HNSW Profiling Summary" + std::string(24, ' ') +
       "║\n";
  t += rule("╠", "", "╣", {74});
  t += "║ Total elapsed: " + pad_left(format_fixed(elapsed_ms, 2), 8) + " ms" +
       std::string(46, ' ') + "║\n";
  t += rule("╠", "╦", "╣", {32, 9, 10, 10, 10});
  t += "║ Operation" + std::string(22, ' ') + "║  Count  ║ Total ms ║  Self ms ║ Items    ║\n";
  t += rule("╠", "╬", "╣", {32, 9, 10, 10, 10});

  // The list is already sorted, so the 15 rows shown are the operations with the largest total
  // time. The JSON report has no such limit.
  const std::size_t shown = std::min<std::size_t>(sorted.size(), 15);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& [name, s] = sorted[i];
    std::string shortened = shorten_name(name);
    // Padding goes by characters because a multi-byte name has fewer columns than bytes; padding
    // by size() would leave its row short.
    const std::size_t chars = scalar_count(shortened);
    if (chars < 30) shortened.append(30 - chars, ' ');
    t += "║ " + shortened;
    t += " ║ " + pad_left(std::to_string(s.count), 7);
    t += " ║ " + pad_left(format_fixed(as_double(s.total_ns) / 1000000.0, 2), 8);
    t += " ║ " + pad_left(format_fixed(as_double(s.self_ns) / 1000000.0, 1), 7);
    t += " ║ " + pad_left(std::to_string(s.item_count), 8);
    t += " ║\n";
  }

  t += rule("╚", "╩", "╝", {32, 9, 10, 9, 10});
  t += "\n";
  return t;
}

// ---- JSON report ---------------------------------------------------------------

std::string json_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    // Compared as unsigned: where char is signed, bytes of multi-byte UTF-8 characters would be
    // negative and be taken for control characters below 0x20.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// One operation object: the name line, the field lines indented by two more,
// and the closing brace.
bool emit_operation(const NamedStats& op, std::size_t indent, bool last,
                    const std::function<bool(std::string_view)>& sink) {
  const std::string pad(indent, ' ');
  const std::string fpad(indent + 2, ' ');
  const OpStats& s = op.second;
  const double count = as_double(s.count);

  const double mean_us = s.count == 0 ? 0.0 : (as_double(s.total_ns) / count) / 1000.0;
  const double mean_self_us = s.count == 0 ? 0.0 : (as_double(s.self_ns) / count) / 1000.0;
  // The per-item time is left out when there are no items to divide by, or when it would merely
  // repeat mean_us. With 4 calls, 8000000 ns and 1000 items, mean_us is 2000.00 and per_item_us is
  // 8.00.
  const bool per_item = s.item_count != 0 && s.item_count != s.count;

  // The item_count line ends in a comma only if per_item_us follows it, since JSON allows no
  // trailing comma.
  const std::string lines[] = {
      pad + json_string(op.first) + ": {\n",
      fpad + "\"count\": " + std::to_string(s.count) + ",\n",
      fpad + "\"total_ms\": " + format_fixed(as_double(s.total_ns) / 1000000.0, 3) + ",\n",
      fpad + "\"self_ms\": " + format_fixed(as_double(s.self_ns) / 1000000.0, 3) + ",\n",
      fpad + "\"mean_us\": " + format_fixed(mean_us, 2) + ",\n",
      fpad + "\"mean_self_us\": " + format_fixed(mean_self_us, 2) + ",\n",
      fpad + "\"min_us\": " + format_fixed(as_double(s.min_ns) / 1000.0, 2) + ",\n",
      fpad + "\"max_us\": " + format_fixed(as_double(s.max_ns) / 1000.0, 2) + ",\n",
      fpad + "\"item_count\": " + std::to_string(s.item_count) + (per_item ? ",\n" : "\n"),
  };
  for (const std::string& line : lines) {
    if (!sink(line)) return false;
  }
  if (per_item) {
    const double per_item_us = (as_double(s.total_ns) / as_double(s.item_count)) / 1000.0;
    if (!sink(fpad + "\"per_item_us\": " + format_fixed(per_item_us, 2) + "\n")) return false;
  }
  return sink(pad + (last ? "}\n" : "},\n"));
}

// Writes only the members; the caller supplies the surrounding braces, so an empty list still
// leaves a valid empty object.
bool emit_operations(const std::vector<NamedStats>& ops, std::size_t indent,
                     const std::function<bool(std::string_view)>& sink) {
  const std::vector<NamedStats> sorted = sorted_by_total(ops);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!emit_operation(sorted[i], indent, i + 1 == sorted.size(), sink)) return false;
  }
  return true;
}

}  // namespace

// Returns false as soon as the sink refuses a piece, and sends nothing after that. A null threads
// pointer omits the threads section, while an empty map gives an empty object.
bool emit_profile_json(const std::vector<NamedStats>& ops, double elapsed_ms,
                       const ThreadMap* threads,
                       const std::function<bool(std::string_view)>& sink) {
  if (!sink("{\n")) return false;
  if (!sink("  \"total_elapsed_ms\": " + format_fixed(elapsed_ms, 2) + ",\n")) return false;
  if (!sink("  \"operations\": {\n")) return false;
  if (!emit_operations(ops, 4, sink)) return false;
  if (!sink("  }\n")) return false;

  if (threads != nullptr) {
    // The separating comma is written here rather than after the operations, so a report without
    // threads carries no stray one.
    if (!sink(",  \"threads\": {\n")) return false;
    // Sorts pointers to the entries to avoid copying each thread's map. Keys compare as text, so
    // ThreadId(10) comes before ThreadId(2).
    std::vector<const ThreadMap::value_type*> keyed;
    keyed.reserve(threads->size());
    for (const auto& entry : *threads) keyed.push_back(&entry);
    std::sort(keyed.begin(), keyed.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      if (!sink("    " + json_string(keyed[i]->first) + ": {\n")) return false;
      if (!emit_operations(to_list(keyed[i]->second), 6, sink)) return false;
      if (!sink(i + 1 == keyed.size() ? "    }\n" : "    },\n")) return false;
    }
    if (!sink("  }\n")) return false;
  }
  return sink("}\n");
}

std::string render_profile_json(const std::vector<NamedStats>& ops, double elapsed_ms,
                                const ThreadMap* threads) {
  std::string out;
  // This sink never refuses a piece, so the result needs no check.
  emit_profile_json(ops, elapsed_ms, threads, [&out](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

// ---- Writers -------------------------------------------------------------------

void print_profile_summary(Profiler& p) {
  // Works on a copy, so the collector's mutex is not held while the table is built and written,
  // and other threads can go on recording.
  const OpMap ops = snapshot_operations(p);
  const double elapsed = elapsed_ms_between(p.start(), ProfileClock::now());
  platform::write_stderr(render_profile_summary(to_list(ops), elapsed));
}

Status write_profile_json(Profiler& p) {
  const OpMap ops = snapshot_operations(p);
  const double elapsed = elapsed_ms_between(p.start(), ProfileClock::now());
  // Filled only when per-thread statistics are on; otherwise the emitter gets a null pointer and
  // writes no threads section.
  std::optional<ThreadMap> threads;
  if (is_per_thread_profiling()) threads = snapshot_threads(p);

  const std::string path = profile_report_path();
  std::FILE* f = platform::create_file(path);
  if (f == nullptr) {
    // Saved at once, because building the message may itself change errno.
    const int err = errno;
    return make_error("cannot create " + path + ": " +
                      std::error_code(err, std::generic_category()).message());
  }
  // Every piece goes straight to the file.
  std::setvbuf(f, nullptr, _IONBF, 0);

  int write_err = 0;
  const bool ok = emit_profile_json(
      to_list(ops), elapsed, threads ? &*threads : nullptr, [&](std::string_view piece) {
        if (std::fwrite(piece.data(), 1, piece.size(), f) == piece.size()) return true;
        // Kept for the message below, since the fclose that comes first may overwrite errno. With
        // buffering off, a failed write shows up at the piece that caused it.
        write_err = errno;
        return false;
      });
  // The file is closed on this path too, but what was already written stays on disk.
  if (!ok) {
    std::fclose(f);
    return make_error("cannot write " + path + ": " +
                      std::error_code(write_err, std::generic_category()).message());
  }
  platform::write_stderr("[LUMORA] Profile written to: " + path + "\n");
  std::fclose(f);
  return Status::Ok();
}

}  // namespace lumora
