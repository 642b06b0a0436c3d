// Candidate orderings, the four heap removals and the per-thread scratch
// buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "scratch_buffers/candidates.h"
#include "scratch_buffers/scratch_buffers.h"

namespace lumora {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct OrderCase {
  float da;
  unsigned ida;
  float db;
  unsigned idb;
  int expected;  // compare_candidates(a, b)
};

TEST(CandidateOrdering, DistanceFirstThenLargerKey) {
  const OrderCase cases[] = {
      {1.0f, 1, 2.0f, 9, 1},      // nearer wins whatever the key
      {2.0f, 9, 1.0f, 1, -1},
      {1.0f, 5, 1.0f, 3, 1},      // tie: larger key is greater
      {1.0f, 3, 1.0f, 5, -1},
      {1.0f, 4, 1.0f, 4, 0},
      {kNaN, 2, 1.0f, 7, -1},     // unordered: the key decides
      {kNaN, 8, 1.0f, 7, 1},
      {1.0f, 8, kNaN, 7, 1},
      {kNaN, 3, kNaN, 3, 0},
      {-0.0f, 1, 0.0f, 2, -1},    // -0 == +0
  };
  for (const OrderCase& c : cases) {
    IdCandidate a(c.ida, c.da), b(c.idb, c.db);
    EXPECT_EQ(compare_candidates(a, b), c.expected) << c.da << "/" << c.ida << " vs " << c.db << "/" << c.idb;
    DenseCandidate x{c.da, c.ida}, y{c.db, c.idb};
    EXPECT_EQ(compare_candidates(x, y), c.expected);
  }
  // Dense numbers compare unsigned; identifiers over all 128 bits.
  EXPECT_EQ(compare_candidates(DenseCandidate{1.0f, 0xFFFFFFFFu}, DenseCandidate{1.0f, 1u}), 1);
  EXPECT_EQ(compare_candidates(IdCandidate(make_u128(0, 1), 1.0f), IdCandidate(~std::uint64_t{0}, 1.0f)), 1);
}

// Model: the element a max-heap must give next is the greatest remaining one
// by the ordering (ties between equal elements are indistinguishable).
template <class Greater>
void check_against_model(std::uint32_t seed, Greater greater, bool farthest) {
  std::mt19937 rng(seed);
  const float dists[] = {0.25f, 0.5f, 0.5f, 1.0f, 2.0f, -1.0f};
  std::vector<IdCandidate> heap;
  std::vector<IdCandidate> model;
  for (int step = 0; step < 400; ++step) {
    if (rng() % 3 != 0 || model.empty()) {
      IdCandidate c(rng() % 5, dists[rng() % 6]);
      if (farthest) {
        push_farthest(heap, c);
      } else {
        push_nearest(heap, c);
      }
      model.push_back(c);
    } else {
      auto got = farthest ? pop_farthest_id(heap) : pop_nearest_id(heap);
      ASSERT_TRUE(got.has_value());
      auto best = std::max_element(model.begin(), model.end(),
                                   [&](const IdCandidate& a, const IdCandidate& b) { return greater(b, a); });
      ASSERT_EQ(got->id, best->id);
      ASSERT_EQ(got->distance, best->distance);
      model.erase(best);
    }
  }
  // Draining gives the model sorted greatest first.
  std::stable_sort(model.begin(), model.end(), greater);
  for (const IdCandidate& m : model) {
    auto got = farthest ? pop_farthest_id(heap) : pop_nearest_id(heap);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, m.id);
    EXPECT_EQ(got->distance, m.distance);
  }
  EXPECT_FALSE((farthest ? pop_farthest_id(heap) : pop_nearest_id(heap)).has_value());
}

TEST(CandidateHeaps, PopOrderMatchesSortedModelWithTies) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    check_against_model(seed, NearerFirst{}, false);
    check_against_model(seed, FartherFirst{}, true);
  }
}

TEST(CandidateHeaps, DenseHeapsOrderByDenseNumberOnTies) {
  std::vector<DenseCandidate> near, far;
  const DenseCandidate in[] = {{1.0f, 3}, {1.0f, 7}, {0.5f, 1}, {1.0f, 5}, {2.0f, 0}};
  for (auto c : in) {
    push_nearest(near, c);
    push_farthest(far, c);
  }
  const unsigned near_order[] = {1, 7, 5, 3, 0};
  const unsigned far_order[] = {0, 3, 5, 7, 1};
  for (unsigned want : near_order) EXPECT_EQ(pop_nearest_dense(near)->dense_number, want);
  for (unsigned want : far_order) EXPECT_EQ(pop_farthest_dense(far)->dense_number, want);
  EXPECT_FALSE(pop_nearest_dense(near).has_value());
}

