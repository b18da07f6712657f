#include "server/chat/generate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>

#include "tokenizer/tokenizer.hpp"

namespace vt::server {
namespace {

// A byte-level codec: ids 0..255 are bytes, 256 is the end token (special,
// skipped by decode). Bytes that do not form UTF-8 decode to U+FFFD, one per
// maximal invalid run, as a lossy UTF-8 decode does.
constexpr std::uint32_t kEnd = 256;
constexpr std::size_t kVocab = 300;

std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    std::size_t ok = 0;
    if (len) {
      ok = 1;
      while (ok < len && i + ok < bytes.size() && (static_cast<unsigned char>(bytes[i + ok]) & 0xC0) == 0x80) ++ok;
    }
    if (len && ok == len) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += std::max<std::size_t>(ok, 1);
    }
  }
  return out;
}

// A scripted engine: after each forward pass it "wants" the id that
// `wants(pos, tok)` gives (a one-hot maximum), and it records every call.
struct Scripted {
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // (tok, pos)
  std::function<std::uint32_t(std::size_t pos, std::size_t tok)> wants;
  std::function<std::vector<float>(std::size_t pos, std::size_t tok)> logits;  // overrides wants
  std::size_t vocab = kVocab;
  std::vector<std::uint32_t> eos{kEnd};
  std::map<std::string, std::vector<std::uint32_t>> encodings;  // else byte ids

  GenParts parts() {
    GenParts p;
    p.encode = [this](std::string_view text, std::vector<std::uint32_t>& ids, std::string* error) {
      if (text == "!fail") {
        *error = "scripted refusal";
        return false;
      }
      auto it = encodings.find(std::string(text));
      if (it != encodings.end()) {
        ids = it->second;
      } else {
        for (unsigned char c : text) ids.push_back(c);
      }
      return true;
    };
    p.decode = [](std::span<const std::uint32_t> ids) {
      std::string bytes;
      for (auto id : ids)
        if (id < 256) bytes += static_cast<char>(id);
      return lossy_utf8(bytes);
    };
    p.forward = [this](std::size_t tok, std::size_t pos) {
      calls.emplace_back(tok, pos);
      if (logits) return logits(pos, tok);
      std::vector<float> l(vocab, 0.0f);
      l[wants(pos, tok)] = 10.0f;
      return l;
    };
    p.model_vocab = vocab;
    p.eos_ids = eos;
    return p;
  }
};

struct Outcome {
  Generation gen;
  std::vector<std::string> pieces;
  std::string joined() const { return std::accumulate(pieces.begin(), pieces.end(), std::string()); }
};

Outcome run(Scripted& s, const std::vector<std::uint32_t>& prompt, std::size_t max_tokens,
        float penalty = 1.0f, float temperature = 0.0f, std::uint64_t seed = kPreEpochSeed) {
  Outcome r;
  auto parts = s.parts();
  r.gen = run_generation(parts, prompt, max_tokens, [&](std::string_view p) { r.pieces.emplace_back(p); },
                         penalty, temperature, 0.95f, seed);
  return r;
}

// Speaks `text` after a prompt of `prompt_len` tokens.
Scripted speaker_after(std::size_t prompt_len, std::string text) {
  Scripted s;
  s.wants = [=](std::size_t pos, std::size_t) -> std::uint32_t {
    const std::size_t k = pos + 1 - prompt_len;  // index of the token this pass chooses
    return k < text.size() ? static_cast<unsigned char>(text[k]) : kEnd;
  };
  return s;
}

std::vector<std::uint32_t> ids_of(std::size_t n, std::uint32_t base = 'a') {
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base + static_cast<std::uint32_t>(i % 20);
  return v;
}

TEST(Generation, EmptyPromptRunsNothing) {
  Scripted s = speaker_after(0, "x");
  Outcome r = run(s, {}, 10);
  EXPECT_EQ(r.gen.completion_tokens, 0u);
  EXPECT_EQ(r.gen.finish, Finish::stop);
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_TRUE(s.calls.empty());
}

TEST(Generation, BudgetOfThreeFeedsBackAtTheNextPositions) {
  Scripted s = speaker_after(4, "xyzw");
  Outcome r = run(s, ids_of(4), 3);
  EXPECT_EQ(r.gen.completion_tokens, 3u);
  EXPECT_EQ(r.gen.finish, Finish::length);
  EXPECT_EQ(r.joined(), "xyz");
  const std::vector<std::pair<std::size_t, std::size_t>> expected = {
      {'a', 0}, {'b', 1}, {'c', 2}, {'d', 3}, {'x', 4}, {'y', 5}, {'z', 6}};
  EXPECT_EQ(s.calls, expected);
}

