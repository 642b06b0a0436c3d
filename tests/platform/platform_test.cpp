// Operating-system services of the platform layer: per-thread state, the
// random source, the environment and file creation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/thread_rng.h"
#include "platform/thread_state.h"
#include "scratch_buffers/scratch_buffers.h"
#include "test_env.h"

namespace lumora::platform {
namespace {

std::atomic<int> g_destroyed{0};
std::mutex g_order_mutex;
std::string g_order;  // one letter per destroyed instance

void destroyed(char which) {
  std::lock_guard<std::mutex> lock(g_order_mutex);
  g_order += which;
}

struct First {
  bool used = false;
  ~First() {
    if (used) {
      g_destroyed.fetch_add(1);
      destroyed('F');
    }
  }
};
struct Second {
  bool used = false;
  ~Second() {
    if (used) destroyed('S');
  }
};

LUMORA_THREAD_STATE(First, t_first)
LUMORA_THREAD_STATE(Second, t_second)

// Per-thread state is destroyed when its thread exits, not at process exit,
// the newest first; every thread starts with its own.
TEST(ThreadState, DestroyedWhenItsThreadExits) {
  g_destroyed = 0;
  g_order.clear();
  for (int i = 0; i < 4; ++i) {
    std::thread([] {
      EXPECT_FALSE(t_first().used);
      t_first().used = true;
      t_second().used = true;
    }).join();
    EXPECT_EQ(g_destroyed.load(), i + 1);
  }
  EXPECT_EQ(g_order, "SFSFSFSF");
}

// Each thread has its own scratch buffers, made on its first borrow.
TEST(ThreadState, ScratchBuffersBelongToTheirThread) {
  { ScratchBorrow borrow; }
  ASSERT_TRUE(scratch_buffers_exist());
  bool fresh_thread_has_none = false, made_on_borrow = false;
  std::thread([&] {
    fresh_thread_has_none = !scratch_buffers_exist();
    { ScratchBorrow borrow; }
    made_on_borrow = scratch_buffers_exist();
  }).join();
  EXPECT_TRUE(fresh_thread_has_none);
  EXPECT_TRUE(made_on_borrow);
}

// The random source gives varying values, and threads' generators are
// seeded apart from each other.
TEST(RandomSource, SeedsDiffer) {
  std::set<std::uint64_t> seeds;
  for (int i = 0; i < 16; ++i) seeds.insert(os_random_u64());
  EXPECT_GE(seeds.size(), 15u);

  std::vector<std::uint64_t> first(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < first.size(); ++i) {
    threads.emplace_back([&first, i] { first[i] = this_thread_rng().next_u64(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::uint64_t>(first.begin(), first.end()).size(), first.size());
}

// Well-formed UTF-8 against the byte sequences that are not: overlong
// forms, surrogates, values above U+10FFFF, stray and missing continuation
// bytes. Surrogates still decode, for text carried over from UTF-16.
TEST(Utf8, ValidityAndDecoding) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"true", true},
      {"\xC3\xBC", true},              // U+00FC
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xEF\xBF\xBF", true},          // U+FFFF
      {"\xC0\x80", false},              // overlong NUL
      {"\xC1\xBF", false},              // overlong
      {"\xE0\x9F\xBF", false},          // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},      // overlong four-byte
      {"\xED\xA0\x80", false},          // U+D800
      {"\xED\xBF\xBF", false},          // U+DFFF
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},                  // stray continuation
      {"true\x80", false},
      {"\xE2\x82", false},              // cut short
      {"\xC3\x28", false},              // continuation missing
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;

  std::uint32_t cp = 0;
  EXPECT_EQ(decode_utf8("\xED\xA0\x80", 0, cp), 3u);
  EXPECT_EQ(cp, 0xD800u);
  EXPECT_EQ(decode_utf8("a\xF0\x9F\x98\x80", 1, cp), 4u);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(decode_utf8("\xC0\x80", 0, cp), 0u);
}

// Values are read as UTF-8 whatever the system's own encoding is; an empty
// value is present, an absent one is not.
TEST(Environment, ValuesAsUtf8) {
  const char* name = "LUMORA_TEST_PLATFORM_VALUE";
  const std::string text = "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80";
  ASSERT_TRUE(test::set_env(name, text.c_str()));
  EXPECT_EQ(get_env(name), text);
  EXPECT_TRUE(is_valid_utf8(*get_env(name)));
  ASSERT_TRUE(test::unset_env(name));
  EXPECT_EQ(get_env(name), std::nullopt);
#if defined(_WIN32)
  // Windows keeps the environment in UTF-16: an empty value can be set, and
  // a value with an unpaired surrogate is not valid Unicode.
  ASSERT_TRUE(test::set_env_utf16(name, L""));
  EXPECT_EQ(get_env(name), std::string());
  ASSERT_TRUE(test::set_env_utf16(name, L"1\xD83D"));
  ASSERT_TRUE(get_env(name).has_value());
  EXPECT_FALSE(is_valid_utf8(*get_env(name)));
  EXPECT_FALSE(env_switch_on(name));
  ASSERT_TRUE(test::unset_env(name));
#endif
}

// Files are created at UTF-8 paths, truncated when they exist.
TEST(Files, CreatedAtUtf8Paths) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::u8string leaf = u8"lumora_t\u00e9st_\u20ac.bin";
  const std::filesystem::path where = dir / leaf;
  const std::u8string u8 = where.u8string();
  const std::string path(u8.begin(), u8.end());
  for (const std::string content : {"first, longer content", "second"}) {
    std::FILE* f = create_file(path);
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
    std::ifstream in(where, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, content);
  }
  std::filesystem::remove(where);
  EXPECT_EQ(create_file((dir / "no_such_dir_lumora" / "x.bin").string()), nullptr);
}

}  // namespace
}  // namespace lumora::platform
