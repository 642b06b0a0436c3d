// Operating-system services. This is the one place where the library touches
// the operating system directly; everything else goes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::platform {

// Value of an environment variable, or nothing when it is absent. The bytes are
// returned as the environment holds them (on Windows, whose environment is
// UTF-16, as UTF-8 with an unpaired surrogate written as its own three bytes,
// which is not valid UTF-8); callers check UTF-8 validity.
std::optional<std::string> get_env(const char* name);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes the sequence at s[i] (i < s.size()) into cp and returns its length,
// or 0 when no well-formed sequence starts there (overlong forms and values
// above U+10FFFF are not; the surrogates D800-DFFF decode, for callers that
// carry unpaired UTF-16 surrogates through UTF-8 text).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) noexcept;

// The switch rule for environment variables: on when the variable is present,
// valid UTF-8, and exactly "1" or equal to "true" after full Unicode lower-casing.
bool env_switch_on(const char* name);

// Writes all bytes to standard error / standard output in one call where
// possible; failures are ignored.
void write_stderr(std::string_view text) noexcept;
void write_stdout(std::string_view text) noexcept;

// 64 bits from the operating system's random source, for seeding generators.
std::uint64_t os_random_u64() noexcept;

// Asks the kernel to back [p, p + bytes) with transparent huge pages where
// it offers them on request; p is huge-page aligned. A refusal is ignored.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Creates (or truncates) the file at path for binary writing, like
// fopen(path, "wb"); on Windows the path is read as UTF-8. Null with errno
// set when it cannot be created.
std::FILE* create_file(const std::string& path) noexcept;

}  // namespace lumora::platform
