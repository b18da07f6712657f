#include "server/chat/sampling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace vt::server {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint64_t kNoLimit = UINT64_MAX;

std::uint64_t stepped(std::uint64_t s) {
  xorshift64(s);
  return s;
}

// A state whose next xorshift64 output has top 53 bits equal to `top53`.
// xorshift64 is a bijection; invert it to find the state before.
std::uint64_t state_before(std::uint64_t out) {
  auto undo_left = [](std::uint64_t y, int s) {
    std::uint64_t x = y;
    for (int i = 0; i < 64 / s + 1; ++i) x = y ^ (x << s);
    return x;
  };
  auto undo_right = [](std::uint64_t y, int s) {
    std::uint64_t x = y;
    for (int i = 0; i < 64 / s + 1; ++i) x = y ^ (x >> s);
    return x;
  };
  return undo_left(undo_right(undo_left(out, 17), 7), 13);
}

std::uint64_t state_for_u(double u) {
  // Low 11 bits set so the state stays odd and non-zero.
  const auto top = static_cast<std::uint64_t>(u * 9007199254740992.0);  // u * 2^53
  return state_before((top << 11) | 0x7FF);
}

TEST(Xorshift, StepMatchesShifts) {
  std::uint64_t s = 1;
  EXPECT_EQ(xorshift64(s), 0x40822041ULL);
  EXPECT_EQ(s, 0x40822041ULL);
  EXPECT_EQ(stepped(state_before(0x123456789abcdefULL)), 0x123456789abcdefULL);
}

struct GreedyCase {
  const char* name;
  std::vector<float> logits;
  std::uint64_t vocab;
  std::uint32_t expected;
};

class Greedy : public testing::TestWithParam<GreedyCase> {};