TEST(Generation, StopTokenEndsWithoutBeingCounted) {
  Scripted s = speaker_after(2, "hi");
  Outcome r = run(s, ids_of(2), 100);
  EXPECT_EQ(r.gen.completion_tokens, 2u);
  EXPECT_EQ(r.gen.finish, Finish::stop);
  EXPECT_EQ(r.pieces, (std::vector<std::string>{"h", "i"}));
  EXPECT_EQ(s.calls.size(), 4u);  // the stop token is never fed
}

TEST(Generation, FirstTokenAStopTokenGeneratesNothing) {
  Scripted s = speaker_after(3, "");
  Outcome r = run(s, ids_of(3), 100);
  EXPECT_EQ(r.gen.completion_tokens, 0u);
  EXPECT_EQ(r.gen.finish, Finish::stop);
  EXPECT_TRUE(r.pieces.empty());
}

TEST(Generation, ZeroBudgetStillRunsThePrompt) {
  Scripted s = speaker_after(3, "abc");
  Outcome r = run(s, ids_of(3), 0);
  EXPECT_EQ(r.gen.completion_tokens, 0u);
  EXPECT_EQ(r.gen.finish, Finish::length);
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_EQ(s.calls.size(), 3u);
}

TEST(Generation, PromptFillingTheWindowKeepsItsTail) {
  for (std::size_t n : {1020u, 1500u}) {
    Scripted s = speaker_after(1020, "abc");
    auto prompt = ids_of(n);
    Outcome r = run(s, prompt, 100);
    EXPECT_EQ(r.gen.completion_tokens, 0u);
    EXPECT_EQ(r.gen.finish, Finish::length);
    EXPECT_TRUE(r.pieces.empty());
    ASSERT_EQ(s.calls.size(), 1020u);
    for (std::size_t j = 0; j < 1020; ++j) {
      ASSERT_EQ(s.calls[j].first, prompt[n - 1020 + j]);
      ASSERT_EQ(s.calls[j].second, j);
    }
  }
}

TEST(Generation, PromptOf1019GeneratesOneTokenAtTheLastPosition) {
  Scripted s = speaker_after(1019, "abc");
  Outcome r = run(s, ids_of(1019), 100);
  EXPECT_EQ(r.gen.completion_tokens, 1u);
  EXPECT_EQ(r.gen.finish, Finish::length);
  EXPECT_EQ(r.joined(), "a");
  ASSERT_EQ(s.calls.size(), 1020u);
  EXPECT_EQ(s.calls.back(), (std::pair<std::size_t, std::size_t>{'a', 1019}));
}

TEST(Generation, StopTokenAtTheWindowsEndIsAStop) {
  Scripted s = speaker_after(1020, "");
  Outcome r = run(s, ids_of(1020), 100);
  EXPECT_EQ(r.gen.finish, Finish::stop);
}

// Flat logits falling with the id, and a penalty strong enough that the
// greedy choice is the smallest id outside the repetition window: the
// choices show exactly which ids the window holds.
TEST(Generation, RepetitionWindowHoldsTheLast128Ids) {
  Scripted s;
  s.eos = {};
  s.logits = [](std::size_t, std::size_t) {
    std::vector<float> l(kVocab);
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = 2.0f - static_cast<float>(i) * 1e-3f;
    return l;
  };
  // Prompt ids 199, 198, ..., 0: the window starts as ids 127..0.
  std::vector<std::uint32_t> prompt(200);
  for (std::size_t j = 0; j < 200; ++j) prompt[j] = static_cast<std::uint32_t>(199 - j);
  std::vector<std::uint32_t> fed;
  Outcome r = run(s, prompt, 129, 100.0f);
  for (std::size_t i = 200; i < s.calls.size(); ++i) fed.push_back(static_cast<std::uint32_t>(s.calls[i].first));
  // Each choice pushes the oldest prompt id out, and that id is chosen next;
  // after 128 choices the window holds only generated ids, and prompt id 0 is
  // free again.
  std::vector<std::uint32_t> expected;
  for (int id = 128; id >= 0; --id) expected.push_back(static_cast<std::uint32_t>(id));
  EXPECT_EQ(fed, expected);
}

