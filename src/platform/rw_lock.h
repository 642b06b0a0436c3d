// Reader-writer locks that park waiting threads.
//
//  - RwLock: the general-purpose lock (std::shared_mutex; an SRWLOCK on
//    Windows), for locks taken a few times per operation.
//  - CompactRwLock: one 32-bit word, for locks that exist in large numbers
//    (one per link list, one per node-map shard). Readers and writers spin
//    briefly and then park on the word (an address-based wait); writers have
//    a non-blocking try_lock.
//  - DistributedRwLock: for a lock that every thread read-locks on every
//    distance. Each reader touches only its own cache line (one of
//    kDistributedSlots per-thread-slot counters), so readers on different
//    threads never write the same line; a writer pays for that by scanning
//    every slot.
//
// All three satisfy the standard SharedMutex requirements (lock, try_lock,
// unlock, lock_shared, try_lock_shared, unlock_shared), so std::unique_lock
// and std::shared_lock work with them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "platform/address_wait.h"

namespace lumora::platform {

#if defined(_WIN32)
// On Windows the system's slim reader-writer lock (SRWLOCK, windows.cpp):
// std::shared_mutex there sits on the MinGW thread library's rwlock, which
// is set up lazily on first use, and threads that first use a new lock at
// the same moment were seen to hold it together.
class RwLock {
 public:
  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;
  void lock_shared() noexcept;
  bool try_lock_shared() noexcept;
  void unlock_shared() noexcept;

