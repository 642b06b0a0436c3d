// Setting and removing environment variables from inside a test, on Linux
// and on Windows. On Windows both the process environment (which the library
// reads) and the C runtime's copy (which std::getenv reads) are changed.
#pragma once

#include <cstdlib>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#endif

namespace lumora::test {

#if defined(_WIN32)

inline std::wstring widen_utf8(const char* s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? static_cast<std::size_t>(n) : 1u, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

// Sets the variable to a UTF-16 value as given (unpaired surrogates too),
// in the process environment only.
inline bool set_env_utf16(const char* name, const wchar_t* value) {
  return SetEnvironmentVariableW(widen_utf8(name).c_str(), value) != 0;
}

// value is UTF-8.
inline bool set_env(const char* name, const char* value) {
  _putenv_s(name, value);  // an empty value removes the runtime's copy
  return set_env_utf16(name, widen_utf8(value).c_str());
}

inline bool unset_env(const char* name) {
  _putenv_s(name, "");
  return SetEnvironmentVariableW(widen_utf8(name).c_str(), nullptr) != 0 ||
         GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

#else

inline bool set_env(const char* name, const char* value) {
  return setenv(name, value, 1) == 0;
}

inline bool unset_env(const char* name) { return unsetenv(name) == 0; }

#endif

}  // namespace lumora::test