TEST(CandidateHeaps, NaNFollowsThePushAndSinkRules) {
  // Worked through the rules by hand: (NaN,5) rises over (1.0,1) by its key;
  // (0.5,2) stays below (NaN,5) (unordered, smaller key); after the first pop
  // (0.5,2) sinks to the bottom and rises back over (1.0,1).
  std::vector<IdCandidate> heap;
  push_nearest(heap, IdCandidate(1, 1.0f));
  push_nearest(heap, IdCandidate(5, kNaN));
  push_nearest(heap, IdCandidate(2, 0.5f));
  auto a = pop_nearest_id(heap);
  auto b = pop_nearest_id(heap);
  auto c = pop_nearest_id(heap);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->id, 5u);
  EXPECT_TRUE(std::isnan(a->distance));
  EXPECT_EQ(b->id, 2u);
  EXPECT_EQ(c->id, 1u);
}

TEST(ScratchBuffers, BuiltOnFirstBorrowWithInitialState) {
  std::thread([] {
    EXPECT_FALSE(scratch_buffers_exist());
    {
      ScratchBorrow s;
      EXPECT_TRUE(scratch_buffers_exist());
      EXPECT_EQ(s->visited.size(), 256u);
      EXPECT_EQ(s->visited_bits, 16384u);
      EXPECT_GE(s->candidates.capacity(), 256u);
      EXPECT_GE(s->output.capacity(), 128u);
      EXPECT_GE(s->results.capacity(), 256u);
    }
    EXPECT_TRUE(scratch_buffers_exist());
  }).join();
}

TEST(ScratchBuffers, VisitedSetGrowsPastItsCoverageAndResetClearsIt) {
  std::thread([] {
    {
      ScratchBorrow s;
      EXPECT_FALSE(s->test_and_set_visited(5));
      EXPECT_TRUE(s->test_and_set_visited(5));
      EXPECT_FALSE(s->test_and_set_visited(16384));
      EXPECT_EQ(s->visited.size(), 257u);
      EXPECT_EQ(s->visited_bits, 16448u);
      EXPECT_TRUE(s->test_and_set_visited(16384));
      EXPECT_FALSE(s->test_and_set_visited(100000));
      EXPECT_EQ(s->visited_bits, (100000u / 64 + 1) * 64);
    }
    ScratchBorrow s;  // the next borrow starts clear, at the grown size
    EXPECT_EQ(s->visited_bits, (100000u / 64 + 1) * 64);
    EXPECT_FALSE(s->is_visited(5));
    EXPECT_FALSE(s->is_visited(16384));
    EXPECT_FALSE(s->is_visited(100000));
  }).join();
}

// A borrow clears the listed words when few were marked and the whole set
// otherwise; either way the next borrow must find every word zero, also when
// the set grew in between and when marks come in by note_marked_word.
TEST(ScratchBuffers, ResetClearsEveryMarkWhateverTheirNumber) {
  std::thread([] {
    std::mt19937 rng(3);
    for (const std::uint32_t marks : {0u, 1u, 30u, 200u, 5000u, 60000u}) {
      for (const std::uint32_t range : {16384u, 200000u}) {
        {
          ScratchBorrow s;
          std::uniform_int_distribution<std::uint32_t> pick(0, range - 1);
          for (std::uint32_t i = 0; i < marks; ++i) {
            const std::uint32_t n = pick(rng);
            if (i % 2 == 0 || n >= s->visited_bits) {
              (void)s->test_and_set_visited(n);
            } else {  // the way the fast search marks
              s->visited[n >> 6] |= std::uint64_t{1} << (n & 63);
              s->note_marked_word(n >> 6);
            }
          }
        }
        ScratchBorrow s;
        std::size_t dirty = 0;
        for (const std::uint64_t w : s->visited) dirty += w != 0 ? 1 : 0;
        EXPECT_EQ(dirty, 0u) << marks << " marks below " << range;
      }
    }
  }).join();
}

TEST(ScratchBuffersDeathTest, NestedBorrowEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ScratchBorrow a;
        ScratchBorrow b;
      },
      "scratch buffers borrowed twice");
}

}  // namespace
}  // namespace lumora
