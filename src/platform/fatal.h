// Ending the process on a broken internal invariant or exhausted memory.
#pragma once

namespace lumora {

// Writes "[LUMORA] fatal: <message>" and a line break to standard error and
// aborts the process. Used where the library cannot go on safely.
[[noreturn]] void fatal(const char* message) noexcept;

}  // namespace lumora
