// The form of a profiler thread key, shared by the collector tests.
#pragma once

#include <string>

namespace lumora::test_support {

// Whether the key is "ThreadId(N)" with N a positive decimal number without
// leading zeros.
inline bool is_thread_key(const std::string& key) {
  const std::string head = "ThreadId(";
  if (key.size() < head.size() + 2 || key.compare(0, head.size(), head) != 0 ||
      key.back() != ')') {
    return false;
  }
  const std::string digits = key.substr(head.size(), key.size() - head.size() - 1);
  if (digits[0] == '0') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace lumora::test_support
