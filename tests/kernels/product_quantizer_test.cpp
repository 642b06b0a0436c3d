// Product quantizer: error texts, k-means against a plain reference
// implementation, encoding and distance tables.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "product_quantizer/product_quantizer.h"

namespace lumora {
namespace {

using Samples = std::vector<std::vector<float>>;
using Codebook = std::vector<std::vector<float>>;

// Comparing these patterns tells 0.0 from -0.0 and lets a NaN equal an identical NaN, neither of
// which == on floats would do.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Adds in index order from 0.0 with a separate multiply and add. Results are compared bit for bit,
// so reordering the sum could change the last bits and fail the tests.
float sq(const float* x, const float* c, std::size_t sd) {
  float acc = 0.0f;
  for (std::size_t e = 0; e < sd; ++e) acc = acc + (x[e] - c[e]) * (x[e] - c[e]);
  return acc;
}

// The strict comparison gives ties to the lowest index. A NaN distance never compares below the
// best and an infinite one is not below the starting infinity, so if no distance is finite the
// answer is 0.
std::size_t nearest_ref(const float* x, const Codebook& cb, std::size_t sd) {
  float best = std::numeric_limits<float>::infinity();
  std::size_t bj = 0;
  for (std::size_t j = 0; j < cb.size(); ++j) {
    const float d = sq(x, cb[j].data(), sd);
    if (d < best) {
      best = d;
      bj = j;
    }
  }
  return bj;
}

// k-means of one segment, written out plainly with nested vectors.
Codebook reference_kmeans(const Samples& sub, std::size_t k) {
  const std::size_t n = sub.size(), sd = sub[0].size();
  Codebook c(k);
  // Seeds are spread evenly over the samples by integer division: with n = 300 and k = 32,
  // centroid 1 starts at sample 9 and centroid 31 at sample 290.
  for (std::size_t j = 0; j < k; ++j) c[j] = sub[j * n / k];
  // Starting at 0 matters: if the first pass puts every sample in cluster 0, nothing counts as
  // changed and the seeds are returned without an update.
  std::vector<std::size_t> a(n, 0);
  for (int it = 0; it < 50; ++it) {
    bool changed = false;
    for (std::size_t s = 0; s < n; ++s) {
      const std::size_t b = nearest_ref(sub[s].data(), c, sd);
      if (b != a[s]) {
        a[s] = b;
        changed = true;
      }
    }
    // Stopping comes before the update, so a converged codebook is the one the last assignment was
    // made against. If all 50 rounds run, the last step is an update with no reassignment after
    // it.
    if (!changed) break;
    std::vector<int> cnt(k, 0);
    for (auto& v : c) v.assign(sd, 0.0f);
    for (std::size_t s = 0; s < n; ++s) {
      // Members are summed in sample order, which fixes the rounding of the mean.
      for (std::size_t e = 0; e < sd; ++e) c[a[s]][e] = c[a[s]][e] + sub[s][e];
      ++cnt[a[s]];
    }
    for (std::size_t j = 0; j < k; ++j) {
      // An empty cluster skips the division and stays at the zeros assigned above; 0/0 would turn
      // it into NaN.
      if (cnt[j] >= 1) {
        for (float& x : c[j]) x = x / static_cast<float>(cnt[j]);
      }
    }
  }
  return c;
}

Samples random_samples(std::size_t n, std::size_t d, std::uint32_t seed, bool coarse) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_int_distribution<int> small(-2, 2);
  Samples s(n, std::vector<float>(d));
  for (auto& v : s) {
    for (auto& x : v) x = coarse ? static_cast<float>(small(gen)) : g(gen);
  }
  return s;
}

// A failed ASSERT leaves only this helper, so the calling test goes on to its next segment.
void expect_codebook_bits(const Codebook& got, const Codebook& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t j = 0; j < got.size(); ++j) {
    ASSERT_EQ(got[j].size(), want[j].size()) << what;
    for (std::size_t e = 0; e < got[j].size(); ++e) {
      ASSERT_EQ(bits(got[j][e]), bits(want[j][e])) << what << " centroid " << j << " el " << e;
    }
  }
}

