// Records samples through the profiling exports and dumps the reports; driven
// by check_report.py, which checks the output against its own model.
//
// Usage: profiling_report_writer <samples-file>
// Each line of the samples file is "<group> <name-hex or -> <duration_ns> <count>".
// Group 0 records on the main thread, every other group on a thread of its
// own; the groups run at the same time. Prints "key <group> <thread key>" for
// every group on standard output, then dumps.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumora_index.h"
#include "profiling/profiler.h"

namespace {

struct Sample {
  std::string name;
  std::uint64_t duration_ns;
  std::uint64_t count;
};

std::string from_hex(const std::string& hex) {
  if (hex == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

void record_all(const std::vector<Sample>& samples) {
  for (const Sample& s : samples) {
    lumora_profiling_record(s.name.c_str(), s.duration_ns, s.count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <samples-file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::map<int, std::vector<Sample>> groups;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    int group;
    std::string hex, dur, count;
    if (!(ls >> group >> hex >> dur >> count)) return 2;
    groups[group].push_back(
        Sample{from_hex(hex), std::strtoull(dur.c_str(), nullptr, 10),
               std::strtoull(count.c_str(), nullptr, 10)});
  }

  std::map<int, std::string> keys;
  std::vector<std::thread> threads;
  std::vector<std::string> thread_keys(groups.size());
  std::size_t slot = 0;
  for (auto& [group, samples] : groups) {
    if (group == 0) continue;
    threads.emplace_back([&thread_keys, &samples = samples, slot] {
      thread_keys[slot] = lumora::current_thread_key();
      record_all(samples);
    });
    keys[group];
    ++slot;
  }
  if (groups.count(0) != 0) {
    keys[0] = lumora::current_thread_key();
    record_all(groups[0]);
  }
  for (auto& t : threads) t.join();
  slot = 0;
  for (auto& [group, key] : keys) {
    if (group != 0) key = thread_keys[slot++];
    std::cout << "key " << group << " " << key << "\n";
  }
  std::cout.flush();
  lumora_profiling_dump();
  return 0;
}
