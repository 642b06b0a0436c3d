// The worker pool and the address-based waits, on whichever back end the
// build chose (oneTBB on Linux, the Windows thread pool on Windows).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/address_wait.h"
#include "platform/worker_pool.h"

namespace lumora::platform {
namespace {

struct Coverage {
  std::size_t begin, end, grain;
};

// Every index of the range is given to exactly one subrange, and no
// subrange reaches outside the range; grain 1 gives one index per call.
TEST(WorkerPool, RunsEveryIndexOnce) {
  const Coverage cases[] = {{0, 0, 1},    {3, 3, 16},     {0, 1, 1},        {0, 5, 1},
                            {0, 32, 1},   {10, 42, 1},    {0, 7, 16},       {0, 1000, 16},
                            {5, 1005, 1000}, {0, 1000, 3000}, {100, 100100, 16}, {0, 4097, 1}};
  for (const Coverage& c : cases) {
    std::vector<std::atomic<int>> hits(c.end);
    std::atomic<bool> bad_range{false}, wide{false};
    run_on_pool(c.begin, c.end, c.grain, [&](std::size_t first, std::size_t last) {
      if (first < c.begin || last > c.end || first >= last) bad_range = true;
      if (c.grain == 1 && last - first != 1) wide = true;
      for (std::size_t i = first; i < last && i < c.end; ++i) hits[i].fetch_add(1);
    });
    EXPECT_FALSE(bad_range) << c.begin << ".." << c.end << " grain " << c.grain;
    EXPECT_FALSE(wide) << c.begin << ".." << c.end;
    for (std::size_t i = 0; i < c.end; ++i) {
      ASSERT_EQ(hits[i].load(), i >= c.begin ? 1 : 0)
          << "index " << i << " of " << c.begin << ".." << c.end << " grain " << c.grain;
    }
  }
}

// What the caller wrote before the call is seen by every task, and what the
// tasks wrote (plain stores, one slot each) is seen by the caller after it.
TEST(WorkerPool, OrdersTheCallerAndTheTasks) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::uint64_t> input(5000), output(5000, 0);
    std::iota(input.begin(), input.end(), static_cast<std::uint64_t>(round));
    run_on_pool(0, input.size(), round % 2 == 0 ? 1 : 16, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i != last; ++i) output[i] = input[i] * 3 + 1;
    });
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(output[i], input[i] * 3 + 1) << i;
  }
}

// Two tasks of one run are under way at the same time: each waits (for ten
// seconds at most) until the other has started.
TEST(WorkerPool, RunsTasksOnSeveralThreads) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one logical processor";
  std::atomic<int> started{0};
  std::atomic<bool> met{false};
  run_on_pool(0, 2, 1, [&](std::size_t, std::size_t) {
    started.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    if (started.load() >= 2) met = true;
  });
  EXPECT_TRUE(met);
}

// Host threads run their own parallel runs at the same time; each gets its
// own complete result.
TEST(WorkerPool, SeveralHostThreadsAtOnce) {
  constexpr int kHosts = 4;
  constexpr int kRuns = 40;
  std::vector<std::uint64_t> sums(kHosts, 0);
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.emplace_back([&sums, h] {
      for (int r = 0; r < kRuns; ++r) {
        const std::size_t n = 500 + static_cast<std::size_t>(h * 37 + r);
        std::atomic<std::uint64_t> sum{0};
        run_on_pool(0, n, r % 2 == 0 ? 1 : 16, [&](std::size_t first, std::size_t last) {
          std::uint64_t s = 0;
          for (std::size_t i = first; i != last; ++i) s += i + 1;
          sum.fetch_add(s);
        });
        if (sum.load() != n * (n + 1) / 2) return;  // leaves the sum short
        sums[h] += 1;
      }
    });
  }
  for (auto& t : hosts) t.join();
  for (int h = 0; h < kHosts; ++h) EXPECT_EQ(sums[h], static_cast<std::uint64_t>(kRuns)) << h;
}

// An exception thrown by a task reaches the caller after the run, and the
// pool keeps working.
TEST(WorkerPool, TaskExceptionReachesTheCaller) {
  std::atomic<int> ran{0};
  EXPECT_THROW(run_on_pool(0, 200, 1,
                           [&](std::size_t first, std::size_t) {
                             ran.fetch_add(1);
                             if (first == 17) throw std::runtime_error("task 17");
                           }),
               std::runtime_error);
  EXPECT_GE(ran.load(), 1);
  std::atomic<std::size_t> count{0};
  run_on_pool(0, 300, 1, [&](std::size_t, std::size_t) { count.fetch_add(1); });
  EXPECT_EQ(count.load(), 300u);
}

// A waiter sleeps while the word holds its value and returns once another
// thread has changed it and woken the waiters; a waiter whose value is
// already stale does not sleep.
TEST(AddressWait, SleepsUntilChangedAndWoken) {
  std::atomic<std::uint32_t> word{7};
  wait_on_address(word, 6, std::memory_order_acquire);  // returns at once

  constexpr int kWaiters = 3;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      wait_on_address(word, 7, std::memory_order_acquire);
      woke.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woke.load(), 0);
  word.store(8, std::memory_order_release);
  wake_all_on_address(word);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), kWaiters);
}

}  // namespace
}  // namespace lumora::platform
