/*
 * Implements number formatting, process abort, UTF-8 decoding and the POSIX side of the
 * operating-system calls. The environment switch test reads the variable, then validates it
 * through the decoder before comparing it. The functions share no state of their own; failures
 * come back as a zero length, false, null or nothing, except that a missing random source ends the
 * process.
 */
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "platform/fatal.h"
#include "platform/types.h"

namespace lumora {

std::string u128_to_string(u128 v) {
  // The digit loop writes nothing for zero, so zero needs its own return.
  if (v == 0) return "0";
  // The largest 128-bit value has 39 decimal digits, so filling from the end never runs below the
  // buffer's start.
  char buf[40];
  int pos = 40;
  while (v != 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + pos, buf + 40);
}

void fatal(const char* message) noexcept {
  std::fputs("[LUMORA] fatal: ", stderr);
  std::fputs(message, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  std::abort();
}

namespace platform {

// A return of 0 may leave cp partly assembled, so callers must test the length first. E2 82 AC
// gives 0x2, then 0x82, then 0x20AC, with length 3.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[i];
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    // C0 and C1 fall through to the rejection because they could only start overlong forms; hence
    // two-byte results need no range check below.
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Subtracting avoids the overflow that i + len could have; it relies on i < s.size().
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = p[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (len == 3 && cp < 0x800) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp;
    const std::size_t len = decode_utf8(s, i, cp);
    // The decoder lets surrogates through, so strict validity has to exclude them here.
    if (len == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool env_switch_on(const char* name) {
  auto v = get_env(name);
  if (!v || !is_valid_utf8(*v)) return false;
  if (*v == "1") return true;
  // Only the ASCII letters T, R, U and E lower-case to "true" under full
  // Unicode case mapping, so a four-byte ASCII comparison is exact.
  if (v->size() != 4) return false;
  static constexpr char kTrue[] = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*v)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

#if !defined(_WIN32)
// The POSIX side; the Windows side of these is in windows.cpp.

std::optional<std::string> get_env(const char* name) {
  // getenv is safe against concurrent readers; the library never writes the
  // environment itself.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {
void write_fd(std::FILE* f, std::string_view text) noexcept {
  // Text still buffered in the stream goes out first; otherwise the direct write would overtake
  // it.
  std::fflush(f);
  int fd = fileno(f);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // write may accept only part of the text, so the loop resumes after the accepted bytes.
    ssize_t w = ::write(fd, p, left);
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}
}  // namespace

void write_stderr(std::string_view text) noexcept { write_fd(stderr, text); }
void write_stdout(std::string_view text) noexcept { write_fd(stdout, text); }

std::uint64_t os_random_u64() noexcept {
  // random_device reports failure by throwing, which must not leave a noexcept function.
  try {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    fatal("the operating system's random source is unavailable");
  }
}

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  (void)madvise(p, bytes, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

std::FILE* create_file(const std::string& path) noexcept { return std::fopen(path.c_str(), "wb"); }

#endif  // !_WIN32

}  // namespace platform
}  // namespace lumora