TEST(PqTrain, ErrorTexts) {
  const Samples none;
  // An empty sample set must be reported ahead of any complaint about the other arguments, even
  // with zero segments or 200 bits.
  for (auto [seg, b] : {std::pair<std::uint64_t, std::uint64_t>{8, 8}, {0, 0}, {3, 200}}) {
    const auto r = pq_train(none, seg, b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No training vectors provided");
  }
  // 300 samples are enough for 256 clusters, so only the dimension can be refused: 10 leaves a
  // remainder of 2 when divided by 8.
  const Samples ten(300, std::vector<float>(10, 1.0f));
  const auto r10 = pq_train(ten, 8, 8);
  ASSERT_FALSE(r10.ok());
  EXPECT_EQ(r10.error(), "Dimension 10 not divisible by segments 8");

  // 128 divides evenly by 8, so the count decides: 255 samples are one short of 2^8.
  const Samples few = random_samples(255, 128, 1, false);
  const auto r255 = pq_train(few, 8, 8);
  ASSERT_FALSE(r255.ok());
  EXPECT_EQ(r255.error(), "Not enough data points (255) for 256 clusters");

  // 2^64 does not fit in 64 bits, yet the message must still print the full cluster count.
  const auto big = pq_train(few, 8, 64);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "Not enough data points (255) for 18446744073709551616 clusters");
}

TEST(PqTrain, MatchesReferenceKMeansBitForBit) {
  struct Case {
    std::size_t n, d, segments, bits;
    bool coarse;  // small integers: many ties, duplicates and empty clusters
  };
  const Case cases[] = {{300, 16, 4, 5, false}, {300, 16, 4, 5, true}, {700, 24, 8, 8, false},
                        {64, 12, 3, 3, true},   {520, 32, 8, 8, true}, {40, 7, 1, 2, false}};
  for (const Case& c : cases) {
    const Samples samples = random_samples(c.n, c.d, static_cast<std::uint32_t>(c.n + c.d), c.coarse);
    const auto r = pq_train(samples, c.segments, c.bits);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::size_t sd = c.d / c.segments;
    EXPECT_EQ(r->segments, c.segments);
    EXPECT_EQ(r->bits, c.bits);
    EXPECT_EQ(r->segment_dim, sd);
    ASSERT_EQ(r->codebooks.size(), c.segments);
    for (std::size_t i = 0; i < c.segments; ++i) {
      Samples sub(c.n);
      // Segment i is trained on its own, on elements [i * sd, (i + 1) * sd) of each sample; with d
      // = 16 and 4 segments, segment 1 gets elements 4 to 7.
      for (std::size_t s = 0; s < c.n; ++s) {
        sub[s].assign(samples[s].begin() + static_cast<std::ptrdiff_t>(i * sd),
                      samples[s].begin() + static_cast<std::ptrdiff_t>((i + 1) * sd));
      }
      expect_codebook_bits(r->codebooks[i], reference_kmeans(sub, std::size_t{1} << c.bits),
                           "segment");
    }
  }
}

