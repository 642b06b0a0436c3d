// The profiling switches' one-time environment read and the four exports.
// Each case is its own ctest entry, run in a fresh process whose environment
// is given in CMakeLists.txt; nothing here may rely on another case.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lumora_index.h"
#include "profiling/profiler.h"
#include "profiling/span.h"

namespace lumora {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool file_exists(const std::string& path) {
  std::ifstream f(path);
  return f.good();
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs fn with standard error captured and returns what it wrote.
template <class F>
std::string stderr_of(F&& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

const std::string kNotice = "[LUMORA] Profiling enabled. Output: ";

TEST(Env, SwitchFromEnvironment) {
  const bool expect = env_or_empty("LUMORA_TEST_EXPECT_ON") == "1";
  const std::string err = stderr_of([] { (void)is_profiling_enabled(); });
  EXPECT_EQ(is_profiling_enabled(), expect) << "LUMORA_PROFILING='"
                                            << env_or_empty("LUMORA_PROFILING") << "'";
  EXPECT_EQ(is_per_thread_profiling(), expect);
  if (expect) {
    EXPECT_EQ(err, kNotice + env_or_empty("LUMORA_PROFILE_FILE") + "\n");
  } else {
    EXPECT_EQ(err, "");
  }
}

TEST(Env, SwitchAbsentIsOff) {
  const std::string err = stderr_of([] { EXPECT_FALSE(is_profiling_enabled()); });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(is_per_thread_profiling());
}

TEST(Env, InvalidUtf8IsOff) {
  // "true" followed by a lone continuation byte, and "1" with an overlong
  // encoding after it: neither is valid Unicode. Set before the first read.
  ASSERT_EQ(setenv("LUMORA_PROFILING", "1\xC0\x80", 1), 0);
  ASSERT_EQ(setenv("LUMORA_PROFILING_PER_THREAD", "true\x80", 1), 0);
  EXPECT_FALSE(is_profiling_enabled());
  EXPECT_FALSE(is_per_thread_profiling());
}

TEST(Env, EnableBeforeFirstReadHolds) {
  // LUMORA_PROFILING is unset: the enable export runs the one-time read
  // itself (off, no notice) before it sets the switch, so the first record
  // and the dump find profiling on.
  const std::string path = env_or_empty("LUMORA_PROFILE_FILE");
  std::remove(path.c_str());
  const std::string err = stderr_of([] {
    lumora_profiling_enable();
    lumora_profiling_record("op", 5, 1);
  });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(is_profiling_enabled());
  ASSERT_TRUE(profiler_exists());
  EXPECT_EQ(snapshot_operations(profiler()).at("op").count, 1u);
  (void)stderr_of([] { lumora_profiling_dump(); });
  EXPECT_NE(read_file(path).find("\"op\""), std::string::npos);
  lumora_profiling_disable();
  EXPECT_FALSE(is_profiling_enabled());
  lumora_profiling_record("op", 5, 1);
  EXPECT_EQ(snapshot_operations(profiler()).at("op").count, 1u);
}

TEST(Env, DisableBeforeFirstReadHolds) {
  // LUMORA_PROFILING is "1": the disable export's one-time read prints the
  // notice, and then the disable holds.
  const std::string err = stderr_of([] { lumora_profiling_disable(); });
  EXPECT_EQ(err, kNotice + env_or_empty("LUMORA_PROFILE_FILE") + "\n");
  EXPECT_FALSE(is_profiling_enabled());
  lumora_profiling_record("op", 5, 1);
  EXPECT_FALSE(profiler_exists());
  // The read happens once: neither export prints again.
  const std::string later = stderr_of([] {
    lumora_profiling_enable();
    EXPECT_TRUE(is_profiling_enabled());
    lumora_profiling_disable();
  });
  EXPECT_EQ(later, "");
  EXPECT_FALSE(is_profiling_enabled());
}

TEST(Env, NoticeUsesDefaultPath) {
  const std::string err = stderr_of([] { EXPECT_TRUE(is_profiling_enabled()); });
  EXPECT_EQ(err, kNotice + "/tmp/lumora_profile.json\n");
}

TEST(Env, NoticeShowsEmptyPath) {
  ASSERT_NE(std::getenv("LUMORA_PROFILE_FILE"), nullptr);
  const std::string err = stderr_of([] { EXPECT_TRUE(is_profiling_enabled()); });
  EXPECT_EQ(err, kNotice + "\n");
}

TEST(Env, PerThreadReadWhenProfilingOff) {
  const std::string err = stderr_of([] { EXPECT_FALSE(is_profiling_enabled()); });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(is_per_thread_profiling());
}

TEST(Env, RecordNullNameRunsFirstRead) {
  const std::string err = stderr_of([] { lumora_profiling_record(nullptr, 10, 1); });
  EXPECT_EQ(err, kNotice + "/tmp/lumora_profile.json\n");
  // Nothing was recorded, and PROFILER was not needed for it.
  EXPECT_FALSE(profiler_exists());
  EXPECT_TRUE(is_profiling_enabled());
}

TEST(Env, RecordWhileOffBuildsNothing) {
  lumora_profiling_record("op", 10, 1);
  EXPECT_FALSE(is_profiling_enabled());
  EXPECT_FALSE(profiler_exists());
  // Spans while off neither record nor push.
  end_span(begin_span("span"), 1);
  EXPECT_FALSE(profiler_exists());
  EXPECT_EQ(span_stack_depth(), 0u);
}

TEST(Env, RecordDropsInvalidUtf8) {
  lumora_profiling_record("bad\xFF", 10, 1);
  lumora_profiling_record("caf\xC3\xA9", 20, 3);  // valid: "café"
  lumora_profiling_record("", 30, 0);               // the empty name is a name
  const OpMap ops = snapshot_operations(profiler());
  ASSERT_EQ(ops.size(), 2u);
  const OpStats& cafe = ops.at("caf\xC3\xA9");
  EXPECT_EQ(cafe.total_ns, 20u);
  EXPECT_EQ(cafe.self_ns, 20u);
  EXPECT_EQ(cafe.item_count, 3u);
  EXPECT_EQ(ops.at("").count, 1u);
}

TEST(Env, SpanRunsFirstRead) {
  const std::string err = stderr_of([] { end_span(begin_span("first"), 2); });
  EXPECT_EQ(err, kNotice + "/tmp/lumora_profile.json\n");
  const OpMap ops = snapshot_operations(profiler());
  EXPECT_EQ(ops.at("first").count, 1u);
  EXPECT_EQ(ops.at("first").item_count, 2u);
}

TEST(Env, PerThreadTwoThreads) {
  ASSERT_TRUE(is_profiling_enabled());
  ASSERT_TRUE(is_per_thread_profiling());
  std::string key_a, key_b;
  std::thread a([&] {
    key_a = current_thread_key();
    for (int i = 0; i < 200; ++i) lumora_profiling_record("shared", 100, 1);
    lumora_profiling_record("only_a", 7, 0);
  });
  std::thread b([&] {
    key_b = current_thread_key();
    for (int i = 0; i < 300; ++i) lumora_profiling_record("shared", 300, 2);
  });
  a.join();
  b.join();
  ASSERT_NE(key_a, key_b);

  const OpMap ops = snapshot_operations(profiler());
  const OpStats& shared = ops.at("shared");
  EXPECT_EQ(shared.count, 500u);
  EXPECT_EQ(shared.total_ns, 200u * 100 + 300u * 300);
  EXPECT_EQ(shared.item_count, 200u + 600u);
  EXPECT_EQ(shared.min_ns, 100u);
  EXPECT_EQ(shared.max_ns, 300u);

  const ThreadMap threads = snapshot_threads(profiler());
  ASSERT_EQ(threads.size(), 2u);
  const OpMap& ta = threads.at(key_a);
  const OpMap& tb = threads.at(key_b);
  EXPECT_EQ(ta.size(), 2u);
  EXPECT_EQ(ta.at("shared").count, 200u);
  EXPECT_EQ(ta.at("shared").total_ns, 20000u);
  EXPECT_EQ(ta.at("only_a").total_ns, 7u);
  EXPECT_EQ(tb.size(), 1u);
  EXPECT_EQ(tb.at("shared").count, 300u);
  EXPECT_EQ(tb.at("shared").max_ns, 300u);
}

TEST(Env, PerThreadOffKeepsThreadMapEmpty) {
  lumora_profiling_record("op", 1, 1);
  std::thread t([] { lumora_profiling_record("op", 2, 1); });
  t.join();
  EXPECT_EQ(snapshot_operations(profiler()).at("op").count, 2u);
  EXPECT_TRUE(snapshot_threads(profiler()).empty());
}

TEST(Env, DumpWhileOffDoesNothing) {
  const std::string path = env_or_empty("LUMORA_PROFILE_FILE");
  std::remove(path.c_str());
  const std::string err = stderr_of([] { lumora_profiling_dump(); });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(file_exists(path));
  EXPECT_FALSE(profiler_exists());
}

TEST(Env, DumpEmptyReport) {
  const std::string path = env_or_empty("LUMORA_PROFILE_FILE");
  (void)is_profiling_enabled();
  const std::string err = stderr_of([] { lumora_profiling_dump(); });
  // The summary with no rows, then the report line.
  const std::string tail = "╚════════════════════════════════╩═════════╩══════════╩═════════╩═"
                           "═════════╝\n\n[LUMORA] Profile written to: " +
                           path + "\n";
  ASSERT_GE(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
  EXPECT_NE(err.find("╬══════════╣\n╚"), std::string::npos) << err;  // no rows
  const std::string report = read_file(path);
  const std::string head = "{\n  \"total_elapsed_ms\": ";
  ASSERT_EQ(report.substr(0, head.size()), head);
  const std::string rest = report.substr(report.find(",\n"));
  EXPECT_EQ(rest, ",\n  \"operations\": {\n  }\n}\n");
}

TEST(Env, DumpEmptyReportWithThreads) {
  const std::string path = env_or_empty("LUMORA_PROFILE_FILE");
  (void)is_profiling_enabled();
  lumora_profiling_dump();
  const std::string report = read_file(path);
  const std::string rest = report.substr(report.find(",\n"));
  EXPECT_EQ(rest, ",\n  \"operations\": {\n  }\n,  \"threads\": {\n  }\n}\n");
}

TEST(Env, DumpAccumulatesAndFollowsPath) {
  const std::string first = env_or_empty("LUMORA_PROFILE_FILE");
  const std::string second = first + ".second";
  std::remove(second.c_str());
  const std::string notice = stderr_of([] { (void)is_profiling_enabled(); });
  EXPECT_EQ(notice, kNotice + first + "\n");

  lumora_profiling_record("op", 1000, 1);
  lumora_profiling_dump();
  EXPECT_NE(read_file(first).find("\"count\": 1,"), std::string::npos);

  // The path is read again at every dump; statistics are never reset.
  ASSERT_EQ(setenv("LUMORA_PROFILE_FILE", second.c_str(), 1), 0);
  lumora_profiling_record("op", 3000, 1);
  const std::string err = stderr_of([] { lumora_profiling_dump(); });
  EXPECT_NE(err.find("[LUMORA] Profile written to: " + second + "\n"), std::string::npos);
  const std::string report = read_file(second);
  EXPECT_NE(report.find("\"count\": 2,"), std::string::npos) << report;
  EXPECT_NE(report.find("\"min_us\": 1.00,"), std::string::npos) << report;
  EXPECT_NE(report.find("\"max_us\": 3.00,"), std::string::npos) << report;
  // The first report was not touched by the second dump.
  EXPECT_NE(read_file(first).find("\"count\": 1,"), std::string::npos);
  // Disabled: no more dumps.
  lumora_profiling_disable();
  std::remove(second.c_str());
  EXPECT_EQ(stderr_of([] { lumora_profiling_dump(); }), "");
  EXPECT_FALSE(file_exists(second));
}

// A report file that cannot be created or written: the summary is printed,
// the success line is not, and nothing else is said.
void expect_silent_failure() {
  (void)is_profiling_enabled();
  lumora_profiling_record("op", 1000, 1);
  const std::string err = stderr_of([] { lumora_profiling_dump(); });
  EXPECT_NE(err.find("Lumora HNSW Profiling Summary"), std::string::npos);
  EXPECT_EQ(err.find("[LUMORA] Profile written to"), std::string::npos) << err;
  const std::string bottom = "═════════╝\n\n";
  ASSERT_GE(err.size(), bottom.size());
  EXPECT_EQ(err.substr(err.size() - bottom.size()), bottom);
}

TEST(Env, DumpToMissingDirectoryIsSilent) {
  expect_silent_failure();
  EXPECT_FALSE(file_exists(env_or_empty("LUMORA_PROFILE_FILE")));
}

TEST(Env, DumpToEmptyPathIsSilent) { expect_silent_failure(); }

TEST(Env, DumpWriteFailureIsSilent) { expect_silent_failure(); }

}  // namespace
}  // namespace lumora
