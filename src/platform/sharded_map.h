// Concurrent hash tables made of shards, each a flat open-addressing table
// (boost::unordered_flat_map or _set) behind its own reader-writer lock.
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
#include <boost/unordered/unordered_flat_set.hpp>

#include "platform/rw_lock.h"

namespace lumora::platform {

namespace detail {

// The shards of one table, with their locks and counts.
template <class Table>
class Shards {
 public:
  static constexpr std::size_t kShards = 64;

  struct alignas(64) Shard {
    mutable CompactRwLock lock;
    std::atomic<std::size_t> count{0};
    Table table;
  };

  Shard& of(std::size_t h) noexcept { return shards_[(h >> 8) & (kShards - 1)]; }
  const Shard& of(std::size_t h) const noexcept { return shards_[(h >> 8) & (kShards - 1)]; }

  // Number of entries: each shard's count read in turn and added up.
  std::size_t size() const noexcept {
    std::size_t n = 0;
    for (const Shard& s : shards_) n += s.count.load(std::memory_order_relaxed);
    return n;
  }

  // Visits the entries shard after shard, each shard read-locked while its
  // entries are visited. f(entry) returns false to stop the walk.
  template <class F>
  void visit(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.lock);
      for (const auto& e : s.table) {
        if (!f(e)) return;
      }
    }
  }

 private:
  Shard shards_[kShards];
};

}  // namespace detail

template <class K, class V, class Hash>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = detail::Shards<int>::kShards;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // The value under the key, read under the shard's read lock.
  std::optional<V> find(const K& key) const {
    const auto& s = shards_.of(Hash{}(key));
    std::shared_lock lock(s.lock);
    auto it = s.table.find(key);
    if (it == s.table.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const { return find(key).has_value(); }

  // Inserts the value, or replaces the one stored under the key. Under the
  // shard's write lock, on_store(old_value_or_null) runs before the store;
  // old is nullptr when the key was absent. Returns true when the key was new.
  template <class F>
  bool upsert(const K& key, V value, F&& on_store) {
    auto& s = shards_.of(Hash{}(key));
    std::unique_lock lock(s.lock);
    auto it = s.table.find(key);
    if (it == s.table.end()) {
      on_store(static_cast<V*>(nullptr));
      s.table.emplace(key, std::move(value));
      s.count.store(s.table.size(), std::memory_order_relaxed);
      return true;
    }
    on_store(&it->second);
    it->second = std::move(value);
    return false;
  }

  // Number of entries: each shard's count read in turn and added up.
  std::size_t size() const noexcept { return shards_.size(); }

  // Visits the entries shard after shard, each shard read-locked while its
  // entries are visited. f(key, value) returns false to stop the walk.
  template <class F>
  void visit(F&& f) const {
    shards_.visit([&](const auto& kv) { return f(kv.first, kv.second); });
  }

 private:
  detail::Shards<boost::unordered_flat_map<K, V, Hash>> shards_;
};

// The same for objects that carry their own key: an entry is a pointer to
// the object alone, looked up by the key that KeyOf reads from it (the
// objects must outlive the set and never change their key).
template <class T, class K, class KeyOf, class Hash>
class ShardedPointerSet {
  // Hash and equality over objects and keys alike.
  struct ByKey {
    using is_transparent = void;
    using is_avalanching = void;
    std::size_t operator()(const K& k) const noexcept { return Hash{}(k); }
    std::size_t operator()(const T* o) const noexcept { return Hash{}(KeyOf{}(*o)); }
    bool operator()(const T* a, const T* b) const noexcept { return KeyOf{}(*a) == KeyOf{}(*b); }
    bool operator()(const K& k, const T* b) const noexcept { return k == KeyOf{}(*b); }
    bool operator()(const T* a, const K& k) const noexcept { return KeyOf{}(*a) == k; }
  };

 public:
  ShardedPointerSet() = default;
  ShardedPointerSet(const ShardedPointerSet&) = delete;
  ShardedPointerSet& operator=(const ShardedPointerSet&) = delete;

  // The object under the key, read under the shard's read lock, or nullptr.
  T* find(const K& key) const {
    const auto& s = shards_.of(Hash{}(key));
    std::shared_lock lock(s.lock);
    auto it = s.table.find(key);
    return it == s.table.end() ? nullptr : *it;
  }

  // Stores the object, replacing the one stored under its key. Under the
  // shard's write lock, on_store(old_or_null) runs before the store.
  // Returns true when the key was new.
  template <class F>
  bool upsert(T* object, F&& on_store) {
    const K key = KeyOf{}(*object);
    auto& s = shards_.of(Hash{}(key));
    std::unique_lock lock(s.lock);
    auto it = s.table.find(key);
    const bool fresh = it == s.table.end();
    on_store(fresh ? static_cast<T*>(nullptr) : *it);
    if (!fresh) s.table.erase(it);
    s.table.insert(object);
    s.count.store(s.table.size(), std::memory_order_relaxed);
    return fresh;
  }

  // Number of entries: each shard's count read in turn and added up.
  std::size_t size() const noexcept { return shards_.size(); }

  // Visits the objects shard after shard, each shard read-locked while its
  // entries are visited. f(object) returns false to stop the walk.
  template <class F>
  void visit(F&& f) const {
    shards_.visit([&](T* object) { return f(object); });
  }

 private:
  detail::Shards<boost::unordered_flat_set<T*, ByKey, ByKey>> shards_;
};

}  // namespace lumora::platform
