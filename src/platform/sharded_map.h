// A concurrent hash map made of shards, each a flat open-addressing table
// (boost::unordered_flat_map) behind its own reader-writer lock.
//
// A key's shard is chosen from bits 8-13 of its hash; the shard tables use
// the top bits for their positions and the low byte for their tags, so the
// three uses do not overlap. The hash must mix all bits (declare
// is_avalanching). Each shard also keeps its entry count in an atomic, so the
// total can be summed without taking the shard locks (the sum is not one
// snapshot: shards are read one at a time).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "platform/rw_lock.h"

namespace lumora::platform {

template <class K, class V, class Hash>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 64;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // The value under the key, read under the shard's read lock.
  std::optional<V> find(const K& key) const {
    const std::size_t h = Hash{}(key);
    const Shard& s = shards_[shard_of(h)];
    std::shared_lock lock(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const { return find(key).has_value(); }

  // Inserts the value, or replaces the one stored under the key. Under the
  // shard's write lock, on_store(old_value_or_null) runs before the store;
  // old is nullptr when the key was absent. Returns true when the key was new.
  template <class F>
  bool upsert(const K& key, V value, F&& on_store) {
    const std::size_t h = Hash{}(key);
    Shard& s = shards_[shard_of(h)];
    std::unique_lock lock(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      on_store(static_cast<V*>(nullptr));
      s.map.emplace(key, std::move(value));
      s.count.store(s.map.size(), std::memory_order_relaxed);
      return true;
    }
    on_store(&it->second);
    it->second = std::move(value);
    return false;
  }

  // Number of entries: each shard's count read in turn and added up.
  std::size_t size() const noexcept {
    std::size_t n = 0;
    for (const Shard& s : shards_) n += s.count.load(std::memory_order_relaxed);
    return n;
  }

  // Visits the entries shard after shard, each shard read-locked while its
  // entries are visited. f(key, value) returns false to stop the walk.
  template <class F>
  void visit(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.lock);
      for (const auto& kv : s.map) {
        if (!f(kv.first, kv.second)) return;
      }
    }
  }

 private:
  struct alignas(64) Shard {
    mutable CompactRwLock lock;
    std::atomic<std::size_t> count{0};
    boost::unordered_flat_map<K, V, Hash> map;
  };

  static std::size_t shard_of(std::size_t h) noexcept { return (h >> 8) & (kShards - 1); }

  Shard shards_[kShards];
};

}  // namespace lumora::platform