 private:
  void* srw_ = nullptr;  // SRWLOCK_INIT
};
#else
using RwLock = std::shared_mutex;
#endif

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class CompactRwLock {
 public:
  CompactRwLock() noexcept = default;
  CompactRwLock(const CompactRwLock&) = delete;
  CompactRwLock& operator=(const CompactRwLock&) = delete;

  void lock_shared() noexcept {
    std::uint32_t v = word_.load(std::memory_order_relaxed);
    int spins = 0;
    for (;;) {
      if ((v & kWriter) == 0) {
        if (word_.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      if (spins < kSpins) {
        ++spins;
        cpu_relax();
        v = word_.load(std::memory_order_relaxed);
        continue;
      }
      park(v);
      v = word_.load(std::memory_order_relaxed);
    }
  }

  bool try_lock_shared() noexcept {
    std::uint32_t v = word_.load(std::memory_order_relaxed);
    while ((v & kWriter) == 0) {
      if (word_.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void unlock_shared() noexcept {
    std::uint32_t prev = word_.fetch_sub(1, std::memory_order_release);
    if ((prev & kReaderMask) == 1 && (prev & kWaiters) != 0) wake();
  }

  // Takes the write lock only when nobody holds the lock at this moment.
  bool try_lock() noexcept {
    std::uint32_t v = word_.load(std::memory_order_relaxed);
    while ((v & (kWriter | kReaderMask)) == 0) {
      if (word_.compare_exchange_weak(v, v | kWriter, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void lock() noexcept {
    std::uint32_t v = word_.load(std::memory_order_relaxed);
    int spins = 0;
    for (;;) {
      if ((v & (kWriter | kReaderMask)) == 0) {
        if (word_.compare_exchange_weak(v, v | kWriter, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      if (spins < kSpins) {
        ++spins;
        cpu_relax();
        v = word_.load(std::memory_order_relaxed);
        continue;
      }
      park(v);
      v = word_.load(std::memory_order_relaxed);
    }
  }

  void unlock() noexcept {
    std::uint32_t prev = word_.exchange(0, std::memory_order_release);
    if ((prev & kWaiters) != 0) wake_all_on_address(word_);
  }

  // True when no writer holds the lock at this moment (acquire). A reader
  // that read data without the lock, where every store under the write lock
  // is a release store and every such read an acquire load, and then finds
  // no writer here, knows that no writer whose stores it read is still at
  // work (it set the bit before storing), and sees everything a writer that
  // has left stored before unlocking.
  bool no_writer() const noexcept { return (word_.load(std::memory_order_acquire) & kWriter) == 0; }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr std::uint32_t kWaiters = 1u << 30;
  static constexpr std::uint32_t kReaderMask = kWaiters - 1;
  static constexpr int kSpins = 64;

  // Marks the word as having waiters and sleeps until it changes from v.
  void park(std::uint32_t v) noexcept {
    if ((v & kWaiters) == 0) {
      if (!word_.compare_exchange_strong(v, v | kWaiters, std::memory_order_relaxed,
                                         std::memory_order_relaxed)) {
        return;  // the word changed; the caller looks again
      }
      v |= kWaiters;
    }
    wait_on_address(word_, v, std::memory_order_relaxed);
  }

  // The last reader leaves while someone waits: clear the mark and wake all;
  // whoever still has to wait marks the word again before sleeping.
  void wake() noexcept {
    word_.fetch_and(~kWaiters, std::memory_order_relaxed);
    wake_all_on_address(word_);
  }

  std::atomic<std::uint32_t> word_{0};
};

inline constexpr std::size_t kDistributedSlots = 64;

// The slot of the calling thread among kDistributedSlots, handed out round
// robin when the thread first asks.
std::size_t this_thread_slot() noexcept;

class DistributedRwLock {
 public:
  DistributedRwLock() noexcept = default;
  DistributedRwLock(const DistributedRwLock&) = delete;
  DistributedRwLock& operator=(const DistributedRwLock&) = delete;

  void lock_shared() noexcept {
    auto& c = slots_[this_thread_slot()].readers;
    for (;;) {
      c.fetch_add(1, std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_seq_cst) == 0) return;
      // A writer is in or waiting: step back and wait until it is done.
      release_slot(c);
      wait_for_no_writer();
    }
  }

  bool try_lock_shared() noexcept {
    auto& c = slots_[this_thread_slot()].readers;
    c.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return true;
    release_slot(c);
    return false;
  }

  void unlock_shared() noexcept { release_slot(slots_[this_thread_slot()].readers); }

  void lock() noexcept {
    // One writer at a time: claim the flag, then wait for the readers to drain.
    std::uint32_t expected = 0;
    while (!writer_.compare_exchange_weak(expected, 1, std::memory_order_seq_cst,
                                          std::memory_order_relaxed)) {
      wait_on_address(writer_, expected, std::memory_order_relaxed);
      expected = 0;
    }
    drain_readers();
  }

  bool try_lock() noexcept {
    std::uint32_t expected = 0;
    if (!writer_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst,
                                         std::memory_order_relaxed)) {
      return false;
    }
    for (auto& s : slots_) {
      if (s.readers.load(std::memory_order_seq_cst) != 0) {
        unlock();
        return false;
      }
    }
    return true;
  }

  void unlock() noexcept {
    writer_.store(0, std::memory_order_seq_cst);
    wake_all_on_address(writer_);
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };

  void release_slot(std::atomic<std::uint32_t>& c) noexcept {
    std::uint32_t prev = c.fetch_sub(1, std::memory_order_seq_cst);
    // A writer may be parked on this counter waiting for it to reach zero.
    if (prev == 1 && writer_.load(std::memory_order_seq_cst) != 0) wake_all_on_address(c);
  }

  void wait_for_no_writer() noexcept {
    for (int spins = 0;; ++spins) {
      std::uint32_t w = writer_.load(std::memory_order_seq_cst);
      if (w == 0) return;
      if (spins < 64) {
        cpu_relax();
      } else {
        wait_on_address(writer_, w, std::memory_order_relaxed);
      }
    }
  }

  void drain_readers() noexcept {
    for (auto& s : slots_) {
      for (int spins = 0;; ++spins) {
        std::uint32_t r = s.readers.load(std::memory_order_seq_cst);
        if (r == 0) break;
        if (spins < 64) {
          cpu_relax();
        } else {
          wait_on_address(s.readers, r, std::memory_order_seq_cst);
        }
      }
    }
  }

  alignas(64) std::atomic<std::uint32_t> writer_{0};
  Slot slots_[kDistributedSlots];
};

}  // namespace lumora::platform