TEST(PqTrain, ListedCases) {
  // n = k, distinct: the codebook is the sub-vectors themselves.
  {
    // With n = k each sample seeds its own centroid and is at distance 0 from it, so every mean is
    // taken over one member.
    const Samples s = random_samples(16, 4, 5, false);
    const auto r = pq_train(s, 2, 4);
    ASSERT_TRUE(r.ok());
    for (std::size_t j = 0; j < 16; ++j) {
      EXPECT_EQ(r->codebooks[0][j], (std::vector<float>{s[j][0], s[j][1]}));
      EXPECT_EQ(r->codebooks[1][j], (std::vector<float>{s[j][2], s[j][3]}));
    }
  }
  // All samples equal: every centroid keeps the common sub-vector.
  {
    // All 20 samples tie and go to centroid 0, which is their initial assignment, so training
    // stops before an update could zero the seven empty centroids.
    const Samples s(20, std::vector<float>{1.5f, -2.0f});
    const auto r = pq_train(s, 1, 3);
    ASSERT_TRUE(r.ok());
    for (const auto& c : r->codebooks[0]) EXPECT_EQ(c, (std::vector<float>{1.5f, -2.0f}));
  }
  // n = 2k: centroid j starts as sub-vector 2j. From 0 and 1 the clusters
  // end at {0, 1} and {10, 11}; starting from sub-vector 1 (10) would not.
  {
    const Samples s{{0.0f}, {10.0f}, {1.0f}, {11.0f}};
    const auto r = pq_train(s, 1, 1);
    ASSERT_TRUE(r.ok());
    // The first pass leaves only the 0 in cluster 0, and the other mean becomes 22/3. The 1 then
    // moves over to cluster 0, giving means 0.5 and 10.5, and the third pass changes nothing.
    EXPECT_EQ(r->codebooks[0], (Codebook{{0.5f}, {10.5f}}));
  }
  // A centroid left without members becomes zero and then attracts the 0:
  // start (-4, -4, -4, 0); 0 moves to centroid 3, emptying 1 and 2 (now 0);
  // next the 0 ties between 1, 2 and 3 and goes to 1.
  {
    const Samples s{{-4.0f}, {-4.0f}, {-4.0f}, {0.0f}};
    const auto r = pq_train(s, 1, 2);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->codebooks[0], (Codebook{{-4.0f}, {0.0f}, {0.0f}, {0.0f}}));
    EXPECT_EQ(pq_encode(*r, std::vector<float>{0.0f}), (std::vector<std::uint8_t>{1}));
  }
}

// A quantizer assembled by hand, with and without the regrouped layout.
std::vector<ProductQuantizer> both_paths(ProductQuantizer q) {
  // The copy is taken first and its grouped data cleared, so it has to work from the codebooks
  // alone. The check on q makes sure that the second result really carries the regrouped data;
  // otherwise both entries would test the same path.
  ProductQuantizer plain = q;
  plain.grouped.clear();
  pq_prepare(q);
  EXPECT_FALSE(q.grouped.empty());
  return {plain, q};
}

