// Candidates of the layer searches, their ordering and the binary heaps that
// embody it.
//
// Ordering (both records): the nearer candidate is the greater one. Distances
// are compared first (the smaller distance is greater); when they are equal
// or unordered (a NaN) the key decides, the larger key being greater. The key
// is the identifier for IdCandidate and the dense node number for
// DenseCandidate.
//
// Heaps are max-heaps laid out in an array:
//  - the candidate heap is ordered by the candidate ordering (top = nearest),
//  - the result heap by its reverse (top = farthest; among equal distances the
//    smaller key).
// Push appends and lets the element rise while it is greater than its parent
// (an equal parent stops it). Pop moves the last element to the root, sinks it
// to the bottom along the greater child (the right one when the children are
// equal), then lets it rise while it is greater than its parent. These rules
// fix the order in which equal elements come out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace lumora {

struct HnswNode;

struct IdCandidate {
  u128 id = 0;
  float distance = 0.0f;
  // The node this candidate was measured at, when the search knows it; a
  // search-internal shortcut that takes no part in ordering or equality.
  const HnswNode* node_hint = nullptr;

  IdCandidate() = default;
  IdCandidate(u128 i, float d, const HnswNode* hint = nullptr) : id(i), distance(d), node_hint(hint) {}
};

struct DenseCandidate {
  float distance = 0.0f;
  std::uint32_t dense_number = 0;
};

// -1: a is the lesser (farther), 0: equal, 1: a is the greater (nearer).
inline int compare_candidates(const IdCandidate& a, const IdCandidate& b) noexcept {
  if (a.distance < b.distance) return 1;
  if (a.distance > b.distance) return -1;
  if (a.id > b.id) return 1;
  if (a.id < b.id) return -1;
  return 0;
}
inline int compare_candidates(const DenseCandidate& a, const DenseCandidate& b) noexcept {
  if (a.distance < b.distance) return 1;
  if (a.distance > b.distance) return -1;
  if (a.dense_number > b.dense_number) return 1;
  if (a.dense_number < b.dense_number) return -1;
  return 0;
}

inline bool operator==(const IdCandidate& a, const IdCandidate& b) noexcept {
  return compare_candidates(a, b) == 0;
}
inline bool operator==(const DenseCandidate& a, const DenseCandidate& b) noexcept {
  return compare_candidates(a, b) == 0;
}

// Heap orders: Greater(a, b) is true when a must sit above b.
struct NearerFirst {
  template <class C>
  bool operator()(const C& a, const C& b) const noexcept {
    return compare_candidates(a, b) > 0;
  }
};
struct FartherFirst {
  template <class C>
  bool operator()(const C& a, const C& b) const noexcept {
    return compare_candidates(a, b) < 0;
  }
};

// Heap operations on any array with size(), operator[], push_back and
// pop_back.
template <class Heap, class C, class Greater>
void heap_push(Heap& heap, const C& value, Greater greater) {
  heap.push_back(value);
  std::size_t pos = heap.size() - 1;
  C item = heap[pos];
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (!greater(item, heap[parent])) break;
    heap[pos] = heap[parent];
    pos = parent;
  }
  heap[pos] = item;
}

template <class Heap, class Greater>
auto heap_pop(Heap& heap, Greater greater) -> std::optional<std::remove_cvref_t<decltype(heap[0])>> {
  using C = std::remove_cvref_t<decltype(heap[0])>;
  if (heap.size() == 0) return std::nullopt;
  C item = heap[heap.size() - 1];
  heap.pop_back();
  const std::size_t end = heap.size();
  if (end == 0) return item;
  std::swap(item, heap[0]);
  // Sink the new root to the bottom along the greater child.
  C hole = heap[0];
  std::size_t pos = 0;
  std::size_t child = 1;
  while (end >= 2 && child <= end - 2) {
    if (!greater(heap[child], heap[child + 1])) child += 1;  // right child on a tie
    heap[pos] = heap[child];
    pos = child;
    child = 2 * pos + 1;
  }
  if (child == end - 1) {
    heap[pos] = heap[child];
    pos = child;
  }
  // Then let it rise.
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (!greater(hole, heap[parent])) break;
    heap[pos] = heap[parent];
    pos = parent;
  }
  heap[pos] = hole;
  return item;
}

template <class Heap>
void push_nearest(Heap& heap, const IdCandidate& c) { heap_push(heap, c, NearerFirst{}); }
template <class Heap>
void push_farthest(Heap& heap, const IdCandidate& c) { heap_push(heap, c, FartherFirst{}); }
template <class Heap>
void push_nearest(Heap& heap, const DenseCandidate& c) { heap_push(heap, c, NearerFirst{}); }
template <class Heap>
void push_farthest(Heap& heap, const DenseCandidate& c) { heap_push(heap, c, FartherFirst{}); }

// Removes the top of a candidate heap of IdCandidate (the nearest; among
// equal distances the larger id).
inline std::optional<IdCandidate> pop_nearest_id(std::vector<IdCandidate>& heap) {
  return heap_pop(heap, NearerFirst{});
}
// Removes the top of a result heap of IdCandidate (the farthest; among equal
// distances the smaller id).
inline std::optional<IdCandidate> pop_farthest_id(std::vector<IdCandidate>& heap) {
  return heap_pop(heap, FartherFirst{});
}
// The same for heaps of DenseCandidate (any array type).
template <class Heap>
std::optional<DenseCandidate> pop_nearest_dense(Heap& heap) {
  return heap_pop(heap, NearerFirst{});
}
template <class Heap>
std::optional<DenseCandidate> pop_farthest_dense(Heap& heap) {
  return heap_pop(heap, FartherFirst{});
}

}  // namespace lumora