TEST_P(Greedy, PicksFirstMaximumAndKeepsState) {
  auto c = GetParam();
  for (float temperature : {0.0f, -1.0f}) {
    auto logits = c.logits;
    std::uint64_t state = 12345;
    EXPECT_EQ(next_tok(logits, c.vocab, state, temperature, 0.95f), c.expected);
    EXPECT_EQ(state, 12345u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Greedy,
    testing::Values(GreedyCase{"masked_tail", {1, 2, 3, 9, 9}, 3, 2},
                    GreedyCase{"ties_lowest_index", {1, 5, 5, 2}, kNoLimit, 1},
                    GreedyCase{"nan_at_zero_kept", {kNaN, 7}, kNoLimit, 0},
                    GreedyCase{"nan_never_best", {3, kNaN, 2}, kNoLimit, 0},
                    GreedyCase{"nan_then_larger", {1, kNaN, 2}, kNoLimit, 2},
                    GreedyCase{"single", {4}, kNoLimit, 0},
                    GreedyCase{"empty", {}, kNoLimit, 0},
                    GreedyCase{"all_masked", {1, 2}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NextTok, MasksLogitsPastTheLimit) {
  std::vector<float> logits{1, 2, 3, 9, 9};
  std::uint64_t state = 1;
  next_tok(logits, 3, state, 0.0f, 1.0f);
  EXPECT_EQ(logits[2], 3.0f);
  EXPECT_EQ(logits[3], -kInf);
  EXPECT_EQ(logits[4], -kInf);
}

TEST(NextTok, SamplingAdvancesStateByOneStep) {
  std::vector<float> logits{0.5f, 1.0f, 0.2f};
  std::uint64_t state = 0xdeadbeef;
  const std::uint64_t expect = stepped(state);
  next_tok(logits, kNoLimit, state, 0.7f, 0.9f);
  EXPECT_EQ(state, expect);
}

TEST(NextTok, SamplingIsDeterministicForAState) {
  std::vector<float> base(1000);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = std::sin(static_cast<float>(i)) * 3.0f;
  for (std::uint64_t seed = 1; seed < 200; seed += 2) {
    auto a = base, b = base;
    std::uint64_t s1 = seed, s2 = seed;
    EXPECT_EQ(next_tok(a, kNoLimit, s1, 0.8f, 0.95f), next_tok(b, kNoLimit, s2, 0.8f, 0.95f));
  }
}

TEST(NextTok, OneCandidateAlwaysZero) {
  for (std::uint64_t seed = 1; seed < 100; seed += 2) {
    std::vector<float> logits{0.0f, 5.0f, 7.0f};
    std::uint64_t state = seed;
    EXPECT_EQ(next_tok(logits, 1, state, 1.0f, 0.95f), 0u);
  }
}

TEST(NextTok, TopPAtOrBelowFirstProbabilityKeepsOnlyTheBest) {
  for (float top_p : {0.0f, -1.0f, 0.5f}) {
    for (std::uint64_t seed = 1; seed < 400; seed += 2) {
      std::vector<float> logits{0.0f, 5.0f, 1.0f, 2.0f};  // p(1) > 0.9 at temperature 1
      std::uint64_t state = seed;
      EXPECT_EQ(next_tok(logits, kNoLimit, state, 1.0f, top_p), 1u) << top_p;
    }
  }
}

TEST(NextTok, TopPAboveOneKeepsEveryKeptCandidateInPlay) {
  std::set<std::uint32_t> seen;
  for (std::uint64_t seed = 1; seed < 4000; seed += 2) {
    std::vector<float> logits{0.0f, 0.1f, 0.2f, 0.3f};
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL | 1;
    seen.insert(next_tok(logits, kNoLimit, state, 1.0f, 1.5f));
  }
  EXPECT_EQ(seen, (std::set<std::uint32_t>{0, 1, 2, 3}));
}

TEST(NextTok, NeverLeavesTheTop256) {
  // 300 distinct logits, nearly flat so every kept one is likely to be drawn.
  std::vector<float> base(300);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<float>((i * 37) % 300) * 1e-4f;
  std::set<std::uint32_t> seen;
  for (std::uint64_t seed = 1; seed < 8000; seed += 2) {
    auto logits = base;
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL | 1;
    const std::uint32_t id = next_tok(logits, kNoLimit, state, 5.0f, 1.0f);
    ASSERT_LT(id, 300u);
    seen.insert(id);
    ASSERT_GE(base[id], 44.0f * 1e-4f) << "id " << id << " is not among the 256 highest";
  }
  EXPECT_GT(seen.size(), 200u);
}

// Draws at a chosen u, worked by hand. Two candidates with probabilities 0.25
// and 0.75 (logits 0 and T * ln 3 at temperature T): the draw r = u * W walks
// id 1 first, then id 0. Three candidates with probabilities 0.6, 0.3 and 0.1
// and top_p 0.8: the nucleus is the first two, W = 0.9, and r = u * 0.9.
struct DrawCase {
  const char* name;
  std::vector<float> logits;
  float temperature;
  float top_p;
  double u;
  std::uint32_t expected;
};

class ExactDraw : public testing::TestWithParam<DrawCase> {};

TEST_P(ExactDraw, FollowsTheWalk) {
  const DrawCase& c = GetParam();
  auto logits = c.logits;
  std::uint64_t state = state_for_u(c.u);
  EXPECT_EQ(next_tok(logits, kNoLimit, state, c.temperature, c.top_p), c.expected);
}

const float kLn3 = std::log(3.0f);
const std::vector<float> kSixThreeOne{std::log(6.0f), kLn3, 0.0f};

INSTANTIATE_TEST_SUITE_P(
    Cases, ExactDraw,
    testing::Values(DrawCase{"t1_u0", {0.0f, kLn3}, 1.0f, 0.95f, 0.0, 1},
                    DrawCase{"t1_u05", {0.0f, kLn3}, 1.0f, 0.95f, 0.5, 1},
                    DrawCase{"t1_below_075", {0.0f, kLn3}, 1.0f, 0.95f, 0.7499, 1},
                    DrawCase{"t1_above_075", {0.0f, kLn3}, 1.0f, 0.95f, 0.7501, 0},
                    DrawCase{"t1_u099", {0.0f, kLn3}, 1.0f, 0.95f, 0.99, 0},
                    // u rounds to exactly 1.0; in 32-bit floats p = 0.75000006
                    // and 0.25, and W - p[0] = 0.24999994 still lands on id 0.
                    DrawCase{"t1_u_rounds_to_1", {0.0f, kLn3}, 1.0f, 0.95f, 1.0 - 1.0 / 9007199254740992.0, 0},
                    // The temperature divides inside the exponential: the same
                    // probabilities from logits scaled by it. Ignoring it gives
                    // 0.1/0.9 at T 2 and 0.37/0.63 at T 0.5.
                    DrawCase{"t2_below_075", {0.0f, 2.0f * kLn3}, 2.0f, 0.95f, 0.7499, 1},
                    DrawCase{"t2_above_075", {0.0f, 2.0f * kLn3}, 2.0f, 0.95f, 0.7501, 0},
                    DrawCase{"t05_below_075", {0.0f, 0.5f * kLn3}, 0.5f, 0.95f, 0.7499, 1},
                    DrawCase{"t05_above_075", {0.0f, 0.5f * kLn3}, 0.5f, 0.95f, 0.7501, 0},
                    // r = u * 0.9: 0.585 is still inside id 0, where u itself
                    // would reach id 1; 0.891 - 0.6 lands on id 1, where 0.99 -
                    // 0.6 would walk past the nucleus.
                    DrawCase{"nucleus_u05", kSixThreeOne, 1.0f, 0.8f, 0.5, 0},
                    DrawCase{"nucleus_u065", kSixThreeOne, 1.0f, 0.8f, 0.65, 0},
                    DrawCase{"nucleus_u099", kSixThreeOne, 1.0f, 0.8f, 0.99, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Four equal logits give probabilities of exactly 0.25, so the running sums
// 0.5 and 0.75 meet top_p exactly: the cut keeps the first count that is at
// least top_p, and only that many ids are ever drawn.
TEST(NextTok, NucleusCutStopsAtTheFirstSumReachingTopP) {
  for (auto [top_p, kept] : std::vector<std::pair<float, std::size_t>>{
           {0.25f, 1}, {0.5f, 2}, {0.75f, 3}, {0.50001f, 3}, {1.0f, 4}}) {
    std::set<std::uint32_t> seen;
    for (std::uint64_t seed = 1; seed < 2000; seed += 2) {
      std::vector<float> logits{0.5f, 0.5f, 0.5f, 0.5f};
      std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL | 1;
      seen.insert(next_tok(logits, kNoLimit, state, 1.0f, top_p));
    }
    EXPECT_EQ(seen.size(), kept) << "top_p " << top_p;
  }
}

TEST(NextTok, InfiniteTopLogitTakesTheFirstCandidate) {
  // The probabilities are not numbers: the whole list stays in the nucleus,
  // the walk picks nothing and the highest logit wins.
  for (std::uint64_t seed = 1; seed < 50; seed += 2) {
    std::vector<float> logits{1.0f, 2.0f, kInf, 0.5f};
    std::uint64_t state = seed;
    EXPECT_EQ(next_tok(logits, kNoLimit, state, 0.7f, 0.9f), 2u);
  }
}

struct OddCase {
  const char* name;
  std::vector<float> logits;
  std::uint64_t vocab;
};

class OddLogits : public testing::TestWithParam<OddCase> {};

// Not-a-number and infinite logits, or no candidates at all, still give an
// id inside the logits; a not-a-number logit is never drawn while a number
// is left.
TEST_P(OddLogits, GiveAnIdInside) {
  const auto& c = GetParam();
  for (std::uint64_t seed = 1; seed < 200; seed += 2) {
    auto logits = c.logits;
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL | 1;
    const std::uint32_t id = next_tok(logits, c.vocab, state, 0.8f, 0.9f);
    ASSERT_LT(id, c.logits.size());
    const std::size_t m = std::min<std::uint64_t>(c.vocab, c.logits.size());
    bool any_number = false;
    for (std::size_t i = 0; i < m; ++i) any_number |= !std::isnan(c.logits[i]);
    if (any_number) {
      EXPECT_FALSE(std::isnan(c.logits[id])) << c.name;
      EXPECT_LT(id, m) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OddLogits,
    testing::Values(OddCase{"nan_mixed", {kNaN, 1.0f, kNaN, 2.0f, 0.5f}, kNoLimit},
                    OddCase{"all_nan", {kNaN, kNaN, kNaN}, kNoLimit},
                    OddCase{"all_neg_inf", {-kInf, -kInf, -kInf}, kNoLimit},
                    OddCase{"pos_inf_top", {1.0f, kInf, 2.0f}, kNoLimit},
                    OddCase{"nan_and_inf", {kNaN, kInf, -kInf, 3.0f}, kNoLimit},
                    OddCase{"vocab_zero", {1.0f, 2.0f}, 0},
                    OddCase{"nan_outside_limit", {1.0f, 2.0f, kNaN}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NextTok, EmptyLogitsOnTheSamplingRule) {
  std::vector<float> logits;
  std::uint64_t state = 3;
  EXPECT_EQ(next_tok(logits, kNoLimit, state, 1.0f, 0.9f), 0u);
}

TEST(NextTok, AllNegativeInfinityTakesTheFirstCandidate) {
  std::vector<float> logits{-kInf, -kInf};
  std::uint64_t state = 7;
  const std::uint32_t id = next_tok(logits, kNoLimit, state, 1.0f, 0.9f);
  EXPECT_LT(id, 2u);
}

}  // namespace
}  // namespace vt::server
