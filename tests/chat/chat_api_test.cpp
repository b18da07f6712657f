/*
 * Exercises the chat server's HTTP routes end to end, along with the settle_params and
 * tokens_per_second helpers, against a models root built once per suite. Fixture writes one tiny
 * 512-token model and copies it under several ids (a, b, stopper, small), which differ only by
 * side files that set a template, a label, stop ids or a smaller model. Each post() builds a
 * Request whose body reader and taken-over connection record into a Call, so a test can check the
 * JSON reply or, for a stream, the raw bytes and the count of writes. SetUp and TearDown reset
 * config and usage, and carry the loaded model from one test to the next in a static. Stderr is
 * captured around generation, either to check the prompt log line or to keep it out of the output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "chat_fixture.hpp"
#include "server/chat/chat_api.hpp"
#include "server/chat/generate.hpp"
#include "server/chat/models.hpp"
#include "server/chat/rate_limit.hpp"
#include "server/chat/templates.hpp"
#include "server/core/config.hpp"
#include "server/core/usage.hpp"
#include "server/loop.hpp"

namespace vt::server {
namespace {

using namespace testing_support;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The exact body a chat request gets while an install is running and not done; it is compared byte
// for byte.
const std::string kBusy = R"({"error":"a model is being compressed — please wait"})";

// What one request did: the reply, or the raw bytes of a stream.
struct Call {
  // Set when handle_chat answers with a reply; left empty for a stream, whose bytes go to raw
  // through the taken-over connection.
  std::optional<Reply> reply;
  std::string raw;
  // Stays 0 when the route turns a request away before reading its body.
  int body_reads = 0;
  int writes = 0;  // calls of the stream's writer, failed ones included
  // Only for calls that got a reply: value() throws std::bad_optional_access on a stream.
  json body() const { return json::parse(reply.value().body); }
};

// 512 tokens: the words w0..w510 and "</s>". Real vocabularies are covered
// by the loader tests and the end-to-end suite; here speed matters.
std::string word_tokenizer() {
  // 511 words plus "</s>" give 512 tokens, matching tiny_shape(512); the 256-entry "small" model
  // is therefore narrower than this tokenizer.
  std::vector<std::string> words;
  for (int i = 0; i < 511; ++i) words.push_back("w" + std::to_string(i));
  return tiny_tokenizer(words, {"</s>"});
}

struct Fixture {
  TempDir dir;
  fs::path root = dir.path;
  std::string tokenizer = word_tokenizer();
  std::string model_bytes;

  // Writes the model once, keeps its bytes for every id, then removes the seed file so only the
  // per-id directories hold models.
  Fixture() {
    const fs::path first = root / "seed.cbk";
    write_model(first, tiny_shape(512));
    model_bytes = read_file(first);
    fs::remove(first);
  }
  // Each id gets identical model and tokenizer bytes, so ids differ only through the side files
  // written next to them.
  void add(const std::string& id) {
    write_file(root / id / "model.cbk", model_bytes);
    write_file(root / id / "tokenizer.json", tokenizer);
  }
};

class ChatApi : public ::testing::Test {
 protected:
  // Runs once per suite; "b" is added before "a", but the listing test still expects id order.
  static void SetUpTestSuite() {
    fx_ = new Fixture;
    fx_->add("b");
    fx_->add("a");
    write_file(fx_->root / "b/meta.json", R"({"label":"Model B"})");
    // Short prompts keep the prefill quick.
    write_file(fx_->root / "a/meta.json", R"({"template":"plain"})");
    // Every id is a stop id: the first sampled token ends the reply.
    fx_->add("stopper");
    // Builds "[0,1,...,511]", naming every id of the 512-token vocabulary as a stop id.
    std::string all = "[";
    for (int i = 0; i < 512; ++i) all += (i ? "," : "") + std::to_string(i);
    write_file(fx_->root / "stopper/generation_config.json", R"({"eos_token_id":)" + all + "]}");
    // A model whose vocabulary is smaller than its tokenizer's.
    write_model(fx_->root / "small/model.cbk", tiny_shape(256));
    // Pairs the 512-token tokenizer with a 256-entry model, so any word from w256 up encodes to an
    // id the model lacks.
    write_file(fx_->root / "small/tokenizer.json", fx_->tokenizer);
    write_file(fx_->root / "small/meta.json", R"({"template":"plain"})");
  }
  // The shared model is released first, then the fixture with its temporary directory.
  static void TearDownTestSuite() {
    shared_model_.reset();
    delete fx_;
  }

  // usage.json is removed as well, so per-model counts start at zero; WholeReply expects exactly
  // {"a":[1,3]}.
  void SetUp() override {
    publish_config(Config{});
    usage_map().replace({});
    fs::remove(fx_->root / "usage.json");
    // The loaded model carries over from test to test (loading is the slow
    // part); tests that watch the choice or the loading line start empty.
    ctx_.models_root = fx_->root.string();
    // A fresh install status per test, so a phase or done flag set by one test does not block the
    // next.
    ctx_.install = std::make_shared<Locked<InstallStatus>>();
    ctx_.current_model = shared_model_;
  }
  void TearDown() override {
    publish_config(Config{});
    usage_map().replace({});
    // Keeps whatever model the test left loaded; tests that load from their own TempDir reset
    // current_model first, so only models from the suite root are carried over.
    shared_model_ = ctx_.current_model;
  }

  // peer is the key the rate limiter counts by; head_fails makes every write fail, while
  // writes_fail_after_head lets only the first write (the head) through.
  Call post(const std::string& body, std::string peer = "127.0.0.1", bool writes_fail_after_head = false,
            bool head_fails = false) {
    Call call;
    Request req;
    req.method = "POST";
    req.url = "/v1/chat/completions";
    req.peer = std::move(peer);
    req.read_body = [&call, body] {
      ++call.body_reads;
      return body;
    };
    // Used only when the route streams: writes go through this connection instead of into a Reply.
    req.take_over = [&call, writes_fail_after_head, head_fails] {
      RawConnection c;
      // n lives in the mutable lambda and counts successful-or-not writes after the first; e.g.
      // head, four pieces, final event and [DONE] give 7 calls of which only the head reaches raw.
      c.write = [&call, writes_fail_after_head, head_fails, n = 0](std::string_view bytes) mutable {
        ++call.writes;
        if (head_fails || (writes_fail_after_head && n++ > 0)) return false;
        call.raw.append(bytes);
        return true;
      };
      return c;
    };
    // handle_chat gives no reply after streaming, which the stream tests check with
    // EXPECT_FALSE(s.reply).
    call.reply = handle_chat(req, ctx_);
    return call;
  }

  Call chat(const json& body) { return post(body.dump()); }

  // Writes model `id` (the suite's model and tokenizer) with its side files
  // into another models root.
  static void add_model(const fs::path& root, const std::string& id,
                        const std::vector<std::pair<std::string, std::string>>& side_files) {
    // Copies the suite's model and tokenizer under another root, plus side files such as meta.json
    // (template) or config.json (eos_token_id, vocab_size).
    write_file(root / id / "model.cbk", fx_->model_bytes);
    write_file(root / id / "tokenizer.json", fx_->tokenizer);
    for (const auto& [name, text] : side_files) write_file(root / id / name, text);
  }

  // What the loaded model generates for a user message, past the route: the
  // settings go straight to the loop, with the seed the tests fix.
  static constexpr std::uint64_t kSeed = 0x5eed5eed5eed5eedULL;
  // Needs a loaded model (current_model is dereferenced), so tests call it only after a chat has
  // loaded one; the argument order penalty, temperature, top_p follows run_generation's.
  std::string direct(const std::string& text, std::size_t max_tokens, float repetition_penalty,
                     float temperature, float top_p) {
    const Loaded& loaded = *ctx_.current_model;
    const GenParts parts = gen_parts(loaded);
    std::vector<std::uint32_t> ids;
    // Any true result from encode_prompt counts as a failure here.
    EXPECT_FALSE(encode_prompt(parts, build_prompt({{"user", text}}, loaded.template_name), ids));
    std::string out;
    run_generation(parts, ids, max_tokens, [&](std::string_view piece) { out += piece; }, repetition_penalty,
                   temperature, top_p, kSeed);
    return out;
  }

  // Shared across the suite and created in SetUpTestSuite.
  static Fixture* fx_;
  static std::shared_ptr<Loaded> shared_model_;
  ServerCtx ctx_;
};
Fixture* ChatApi::fx_ = nullptr;
std::shared_ptr<Loaded> ChatApi::shared_model_;

// body is the request JSON text, family the model's template family and cap the configured
// max_tokens cap.
struct ParamCase {
  const char* name;
  const char* body;
  const char* family;
  std::uint32_t cap;
  ChatParams expected;
};

class SettleParams : public ::testing::TestWithParam<ParamCase> {};

// Only the four settled values are compared.
TEST_P(SettleParams, FromBodyFamilyAndCap) {
  const auto& c = GetParam();
  const ChatParams p = settle_params(json::parse(c.body), c.family, c.cap);
  EXPECT_EQ(p.max_tokens, c.expected.max_tokens);
  EXPECT_EQ(p.temperature, c.expected.temperature);
  EXPECT_EQ(p.top_p, c.expected.top_p);
  EXPECT_EQ(p.repetition_penalty, c.expected.repetition_penalty);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettleParams,
    ::testing::Values(
        ParamCase{"defaults", "{}", "zephyr", 4096, {256, 0.0f, 0.95f, 1.3f}},
        ParamCase{"deepseek_defaults", "{}", "deepseek", 4096, {256, 0.6f, 0.95f, 1.1f}},
        ParamCase{"other_case_is_no_deepseek", "{}", "DeepSeek", 4096, {256, 0.0f, 0.95f, 1.3f}},
        ParamCase{"numbers_of_any_form", R"({"temperature":1,"top_p":-2,"repetition_penalty":1e0})", "chatml",
                  4096, {256, 1.0f, -2.0f, 1.0f}},
        ParamCase{"fraction_through_double_to_float", R"({"temperature":0.1})", "x", 4096, {256, 0.1f, 0.95f, 1.3f}},
        ParamCase{"texts_keep_defaults", R"({"temperature":"1","top_p":null,"max_tokens":"3"})", "deepseek", 4096,
                  {256, 0.6f, 0.95f, 1.1f}},
        ParamCase{"max_tokens_zero", R"({"max_tokens":0})", "x", 4096, {0, 0.0f, 0.95f, 1.3f}},
        ParamCase{"max_tokens_capped", R"({"max_tokens":9000})", "x", 4096, {4096, 0.0f, 0.95f, 1.3f}},
        ParamCase{"cap_zero_counts_as_one", R"({"max_tokens":50})", "x", 0, {1, 0.0f, 0.95f, 1.3f}},
        ParamCase{"whole_float_is_no_integer", R"({"max_tokens":10.0})", "x", 4096, {256, 0.0f, 0.95f, 1.3f}},
        ParamCase{"negative_is_no_count", R"({"max_tokens":-5})", "x", 4096, {256, 0.0f, 0.95f, 1.3f}},
        ParamCase{"huge_count_capped", R"({"max_tokens":18446744073709551615})", "x", 7, {7, 0.0f, 0.95f, 1.3f}},
        ParamCase{"not_an_object", "[1,2]", "x", 4096, {256, 0.0f, 0.95f, 1.3f}}),
    [](const auto& info) { return std::string(info.param.name); });

// Rounds count/seconds to one decimal half away from zero: 1/4 = 0.25 gives 0.3, 2/3 gives 0.7;
// seconds at or below a microsecond count as 1e-6, so 5 in 0 gives 5e6 and 7 in 1e-9 gives 7e6.
TEST(TokensPerSecond, RoundsToOneDecimalHalfAway) {
  for (auto [count, seconds, expected] : std::vector<std::tuple<std::size_t, double, double>>{
           {3, 0.25, 12.0}, {0, 2.0, 0.0}, {1, 4.0, 0.3}, {1, 3.0, 0.3}, {2, 3.0, 0.7},
           {5, 0.0, 5e6}, {5, -1.0, 5e6}, {7, 1e-9, 7e6}})
    EXPECT_EQ(tokens_per_second(count, seconds), expected) << count << " in " << seconds;
}

json user(const std::string& text) { return json::array({{{"role", "user"}, {"content", text}}}); }

// Labels come from meta.json's "label", otherwise the id; the running install phase shows the
// listing is not blocked the way chat is.
TEST_F(ChatApi, ModelsListInIdOrderWithLabels) {
  Request req;
  ctx_.install->lock()->phase = "Downloading";  // listing ignores a running install
  Reply r = handle_models(req, ctx_);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"data":[{"id":"a","label":"a","object":"model"},{"id":"b","label":"Model B","object":"model"},)"
            R"({"id":"small","label":"small","object":"model"},{"id":"stopper","label":"stopper","object":"model"}],)"
            R"("object":"list"})");
  EXPECT_EQ(r.headers.front().value, "application/json");
}

// An empty root gives an empty list, and chat refuses with its own error.
TEST_F(ChatApi, ModelsListWithoutModels) {
  TempDir empty;
  ctx_.models_root = empty.str();
  Request req;
  EXPECT_EQ(handle_models(req, ctx_).body, R"({"data":[],"object":"list"})");
  EXPECT_EQ(post("{}").reply->body, R"({"error":"no models available"})");
}

TEST_F(ChatApi, ModelChoice) {
  auto model_of = [&](const json& body) {
    Call c = chat(body);
    json j = c.body();
    // Returns the served model's id, or the whole body when the request failed.
    return j.contains("model") ? j["model"].get<std::string>() : j.dump();
  };
  // max_tokens 1 keeps each load-and-generate short.
  json base = {{"messages", user("hi")}, {"max_tokens", 1}};
  // Nothing loaded and no default: the first installed id.
  ctx_.current_model.reset();
  // Neither a loaded model nor a default: the first id in order, "a".
  EXPECT_EQ(model_of(base), "a");

  json pick_b = base;
  pick_b["model"] = "b";
  EXPECT_EQ(model_of(pick_b), "b");
  // Without a choice the loaded model goes on serving; the alias, the empty
  // text and other types are no choice.
  EXPECT_EQ(model_of(base), "b");
  // The lowercase alias, the empty text, a number and null all fall back to the loaded "b".
  for (json m : {json("vantorel-4bit"), json(""), json(5), json(nullptr)}) {
    json b = base;
    b["model"] = m;
    EXPECT_EQ(model_of(b), "b") << m;
  }
  // The alias in another case is an ordinary id.
  json alias = base;
  alias["model"] = "VANTOREL-4BIT";
  // Only the exact lowercase alias is special, so this id is looked up as a directory and fails.
  EXPECT_EQ(model_of(alias), R"({"error":"load VANTOREL-4BIT: unknown model 'VANTOREL-4BIT'"})");
  // ...until a default model is set.
  Config c;
  c.default_model = "a";
  publish_config(c);
  // A configured default wins over the loaded model when the body makes no choice.
  EXPECT_EQ(model_of(base), "a");
}

TEST_F(ChatApi, InvalidIdsAreUnknownModels) {
  // Path escapes, an embedded NUL (the length 2 keeps it) and a control character are all rejected
  // as unknown ids, with the id echoed in the error.
  for (std::string id : {std::string(".."), std::string("a/../b"), std::string("a\0", 2), std::string("a\x01")}) {
    Call c = chat({{"model", id}, {"messages", user("hi")}});
    EXPECT_EQ(c.body()["error"], "load " + id + ": unknown model '" + id + "'");
  }
}

TEST_F(ChatApi, WholeReply) {
  ::testing::internal::CaptureStderr();
  Call c = chat({{"model", "a"}, {"messages", user("Hello")}, {"max_tokens", 3}});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c.reply);
  json j = c.body();
  EXPECT_EQ(j["usage"]["completion_tokens"], 3);
  // "length" because the 3-token budget ran out before any stop id.
  EXPECT_EQ(j["choices"][0]["finish_reason"], "length");
  EXPECT_TRUE(j["usage"]["tok_per_s"].is_number_float());
  // Keys in byte order, compact, fixed id.
  json skeleton = j;
  // Content and rate vary from run to run, so they are pinned before comparing the rest byte for
  // byte.
  skeleton["choices"][0]["message"]["content"] = "";
  skeleton["usage"]["tok_per_s"] = 1.5;
  EXPECT_EQ(skeleton.dump(),
            R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":"","role":"assistant"}}],)"
            R"("id":"chatcmpl-vantorel","model":"a","object":"chat.completion",)"
            R"("usage":{"completion_tokens":3,"tok_per_s":1.5}})");
  EXPECT_EQ(c.reply->body, j.dump());  // compact
  // Per model, usage.json records [requests, completion tokens].
  EXPECT_EQ(read_file(fx_->root / "usage.json"), R"({"a":[1,3]})");
}

TEST_F(ChatApi, ZeroTokensAndStopTokens) {
  ::testing::internal::CaptureStderr();
  Call zero = chat({{"model", "a"}, {"messages", user("x")}, {"max_tokens", 0}});
  // A zero budget still returns a well-formed reply with "length" and a rate of 0.0.
  EXPECT_THAT(zero.reply->body,
              StartsWith(R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":"","role":"assistant"}}],)"));
  EXPECT_THAT(zero.reply->body, HasSubstr(R"("usage":{"completion_tokens":0,"tok_per_s":0.0}})"));

  // Every id of "stopper" is a stop id, so the first sampled token ends the reply with "stop" and
  // 0 tokens.
  Call stop = chat({{"model", "stopper"}, {"messages", user("x")}});
  EXPECT_EQ(stop.body()["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(stop.body()["usage"]["completion_tokens"], 0);
  ::testing::internal::GetCapturedStderr();
  // Both still count a request each.
  EXPECT_EQ(usage_snapshot().at("a"), (UsageCounts{1, 0}));
  // Requests are counted even when no tokens came out.
  EXPECT_EQ(usage_snapshot().at("stopper"), (UsageCounts{1, 0}));
}

TEST_F(ChatApi, TokenBudget) {
  ::testing::internal::CaptureStderr();
  // Publishes the cap for each call; a null max_tokens leaves the field out of the body.
  auto tokens = [&](json max_tokens, std::uint32_t cap) {
    Config c;
    c.max_tokens_cap = cap;
    publish_config(c);
    json body = {{"model", "a"}, {"messages", user("count")}};
    if (!max_tokens.is_null()) body["max_tokens"] = max_tokens;
    return chat(body).body()["usage"]["completion_tokens"].get<int>();
  };
  // The settled budget reaches the loop (the rules: SettleParams).
  EXPECT_EQ(tokens(5, 4096), 5);
  EXPECT_EQ(tokens(9000, 7), 7);
  // 10.0 is no integer, so the default 256 applies and the cap 12 cuts it.
  EXPECT_EQ(tokens(10.0, 12), 12);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ChatApi, BusyWhileInstalling) {
  Config capped;
  capped.max_tokens_cap = 2;
  publish_config(capped);
  ctx_.install->lock()->phase = "Starting…";
  Call c = post("not json at all");
  // A running install refuses even unparsable JSON, before the body is read (body_reads stays 0).
  EXPECT_EQ(c.reply->body, kBusy);
  EXPECT_EQ(c.body_reads, 0);
  ctx_.install->lock()->done = true;  // a finished job no longer blocks
  ::testing::internal::CaptureStderr();
  // Once done, the same bad body is served with default settings; the cap of 2 keeps generation
  // short.
  EXPECT_TRUE(post("not json").body().contains("choices"));
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ChatApi, RateLimitCountsChatRequests) {
  Config c;
  c.rate_limit_rpm = 1;
  publish_config(c);
  ::testing::internal::CaptureStderr();
  // Each rate-limit test uses its own peer, since SetUp does not clear rate_table.
  const std::string peer = "198.51.100.77";
  const std::string body = json{{"messages", user("x")}, {"max_tokens", 0}}.dump();
  Call first = post(body, peer);
  EXPECT_TRUE(first.body().contains("choices"));
  Call second = post(body, peer);
  // rate_limit_rpm 1 lets one request per minute through; the second from the same peer gets 429.
  EXPECT_EQ(second.reply->status, 429u);
  EXPECT_EQ(second.reply->body, R"({"error":"rate limit exceeded"})");
  ::testing::internal::GetCapturedStderr();
}

// The limiter counts only requests that reach it: none turned away by the
// token gate or for a running install, none at all without a limit. Its
// refusal is a JSON reply like any other, CORS headers included.
TEST_F(ChatApi, RateLimiterPlacement) {
  ::testing::internal::CaptureStderr();
  const std::string body = json{{"messages", user("x")}, {"max_tokens", 0}}.dump();
  // True once the limiter has recorded the peer in its shared table.
  auto counted = [](const std::string& key) { return rate_table().lock()->entries.contains(key); };
  auto header = [](const Reply& r, std::string_view name) -> std::string {
    for (const Header& h : r.headers) {
      if (h.name == name) return h.value;
    }
    return "(none)";
  };

  EXPECT_TRUE(post(body, "198.51.100.80").body().contains("choices"));
  EXPECT_FALSE(counted("198.51.100.80"));  // rate_limit_rpm 0

  Config limited;
  limited.rate_limit_rpm = 1;
  limited.cors_origins = "https://app.example";
  limited.api_tokens = {{"tok", "t"}};
  publish_config(limited);
  const std::string peer = "198.51.100.81";
  Request gated;
  gated.method = "POST";
  gated.url = "/v1/chat/completions";
  gated.peer = peer;
  gated.read_body = [&] { return body; };
  // With api_tokens set and no token sent, the request is refused with 401 before the limiter sees
  // it.
  EXPECT_EQ(handle_request(gated, ctx_)->status, 401u);
  limited.api_tokens.clear();
  publish_config(limited);
  ctx_.install->lock()->phase = "Starting…";
  EXPECT_EQ(post(body, peer).reply->body, kBusy);
  ctx_.install->lock()->done = true;
  // Neither the 401 nor the busy refusal left an entry for the peer.
  EXPECT_FALSE(counted(peer));

  EXPECT_TRUE(post(body, peer).body().contains("choices"));
  Request second = gated;
  // The same peer's second allowed request, sent through handle_request so the CORS headers are
  // added.
  std::optional<Reply> refused = handle_request(second, ctx_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429u);
  EXPECT_EQ(refused->body, R"({"error":"rate limit exceeded"})");
  EXPECT_EQ(header(*refused, "Content-Type"), "application/json");
  EXPECT_EQ(header(*refused, "Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(header(*refused, "Access-Control-Allow-Headers"), "*");
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ChatApi, PromptOutsideTheModelsVocabulary) {
  ::testing::internal::CaptureStderr();
  for (bool stream : {false, true}) {
    // "w300" encodes to an id the 256-entry model lacks; the check runs before any stream head, so
    // even a stream request gets a plain error reply and raw stays empty.
    Call c = chat({{"model", "small"}, {"messages", user("w1 w300")}, {"stream", stream}});
    ASSERT_TRUE(c.reply);
    const std::string err = c.body()["error"];
    EXPECT_EQ(err, "prompt token 300 is outside the model's vocabulary (256): the tokenizer does not match the model");
    EXPECT_EQ(c.raw, "");
  }
  ::testing::internal::GetCapturedStderr();
  // A rejected prompt counts no request in memory or on disk.
  EXPECT_TRUE(usage_snapshot().empty());
  EXPECT_FALSE(fs::exists(fx_->root / "usage.json"));
}

TEST_F(ChatApi, PromptLogLine) {
  ctx_.current_model.reset();
  ::testing::internal::CaptureStderr();
  chat({{"model", "b"}, {"messages", user("x")}, {"max_tokens", 0}});
  // A first load logs "loading b ..." before the "[b] " prompt line.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("loading b ...\n[b] "));

  std::string content(200, 'x');
  // A newline every 20 characters from index 10; the log line shows them as spaces and keeps the
  // first 140 characters of the rendered prompt.
  for (std::size_t i = 10; i < content.size(); i += 20) content[i] = '\n';
  ::testing::internal::CaptureStderr();
  chat({{"model", "b"}, {"messages", json::array({{{"role", "system"}, {"content", content}}})}, {"max_tokens", 0}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::string prompt = "<|system|>\n" + content + "</s>\n<|assistant|>\n";
  std::replace(prompt.begin(), prompt.end(), '\n', ' ');
  EXPECT_EQ(err, "[b] " + prompt.substr(0, 140) + "\n");

  // 140 characters, not bytes: "<|system|>\n" and 129 two-byte characters.
  std::string wide;
  // Two bytes per character: 140 characters are "<|system|> " (11) plus 129 of these, or 258
  // bytes.
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
  ::testing::internal::CaptureStderr();
  chat({{"model", "b"}, {"messages", json::array({{{"role", "system"}, {"content", wide}}})}, {"max_tokens", 0}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[b] <|system|> " + wide.substr(0, 2 * 129) + "\n");

  ::testing::internal::CaptureStderr();
  chat({{"model", "b"}, {"messages", user("\x1b[2J\r\xc2\x9b")}, {"max_tokens", 0}});
  // ESC, CR and the C1 control U+009B are written escaped, so the log line cannot steer a
  // terminal.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("<|user|> \\x1b[2J\\x0d\\u009b</s>"));

  // Message elements of other shapes; the log line shows the rendered prompt.
  const std::string sys = "[b] <|system|> You are a helpful assistant.</s> ";
  // No array or a string leaves only the default system prompt; a non-object element, or a role or
  // content of another type, renders as an empty user turn; an empty role gives "<||>".
  for (auto [messages, expected] : std::vector<std::pair<json, std::string>>{
           {json(nullptr), sys + "<|assistant|> \n"},
           {json("hi"), sys + "<|assistant|> \n"},
           {json::array({42}), sys + "<|user|> </s> <|assistant|> \n"},
           {json::array({{{"role", 7}, {"content", {1}}}}), sys + "<|user|> </s> <|assistant|> \n"},
           {json::array({{{"role", ""}, {"content", "c"}}}), sys + "<||> c</s> <|assistant|> \n"}}) {
    json body = {{"model", "b"}, {"max_tokens", 0}};
    if (!messages.is_null()) body["messages"] = messages;
    ::testing::internal::CaptureStderr();
    chat(body);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected) << messages;
  }

  Config quiet;
  quiet.log_prompts = false;
  publish_config(quiet);
  ::testing::internal::CaptureStderr();
  chat({{"model", "b"}, {"messages", user("x")}, {"max_tokens", 0}});
  // With log_prompts off nothing is written, and "b" is already loaded, so no loading line either.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The lines of an event stream after its head.
std::vector<json> events(const std::string& raw, std::string* head, bool* done) {
  // The head runs to the first blank CRLF line; each later event is "data: ..." ended by "\n\n",
  // and "data: [DONE]" must be the last bytes.
  const auto end = raw.find("\r\n\r\n");
  *head = raw.substr(0, end + 4);
  std::vector<json> out;
  std::string rest = raw.substr(end + 4);
  *done = false;
  while (!rest.empty()) {
    const auto stop = rest.find("\n\n");
    EXPECT_NE(stop, std::string::npos);
    std::string ev = rest.substr(0, stop);
    rest.erase(0, stop + 2);
    EXPECT_THAT(ev, StartsWith("data: "));
    if (ev == "data: [DONE]") {
      *done = true;
      EXPECT_EQ(rest, "");
      break;
    }
    // Strips the "data: " prefix of 6 bytes.
    out.push_back(json::parse(ev.substr(6)));
  }
  return out;
}

TEST_F(ChatApi, StreamedReplyMatchesTheWholeOne) {
  Config c;
  c.cors_origins = "https://app.example";
  publish_config(c);
  ::testing::internal::CaptureStderr();
  // Default temperature 0 for this family makes sampling greedy, so the whole and the streamed
  // reply can be compared.
  const json body = {{"model", "a"}, {"messages", user("Tell me")}, {"max_tokens", 12}};
  Call whole = chat(body);
  json streamed_body = body;
  streamed_body["stream"] = true;
  Call s = chat(streamed_body);
  ::testing::internal::GetCapturedStderr();

  // A stream gives no Reply; its whole output is in raw.
  EXPECT_FALSE(s.reply);
  std::string head;
  bool done = false;
  auto evs = events(s.raw, &head, &done);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\nAccess-Control-Allow-Origin: https://app.example\r\n"
            "Access-Control-Allow-Headers: *\r\n\r\n");
  EXPECT_TRUE(done);
  ASSERT_FALSE(evs.empty());
  std::string joined;
  // Every event but the last is a delta with one non-empty piece and no other keys.
  for (std::size_t i = 0; i + 1 < evs.size(); ++i) {
    ASSERT_EQ(evs[i].size(), 1u);
    const std::string piece = evs[i]["choices"][0]["delta"]["content"];
    EXPECT_FALSE(piece.empty());
    joined += piece;
    EXPECT_EQ(evs[i].dump(), json({{"choices", json::array({{{"delta", {{"content", piece}}}}})}}).dump());
  }
  EXPECT_EQ(joined, whole.body()["choices"][0]["message"]["content"]);
  json last = evs.back();
  // The rate varies, so it is pinned before comparing the final event.
  last["usage"]["tok_per_s"] = 2.0;
  EXPECT_EQ(last.dump(),
            R"({"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"completion_tokens":12,"tok_per_s":2.0}})");
  // Two requests of 12 tokens each: [2,24].
  EXPECT_EQ(read_file(fx_->root / "usage.json"), R"({"a":[2,24]})");
}

TEST_F(ChatApi, StreamStringOrNumberIsNoStream) {
  ::testing::internal::CaptureStderr();
  // Only a JSON true turns streaming on; the text "true" and the number 1 get a whole reply.
  for (json v : {json("true"), json(1)}) {
    Call c = chat({{"model", "a"}, {"messages", user("x")}, {"max_tokens", 0}, {"stream", v}});
    EXPECT_TRUE(c.reply);
    EXPECT_EQ(c.raw, "");
  }
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ChatApi, StreamWithoutAClient) {
  const std::string body = json{{"model", "a"}, {"messages", user("x")}, {"max_tokens", 4}, {"stream", true}}.dump();
  ::testing::internal::CaptureStderr();
  // The head cannot be written: nothing more is tried, nothing generated or
  // counted.
  Call no_head = post(body, "127.0.0.1", false, true);
  // A failed head: one write attempt, no Reply, and nothing generated or counted.
  EXPECT_FALSE(no_head.reply);
  EXPECT_EQ(no_head.writes, 1);
  EXPECT_TRUE(usage_snapshot().empty());
  EXPECT_FALSE(fs::exists(fx_->root / "usage.json"));
  // The client leaves after the head: generation runs on and is counted.
  Call gone = post(body, "127.0.0.1", true, false);
  ::testing::internal::GetCapturedStderr();
  // After the head every write fails, yet generation finishes and counts its 4 tokens.
  EXPECT_FALSE(gone.reply);
  EXPECT_THAT(gone.raw, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(gone.raw, ::testing::EndsWith("\r\n\r\n"));
  // Four piece events (each token is a word), the final event and [DONE].
  EXPECT_EQ(gone.writes, 1 + 4 + 2);
  EXPECT_EQ(usage_snapshot().at("a"), (UsageCounts{1, 4}));
}

// The generated text of a whole reply, or of a stream's pieces joined.
std::string reply_text(const Call& c) {
  // A reply holds the content directly; for a stream the last event (finish and usage) carries no
  // piece.
  if (c.reply) return c.body().at("choices").at(0).at("message").at("content");
  std::string head, text;
  bool done = false;
  auto evs = events(c.raw, &head, &done);
  for (std::size_t i = 0; i + 1 < evs.size(); ++i) text += evs[i]["choices"][0]["delta"]["content"].get<std::string>();
  return text;
}

// The request's three sampling numbers reach the sampler each in its place,
// for whole and streamed replies: with the seed fixed, the route's text is
// the loop's own with those settings, and any two swapped give another text.
TEST_F(ChatApi, SamplingSettingsReachTheSampler) {
  // Fixes the route's seed to the one direct() uses, so equal settings give equal text.
  ctx_.sampler_seed = [] { return kSeed; };
  const float t = 1.7f, top_p = 0.9f, penalty = 1.05f;
  ::testing::internal::CaptureStderr();
  for (bool stream : {false, true}) {
    Call c = chat({{"model", "a"}, {"messages", user("w5 w6 w7")}, {"max_tokens", 24}, {"temperature", 1.7},
                   {"top_p", 0.9}, {"repetition_penalty", 1.05}, {"stream", stream}});
    // direct() takes penalty, temperature, top_p in that order.
    EXPECT_EQ(reply_text(c), direct("w5 w6 w7", 24, penalty, t, top_p)) << "stream " << stream;
  }
  ::testing::internal::GetCapturedStderr();
  const std::string right = direct("w5 w6 w7", 24, penalty, t, top_p);
  // Swapping any two values changes the text, so a swap inside the route would fail the check
  // above.
  EXPECT_NE(direct("w5 w6 w7", 24, penalty, top_p, t), right);
  EXPECT_NE(direct("w5 w6 w7", 24, t, penalty, top_p), right);
  EXPECT_NE(direct("w5 w6 w7", 24, top_p, t, penalty), right);
}

// A "deepseek" model samples by default (temperature 0.6, penalty 1.1,
// top_p 0.95); the family comes from the loaded bundle.
TEST_F(ChatApi, DeepseekDefaultsReachTheSampler) {
  TempDir other;
  // The "deepseek" template is what selects the family's sampling defaults.
  add_model(other.path, "ds", {{"meta.json", R"({"template":"deepseek"})"}});
  ctx_.models_root = other.str();
  ctx_.sampler_seed = [] { return kSeed; };
  ::testing::internal::CaptureStderr();
  for (bool stream : {false, true}) {
    Call c = chat({{"model", "ds"}, {"messages", user("w5 w6 w7")}, {"max_tokens", 24}, {"stream", stream}});
    EXPECT_EQ(reply_text(c), direct("w5 w6 w7", 24, 1.1f, 0.6f, 0.95f)) << "stream " << stream;
  }
  ::testing::internal::GetCapturedStderr();
  // Non-deepseek defaults give another text, so the comparison above tells the two sets apart.
  EXPECT_NE(direct("w5 w6 w7", 24, 1.3f, 0.0f, 0.95f), direct("w5 w6 w7", 24, 1.1f, 0.6f, 0.95f));
  // Drops the model loaded from the temporary root, so TearDown does not carry it into later
  // tests.
  ctx_.current_model.reset();
}

// A stop id that only config.json names ends the reply at that id, as a
// number and as a list: naming the second word of the greedy reply leaves
// the first word alone.
TEST_F(ChatApi, StopIdOnlyInConfigJsonEndsTheReply) {
  TempDir other;
  const std::pair<std::string, std::string> plain = {"meta.json", R"({"template":"plain"})"};
  add_model(other.path, "open", {plain});
  ctx_.models_root = other.str();
  auto ask = [&](const std::string& model) {
    return chat({{"model", model}, {"messages", user("w5 w6 w7")}, {"max_tokens", 8}}).body();
  };
  ::testing::internal::CaptureStderr();
  const json open = ask("open");
  // Default greedy sampling over 8 tokens; "length" shows no stop id ended it.
  ASSERT_EQ(open["choices"][0]["finish_reason"], "length");
  std::vector<std::string> words;
  std::istringstream in(open["choices"][0]["message"]["content"].get<std::string>());
  for (std::string w; in >> w;) words.push_back(w);
  ASSERT_GE(words.size(), 2u);
  // The first two words must differ, or the stop id would already end the reply at the first word.
  ASSERT_NE(words[0], words[1]);
  // Drops the leading "w", leaving the token id as text.
  const std::string second = words[1].substr(1);  // "w{id}"
  for (const auto& [id, eos] : std::vector<std::pair<std::string, std::string>>{
           {"as-number", second}, {"as-list", "[" + second + "]"}}) {
    // eos_token_id is given once as a bare number and once as a one-element list; the tokenizer
    // and model are unchanged.
    add_model(other.path, id, {plain, {"config.json", R"({"eos_token_id":)" + eos + "}"}});
    const json ends = ask(id);
    EXPECT_EQ(ends["choices"][0]["message"]["content"], words[0]) << eos;
    EXPECT_EQ(ends["choices"][0]["finish_reason"], "stop") << eos;
    // Only the first word is counted; the stop token itself is not.
    EXPECT_EQ(ends["usage"]["completion_tokens"], 1) << eos;
  }
  ::testing::internal::GetCapturedStderr();
  ctx_.current_model.reset();
}

// The "vocab_size" of config.json bounds every sampled id: the words w0..w2
// only, where the same model without it speaks others too.
TEST_F(ChatApi, VocabularyLimitReachesTheSampler) {
  TempDir other;
  // vocab_size 3 should confine sampling to ids 0, 1 and 2, i.e. w0, w1 and w2.
  add_model(other.path, "limited", {{"config.json", R"({"vocab_size":3})"}, {"meta.json", R"({"template":"plain"})"}});
  add_model(other.path, "open", {{"meta.json", R"({"template":"plain"})"}});
  ctx_.models_root = other.str();
  ctx_.sampler_seed = [] { return kSeed; };
  auto words = [&](const std::string& model, bool stream) {
    // Temperature 5, top_p 2 and no penalty flatten sampling, so the unrestricted model yields
    // more than three distinct words.
    Call c = chat({{"model", model}, {"messages", user("w5 w6 w7")}, {"max_tokens", 40}, {"temperature", 5.0},
                   {"top_p", 2.0}, {"repetition_penalty", 1.0}, {"stream", stream}});
    std::set<std::string> out;
    std::istringstream in(reply_text(c));
    for (std::string w; in >> w;) out.insert(w);
    return out;
  };
  ::testing::internal::CaptureStderr();
  for (bool stream : {false, true}) {
    const auto limited = words("limited", stream);
    EXPECT_FALSE(limited.empty());
    for (const auto& w : limited) EXPECT_TRUE(w == "w0" || w == "w1" || w == "w2") << w;
    EXPECT_GT(words("open", stream).size(), 3u);
  }
  ::testing::internal::GetCapturedStderr();
  ctx_.current_model.reset();
}

}  // namespace
}  // namespace vt::server