// A window full of repeats still penalises each id once per step: id 5 at
// 8.0 halved once (4.0) stays above id 6 at 3.0, while halving it once per
// occurrence would drop it below. Greedy, so the fed ids show the choice; the
// repeats grow as the generated 5s join the window.
TEST(Generation, RepetitionPenaltyOncePerDistinctId) {
  Scripted s;
  s.eos = {};
  s.logits = [](std::size_t, std::size_t) {
    std::vector<float> l(kVocab, 0.0f);
    l[5] = 8.0f;
    l[6] = 3.0f;
    return l;
  };
  run(s, {5, 5, 5, 7, 5}, 3, 2.0f);
  std::vector<std::size_t> fed;
  for (std::size_t i = 5; i < s.calls.size(); ++i) fed.push_back(s.calls[i].first);
  EXPECT_EQ(fed, (std::vector<std::size_t>{5, 5, 5}));
}

TEST(Generation, SameSeedSamplesTheSameTokens) {
  auto make = [] {
    Scripted s;
    s.eos = {};
    s.logits = [](std::size_t pos, std::size_t) {
      std::vector<float> l(kVocab);
      for (std::size_t i = 0; i < l.size(); ++i) l[i] = static_cast<float>((i * 7 + pos * 13) % 17) * 0.2f;
      return l;
    };
    return s;
  };
  Scripted a = make(), b = make();
  run(a, ids_of(5), 20, 1.3f, 0.9f);
  run(b, ids_of(5), 20, 1.3f, 0.9f);
  EXPECT_EQ(a.calls, b.calls);
}

TEST(ClockSeed, IsOdd) { EXPECT_EQ(clock_seed() & 1u, 1u); }

struct PenaltyCase {
  float penalty;
  std::vector<float> expected;
};

class RepetitionPenalty : public testing::TestWithParam<PenaltyCase> {};