TEST(PqEncode, TiesNanAndCodeModulo256) {
  ProductQuantizer q;
  q.segments = 2;
  q.bits = 1;
  q.segment_dim = 1;
  q.codebooks = {{{3.0f}, {1.0f}}, {{1.0f}, {3.0f}}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& p : both_paths(q)) {
    // 2 is at squared distance 1 from both centroids in each segment, so the lower index wins
    // although the centroid order differs.
    EXPECT_EQ(pq_encode(p, std::vector<float>{2.0f, 2.0f}), (std::vector<std::uint8_t>{0, 0}));
    // Two segments of one element use only the first two values; the trailing 99 is ignored.
    EXPECT_EQ(pq_encode(p, std::vector<float>{0.0f, 5.0f, 99.0f}),
              (std::vector<std::uint8_t>{1, 1}));
    // The NaN affects only its own segment; the 3 still finds centroid 1 of the second.
    EXPECT_EQ(pq_encode(p, std::vector<float>{nan, 3.0f}), (std::vector<std::uint8_t>{0, 1}));
  }
  // Sixteen centroids (the eight-wide path once prepared): a tie between 11
  // and 3 goes to 3; NaN or only infinite distances give 0.
  ProductQuantizer t;
  t.segments = 1;
  t.bits = 4;
  t.segment_dim = 1;
  t.codebooks.resize(1);
  for (int j = 0; j < 16; ++j) t.codebooks[0].push_back({static_cast<float>(10 * j)});
  // Duplicates centroid 3, so that the tie falls between different groups of eight.
  t.codebooks[0][11] = {30.0f};
  t.codebooks[0][12] = {-1e30f};
  for (const auto& p : both_paths(t)) {
    EXPECT_EQ(pq_encode(p, std::vector<float>{31.0f}), (std::vector<std::uint8_t>{3}));
    EXPECT_EQ(pq_encode(p, std::vector<float>{139.0f}), (std::vector<std::uint8_t>{14}));
    EXPECT_EQ(pq_encode(p, std::vector<float>{nan}), (std::vector<std::uint8_t>{0}));
    // Squaring differences of about 1e30 overflows to infinity for every centroid, so none is
    // chosen and the code is 0. For -1e30 below, centroid 12 is at distance 0 and is the only
    // finite one.
    EXPECT_EQ(pq_encode(p, std::vector<float>{1e30f}), (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(pq_encode(p, std::vector<float>{-1e30f}), (std::vector<std::uint8_t>{12}));
  }
  // 512 centroids: index 300 is written as 300 mod 256.
  ProductQuantizer w;
  w.segments = 1;
  w.bits = 9;
  w.segment_dim = 2;
  w.codebooks.resize(1);
  for (int j = 0; j < 512; ++j) w.codebooks[0].push_back({static_cast<float>(j), 0.0f});
  for (const auto& p : both_paths(w)) {
    // The nearest centroid is 300, and 300 - 256 = 44 is what fits in the code byte.
    EXPECT_EQ(pq_encode(p, std::vector<float>{300.2f, 0.0f}), (std::vector<std::uint8_t>{44}));
  }
}

TEST(PqDistanceTable, EntriesAndZeroAtACentroid) {
  const Samples s = random_samples(600, 32, 9, false);
  const auto r = pq_train(s, 8, 8);
  ASSERT_TRUE(r.ok());
  const std::vector<float>& query = s[17];
  for (const auto& p : both_paths(*r)) {
    const auto table = pq_distance_table(p, query);
    const auto code = pq_encode(p, query);
    ASSERT_EQ(table.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      ASSERT_EQ(table[i].size(), 256u);
      EXPECT_GE(table[i].capacity(), 256u);
      for (std::size_t j = 0; j < 256; ++j) {
        // Row i holds the squared distances, without a root, from the query's four elements at i *
        // 4 to each centroid of segment i.
        ASSERT_EQ(bits(table[i][j]), bits(sq(query.data() + i * 4, p.codebooks[i][j].data(), 4)));
      }
      EXPECT_EQ(code[i], nearest_ref(query.data() + i * 4, p.codebooks[i], 4));
    }
    // A query equal to a centroid has a 0 at that centroid.
    std::vector<float> at(32);
    // Builds a query from centroid i * 30 of each segment; the largest index, 210, stays within
    // the 256 entries.
    for (std::size_t i = 0; i < 8; ++i) {
      std::copy(p.codebooks[i][i * 30].begin(), p.codebooks[i][i * 30].end(), at.begin() + 4 * i);
    }
    const auto t2 = pq_distance_table(p, at);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(bits(t2[i][i * 30]), bits(0.0f)) << i;
  }
}

// EXPECT_DEATH runs each statement in a child process and matches the text against its error
// output, so the fragments here depend on the wording of the library's messages.
TEST(ProductQuantizerDeathTest, BrokenPreconditionsEndTheProcess) {
  const Samples s{{1.0f, 2.0f}, {3.0f}};
  EXPECT_DEATH((void)pq_train(s, 0, 1), "segments");
  // Two samples suffice for 2^1 clusters, so the call gets as far as the second sample, which has
  // one element where the first has two.
  EXPECT_DEATH((void)pq_train(s, 1, 1), "shorter");
  ProductQuantizer q;
  q.segments = 2;
  q.bits = 1;
  q.segment_dim = 2;
  q.codebooks = {{{0.0f, 0.0f}, {1.0f, 1.0f}}, {{0.0f, 0.0f}, {1.0f}}};
  // Two segments of two elements need a query of at least four; this one has three.
  EXPECT_DEATH((void)pq_encode(q, std::vector<float>{1.0f, 2.0f, 3.0f}), "shorter");
  // The query length is right here, which leaves the last centroid of segment 1, with one element
  // instead of two, to end the process.
  EXPECT_DEATH((void)pq_distance_table(q, std::vector<float>(4, 0.0f)), "codebook entry");
}

}  // namespace
}  // namespace lumora
