// Operating-system services. This is the one place where the library touches
// the operating system directly; everything else goes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::platform {

// Value of an environment variable, or nothing when it is absent. The bytes are
// returned as the environment holds them; callers check UTF-8 validity.
std::optional<std::string> get_env(const char* name);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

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

}  // namespace lumora::platform