TEST_P(RepetitionPenalty, ScalesWindowIdsOnly) {
  std::vector<float> logits{2.0f, -2.0f, 0.0f, 5.0f};
  const std::vector<std::uint32_t> window{0, 1, 2, 9};  // 9 lies past the logits
  apply_repetition_penalty(logits, window, GetParam().penalty);
  EXPECT_EQ(logits, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RepetitionPenalty,
                         testing::Values(PenaltyCase{1.3f, {2.0f / 1.3f, -2.0f * 1.3f, 0.0f, 5.0f}},
                                         PenaltyCase{1.0f, {2.0f, -2.0f, 0.0f, 5.0f}},
                                         PenaltyCase{0.5f, {2.0f, -2.0f, 0.0f, 5.0f}}));

// Text handed on: only up to the last complete character; whatever is held
// back when the loop ends goes out then. Joined, the pieces are the decode
// of every generated id.
struct PieceCase {
  const char* name;
  std::string spoken;  // bytes the model emits, one token each
  std::size_t budget;
  std::vector<std::string> pieces;
};

class Pieces : public testing::TestWithParam<PieceCase> {};

TEST_P(Pieces, HoldBackIncompleteCharacters) {
  const auto& c = GetParam();
  Scripted s = speaker_after(1, c.spoken);
  Outcome r = run(s, {'q'}, c.budget);
  EXPECT_EQ(r.pieces, c.pieces);
  std::string bytes = c.spoken.substr(0, std::min(c.budget, c.spoken.size()));
  EXPECT_EQ(r.joined(), lossy_utf8(bytes));
  for (const auto& p : r.pieces) EXPECT_FALSE(p.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pieces,
    testing::Values(
        PieceCase{"ascii", "ab", 10, {"a", "b"}},
        PieceCase{"two_byte", "h\xC3\xA9!", 10, {"h", "\xC3\xA9", "!"}},
        PieceCase{"euro_and_emoji", "\xE2\x82\xAC\xF0\x9F\x91\x8D.", 10,
                  {"\xE2\x82\xAC", "\xF0\x9F\x91\x8D", "."}},
        PieceCase{"cut_by_budget", "a\xE2\x82\xAC", 2, {"a", "\xEF\xBF\xBD"}},
        PieceCase{"cut_by_stop", "a\xE2\x82", 10, {"a", "\xEF\xBF\xBD"}},
        PieceCase{"real_replacement_char", "\xEF\xBF\xBD" "b", 10, {"\xEF\xBF\xBD" "b"}},
        PieceCase{"invalid_then_text", "\xFF" "ok", 10, {"\xEF\xBF\xBD" "o", "k"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A decode that rewrites text already handed on sends nothing for it, and
// nothing later that does not begin with what was sent.
TEST(Generation, RewrittenTextIsNeverSentAgain) {
  Scripted s = speaker_after(1, "abcd");
  GenParts parts = s.parts();
  parts.decode = [](std::span<const std::uint32_t> ids) {
    std::string t;
    for (auto id : ids) t += static_cast<char>(id);
    if (ids.size() == 2) return std::string("XY");  // step 2 rewrites "a"
    return t;
  };
  std::vector<std::string> pieces;
  auto gen = run_generation(parts, std::vector<std::uint32_t>{'q'}, 10,
                            [&](std::string_view p) { pieces.emplace_back(p); }, 1.0f, 0.0f, 0.95f, 1);
  EXPECT_EQ(gen.completion_tokens, 4u);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "bc", "d"}));
}

TEST(EncodePrompt, ReportsTokenizerErrors) {
  Scripted s;
  std::vector<std::uint32_t> ids;
  EXPECT_EQ(encode_prompt(s.parts(), "!fail", ids), "tokenizer encode error: scripted refusal");
}

TEST(EncodePrompt, RefusesIdsOutsideTheModel) {
  Scripted s;
  s.encodings["big"] = {5, 300, 301};
  std::vector<std::uint32_t> ids;
  EXPECT_EQ(encode_prompt(s.parts(), "big", ids),
            "prompt token 300 is outside the model's vocabulary (300): the tokenizer does not match the model");
  s.encodings["edge"] = {299};
  EXPECT_EQ(encode_prompt(s.parts(), "edge", ids), std::nullopt);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{299}));
}

TEST(EncodePrompt, IdsCutOffByTheWindowAreNotChecked) {
  Scripted s;
  std::vector<std::uint32_t> long_prompt(1021, 7);
  long_prompt[0] = 5000;  // never fed: the window keeps the last 1020
  s.encodings["long"] = long_prompt;
  std::vector<std::uint32_t> ids;
  EXPECT_EQ(encode_prompt(s.parts(), "long", ids), std::nullopt);
  long_prompt[1] = 5000;
  s.encodings["long"] = long_prompt;
  EXPECT_NE(encode_prompt(s.parts(), "long", ids), std::nullopt);
}

// A byte-level vocabulary splits many characters across tokens; the first
// part alone decodes to U+FFFD. Every character still arrives, whole.
TEST(Generation, RealByteLevelTokenizerHandsOnWholeCharacters) {
  std::ifstream in(VT_LLAMA3_TOKENIZER, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  std::string error;
  auto tk = tok::Tokenizer::from_json(file.str(), &error);
  ASSERT_TRUE(tk) << error;

  const std::string text = "Grüße aus Köln! 日本語の文章です。 👍🏽 ꦗꦮ 🦜 ok";
  std::vector<std::uint32_t> ids;
  ASSERT_TRUE(tk->encode(text, ids, &error)) << error;
  std::size_t incomplete = 0;
  for (std::size_t i = 1; i <= ids.size(); ++i)
    incomplete += tk->decode(std::span(ids).first(i)).ends_with("\xEF\xBF\xBD");
  ASSERT_GT(incomplete, 0u) << "the text must hold characters split across tokens";

  // The scripted model speaks exactly these ids after a one-token prompt.
  Scripted s;
  s.vocab = 128256;
  s.eos = {};
  s.wants = [&](std::size_t pos, std::size_t) { return pos + 1 < ids.size() ? ids[pos + 1] : 0u; };
  GenParts parts = s.parts();
  parts.encode = [&](std::string_view t, std::vector<std::uint32_t>& out, std::string* e) { return tk->encode(t, out, e); };
  parts.decode = [&](std::span<const std::uint32_t> g) { return tk->decode(g); };
  std::vector<std::string> pieces;
  auto gen = run_generation(parts, std::vector<std::uint32_t>{ids[0]}, ids.size() - 1,
                            [&](std::string_view p) { pieces.emplace_back(p); }, 1.0f, 0.0f, 0.95f, 1);
  EXPECT_EQ(gen.completion_tokens, ids.size() - 1);
  const std::string expected = tk->decode(std::span(ids).subspan(1));
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::string()), expected);
  EXPECT_NE(expected.find("日本語の文章です。 👍🏽 ꦗꦮ 🦜 ok"), std::string::npos);
  for (const auto& p : pieces) EXPECT_EQ(p.find("\xEF\xBF\xBD"), std::string::npos) << p;
}

TEST(CompletePart, DropsTrailingReplacementCharacters) {
  EXPECT_EQ(complete_part("ab"), "ab");
  EXPECT_EQ(complete_part("ab\xEF\xBF\xBD"), "ab");
  EXPECT_EQ(complete_part("\xEF\xBF\xBD" "a\xEF\xBF\xBD\xEF\xBF\xBD"), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(complete_part(""), "");
}

}  // namespace
}  // namespace vt::server
