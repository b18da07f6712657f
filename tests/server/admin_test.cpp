#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "server/admin/admin.hpp"
#include "server/admin/config_store.hpp"
#include "test_util.hpp"

namespace vt::server {
namespace {

using test::make_request;

struct AdminApi : ::testing::Test {
  test::TempDir dir;
  ServerCtx ctx;

  // The published configuration outlives a single test, so SetUp and TearDown both reset it to
  // defaults; without that, one test's tokens or port would leak into the next.
  void SetUp() override {
    ctx.models_root = dir.str();
    ctx.listen_bind = "0.0.0.0";
    ctx.listen_port = 8088;
    publish_config(Config{});
  }
  void TearDown() override { publish_config(Config{}); }

  // Reads the file that the save handlers write under models_root; tests that expect no write
  // check it still holds the text they put there.
  std::string file() { return test::read_text(dir.file("config.toml")); }

  Reply post(Reply (*handler)(Request&, ServerCtx&), std::string body) {
    Request req = make_request("POST", "/admin/x", {}, "127.0.0.1", std::move(body));
    return handler(req, ctx);
  }
  Reply get(Reply (*handler)(Request&, ServerCtx&)) {
    Request req = make_request("GET", "/admin/x");
    return handler(req, ctx);
  }
};

// Every field appears even when empty, and keys come sorted by byte value, with build,
// update_available and version also present; bind and port here are the defaults, which match the
// listener.
TEST_F(AdminApi, ConfigWithDefaultsHasEveryKeyInByteOrder) {
  Reply r = get(handle_admin_config);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            "{\"admin_key\":\"\",\"api_tokens\":[],\"auto_update\":true,\"bind\":\"0.0.0.0\",\"build\":1,"
            "\"carbon_token\":\"\",\"cors_origins\":\"*\",\"default_model\":\"\",\"log_prompts\":true,"
            "\"max_tokens_cap\":4096,\"port\":8088,\"rate_limit_rpm\":0,\"update_available\":\"\","
            "\"version\":\"0.1.0\"}");
}

// Secrets never travel back: set ones come as a mask, tokens cut short.
TEST_F(AdminApi, ConfigMasksSecrets) {
  Config c;
  c.admin_key = "adminsecret";
  c.carbon_token = "carbonsecret";
  c.api_tokens = {{"vrl_0123456789abcdef0123456789abcdef0123", "laptop"}, {"abcd", "short"}};
  publish_config(c);
  nlohmann::json j = nlohmann::json::parse(get(handle_admin_config).body);
  EXPECT_EQ(j["admin_key"], kSecretMask);
  EXPECT_EQ(j["carbon_token"], kSecretMask);
  // The 40-character token keeps its first 8 characters and the 4-character one its first 2, each
  // followed by the ellipsis, so no token comes back whole.
  EXPECT_EQ(j["api_tokens"][0]["token"], "vrl_0123\u2026");
  EXPECT_EQ(j["api_tokens"][0]["label"], "laptop");
  EXPECT_EQ(j["api_tokens"][1]["token"], "ab\u2026");
  std::string body = get(handle_admin_config).body;
  EXPECT_EQ(body.find("adminsecret"), std::string::npos);
  EXPECT_EQ(body.find("carbonsecret"), std::string::npos);
  // Inside each token object label precedes token, the same sorted key order as the top level.
  EXPECT_NE(body.find("{\"label\":\"laptop\",\"token\":"), std::string::npos);
}

// mask_token keeps half the characters, at most 8, then the ellipsis: 40 and 16 characters keep 8,
// 10 keep 5, and 1 or 0 keep none.
TEST_F(AdminApi, MaskTokenTable) {
  EXPECT_EQ(mask_token("vrl_0123456789abcdef0123456789abcdef0123"), "vrl_0123\u2026");
  EXPECT_EQ(mask_token("0123456789abcdef"), "01234567\u2026");
  EXPECT_EQ(mask_token("0123456789"), "01234\u2026");
  EXPECT_EQ(mask_token("x"), "\u2026");
  EXPECT_EQ(mask_token(""), "\u2026");
  // Sixteen é are 32 bytes in UTF-8 but count as 16 characters, so 8 é survive; halving counts
  // characters, and the cut never splits one.
  EXPECT_EQ(mask_token("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026");
}

TEST_F(AdminApi, SaveAppliesAcceptableValuesOneByOne) {
  struct Case {
    const char* name;
    std::string body;
    bool restart_needed;
    Config expected;
  };
  auto with = [](auto change) {
    Config c;
    change(c);
    return c;
  };
  // A body that is empty, not JSON or not an object still answers ok and changes nothing. A key
  // whose value has the wrong type or range is skipped while the other keys apply: port takes only
  // a plain integer in 0..65535 (9000.0, 9e3, -1, -0 and 65536 are skipped), both limits take up
  // to 4294967295, and log_prompts takes only true or false. bind is stored untrimmed, and
  // api_tokens is never taken from a save.
  const Case cases[] = {
      {"empty body", "", false, Config{}},
      {"not json", "{nope", false, Config{}},
      {"array", "[1]", false, Config{}},
      {"port", R"({"port":9000})", true, with([](Config& c) { c.port = 9000; })},
      {"port as text, other keys apply", R"({"port":"9000","default_model":"m"})", false,
       with([](Config& c) { c.default_model = "m"; })},
      {"port with a point", R"({"port":9000.0})", false, Config{}},
      {"port with exponent", R"({"port":9e3})", false, Config{}},
      {"negative port", R"({"port":-1})", false, Config{}},
      {"minus zero", R"({"port":-0})", false, Config{}},
      {"port at the limit", R"({"port":65535})", true, with([](Config& c) { c.port = 65535; })},
      {"port one past the limit", R"({"port":65536})", false, Config{}},
      {"port too large", R"({"port":70000})", false, Config{}},
      {"bind", R"({"bind":"::"})", true, with([](Config& c) { c.bind = "::"; })},
      {"bind untrimmed", R"({"bind":" 0.0.0.0"})", true, with([](Config& c) { c.bind = " 0.0.0.0"; })},
      {"cap 0", R"({"max_tokens_cap":0})", false, with([](Config& c) { c.max_tokens_cap = 0; })},
      {"cap max", R"({"max_tokens_cap":4294967295,"rate_limit_rpm":4294967295})", false, with([](Config& c) {
         c.max_tokens_cap = 4294967295u;
         c.rate_limit_rpm = 4294967295u;
       })},
      {"cap too large", R"({"max_tokens_cap":4294967296})", false, Config{}},
      {"log_prompts 0 ignored", R"({"log_prompts":0})", false, Config{}},
      {"log_prompts text ignored", R"({"log_prompts":"false"})", false, Config{}},
      {"booleans", R"({"log_prompts":false,"auto_update":false})", false, with([](Config& c) {
         c.log_prompts = false;
         c.auto_update = false;
       })},
      {"texts", R"({"admin_key":"k","default_model":"d","cors_origins":"","carbon_token":"c \u00e9"})", false,
       with([](Config& c) {
         c.admin_key = "k";
         c.default_model = "d";
         c.cors_origins = "";
         c.carbon_token = "c \u00e9";
       })},
      {"tokens cannot be saved here", R"({"api_tokens":[{"token":"t","label":"l"}]})", false, Config{}},
  };
  for (const Case& c : cases) {
    publish_config(Config{});
    Reply r = post(handle_admin_save, c.body);
    EXPECT_EQ(r.body, std::string("{\"ok\":true,\"restart_needed\":") + (c.restart_needed ? "true" : "false") + "}")
        << c.name;
    EXPECT_EQ(cfg(), c.expected) << c.name;
    // The file is written on every save, even when nothing applied.
    EXPECT_EQ(file(), config_to_toml(c.expected)) << c.name;
    // The config reply's port follows the stored configuration, not the listener.
    EXPECT_EQ(nlohmann::json::parse(get(handle_admin_config).body)["port"], c.expected.port) << c.name;
  }
}

// The restart question is about the address the server listens on.
TEST_F(AdminApi, RestartNeededComparesWithTheListener) {
  // The first save stores 9000 while the listener stays on 8088, so an identical second save still
  // needs a restart; going back to 8088 needs none, although the stored port changes.
  EXPECT_EQ(post(handle_admin_save, R"({"port":9000})").body, R"({"ok":true,"restart_needed":true})");
  EXPECT_EQ(post(handle_admin_save, R"({"port":9000})").body, R"({"ok":true,"restart_needed":true})");
  EXPECT_EQ(post(handle_admin_save, R"({"port":8088})").body, R"({"ok":true,"restart_needed":false})");
}

TEST_F(AdminApi, SaveRefusesTextsThatCannotTravelAsHeaders) {
  struct Case {
    const char* body;
    const char* key;
  };
  // cors_origins is refused for CR LF, a tab or é, and carbon_token for a line feed or DEL; the
  // texts case above shows that é itself is accepted in carbon_token. A valid port in the same
  // body does not rescue the save.
  const Case cases[] = {
      {R"({"cors_origins":"https://a\r\nX: 1","port":9000})", "cors_origins"},
      {R"({"cors_origins":"https://caf\u00e9.example"})", "cors_origins"},
      {R"({"cors_origins":"a\tb"})", "cors_origins"},
      {R"({"carbon_token":"abc\ndef: x","port":9000})", "carbon_token"},
      {R"({"carbon_token":"abc\u007f"})", "carbon_token"},
  };
  // Sentinel text: any write during these cases would replace it.
  test::write_text(dir.file("config.toml"), "untouched");
  for (const Case& c : cases) {
    Reply r = post(handle_admin_save, c.body);
    nlohmann::json j = nlohmann::json::parse(r.body);
    ASSERT_TRUE(j.contains("error")) << c.body;
    EXPECT_NE(j["error"].get<std::string>().find(c.key), std::string::npos) << c.body;
    // Nothing is published on a refusal, so the configuration stays at the defaults from SetUp
    // through every case.
    EXPECT_EQ(cfg(), Config{}) << c.body;
    EXPECT_EQ(file(), "untouched");
  }
}

// The configuration object read back and sent whole, as a settings client
// does, keeps the stored secrets; a real change still applies.
TEST_F(AdminApi, SaveKeepsSecretsSentBackAsTheMask) {
  Config stored;
  stored.admin_key = "adm1n";
  stored.carbon_token = "em-token";
  struct Case {
    const char* name;
    std::string admin_key;  // sent
    std::string carbon_token;
    std::string admin_after;
    std::string carbon_after;
  };
  const std::string mask(kSecretMask);
  // Only a value equal to kSecretMask keeps the stored secret; an empty string clears it, and the
  // mask followed by more text is stored as given.
  const Case cases[] = {
      {"both masked", mask, mask, "adm1n", "em-token"},
      {"new key, token masked", "new key", mask, "new key", "em-token"},
      {"key masked, token cleared", mask, "", "adm1n", ""},
      {"mask with more after it is a new secret", mask + "x", mask, mask + "x", "em-token"},
  };
  for (const Case& c : cases) {
    publish_config(stored);
    nlohmann::json sent = nlohmann::json::parse(get(handle_admin_config).body);
    ASSERT_EQ(sent["admin_key"], mask);
    sent["admin_key"] = c.admin_key;
    sent["carbon_token"] = c.carbon_token;
    // Changing max_tokens_cap to 77 shows that the rest of the sent object still applies alongside
    // the kept secrets.
    sent["max_tokens_cap"] = 77;
    EXPECT_EQ(post(handle_admin_save, sent.dump()).body, R"({"ok":true,"restart_needed":false})") << c.name;
    Config expected = stored;
    expected.admin_key = c.admin_after;
    expected.carbon_token = c.carbon_after;
    expected.max_tokens_cap = 77;
    EXPECT_EQ(cfg(), expected) << c.name;
    EXPECT_EQ(file(), config_to_toml(expected)) << c.name;
  }
}

TEST_F(AdminApi, FailedWriteStillAppliesButSaysSo) {
  // A models root that does not exist makes the file write fail.
  ctx.models_root = dir.file("no-such-dir");
  Reply r = post(handle_admin_save, R"({"admin_key":"new"})");
  EXPECT_EQ(r.body.rfind("{\"error\":\"settings applied but not saved: ", 0), 0u) << r.body;
  EXPECT_EQ(cfg().admin_key, "new");

  // Revocation follows the same rule: the list is emptied in memory even though the write fails.
  Config with_token = cfg();
  with_token.api_tokens = {{"vrl_kept", "kept"}};
  publish_config(with_token);
  Reply revoked = post(handle_token_revoke, R"({"token":"vrl_kept"})");
  EXPECT_EQ(revoked.body.rfind("{\"error\":\"settings applied but not saved: ", 0), 0u);
  EXPECT_TRUE(cfg().api_tokens.empty());  // a revocation takes effect at once
}

// A token that cannot be saved is not kept: it would close /v1/ with a
// secret nobody was shown.
TEST_F(AdminApi, TokenNewThatCannotBeSavedIsDropped) {
  Config before;
  before.api_tokens = {{"vrl_old", "old"}};
  publish_config(before);
  ctx.models_root = dir.file("no-such-dir");
  Reply made = post(handle_token_new, R"({"label":"x"})");
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(made.body);
  // The reply holds the error alone, and the error carries a reason after its prefix; no part of
  // the generated token appears in it.
  ASSERT_EQ(j.size(), 1u) << made.body;
  EXPECT_EQ(j["error"].get<std::string>().rfind("token not saved: ", 0), 0u) << made.body;
  EXPECT_GT(j["error"].get<std::string>().size(), std::string("token not saved: ").size());
  EXPECT_EQ(made.body.find("vrl_"), std::string::npos);
  EXPECT_EQ(cfg(), before);
}

TEST_F(AdminApi, TokenNewLabelsAndForm) {
  struct Case {
    std::string body;
    std::string label;
  };
  // The label falls back to "token" for an empty body, a body that is not JSON, an empty label or
  // a label that is not a string; a single space is kept as given.
  const Case cases[] = {
      {"", "token"}, {R"({"label":""})", "token"}, {R"({"label":5})", "token"},
      {R"({"label":" "})", " "}, {R"({"label":"laptop \u00e9"})", "laptop \u00e9"}, {"garbage", "token"},
  };
  std::vector<ApiToken> expected;
  for (const Case& c : cases) {
    Reply r = post(handle_token_new, c.body);
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.body);
    ASSERT_TRUE(j.is_object()) << r.body;
    ASSERT_EQ(j.size(), 2u);
    // ordered_json keeps the order the reply was written in, so token comes before label.
    EXPECT_EQ(j.begin().key(), "token");
    EXPECT_EQ(j["label"], c.label);
    std::string token = j["token"];
    // A token is 40 characters: vrl_ followed by 36 lowercase hex digits.
    ASSERT_EQ(token.size(), 40u);
    EXPECT_EQ(token.substr(0, 4), "vrl_");
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 4), std::string::npos) << token;
    expected.push_back({token, c.label});
  }
  // Each call appends to the published list in call order, and the file is rewritten to match
  // after the last.
  EXPECT_EQ(cfg().api_tokens, expected);
  for (std::size_t i = 1; i < expected.size(); ++i) EXPECT_NE(expected[i].token, expected[0].token);
  EXPECT_EQ(file(), config_to_toml(cfg()));

  nlohmann::ordered_json list = nlohmann::ordered_json::parse(get(handle_admin_tokens).body);
  ASSERT_EQ(list.size(), expected.size());
  EXPECT_EQ(list[0].begin().key(), "token");
  EXPECT_EQ(list[0]["token"], expected[0].token);
}

TEST_F(AdminApi, TokensListEmpty) { EXPECT_EQ(get(handle_admin_tokens).body, "[]"); }

TEST_F(AdminApi, RevokeMatchesExactlyAndAlwaysRewrites) {
  Config c;
  // The list holds a duplicate token and an empty token to show how revocation treats both.
  c.api_tokens = {{"vrl_aa", "a"}, {"vrl_bb", "b"}, {"vrl_aa", "dup"}, {"", "empty"}};
  publish_config(c);
  struct Case {
    std::string body;
    std::vector<ApiToken> left;
  };
  // Cases run in sequence on the same configuration: an unknown token or one that differs only in
  // case removes nothing, vrl_aa removes both entries that match, and an empty body revokes the
  // empty token.
  const Case cases[] = {
      {R"({"token":"vrl_zz"})", {{"vrl_aa", "a"}, {"vrl_bb", "b"}, {"vrl_aa", "dup"}, {"", "empty"}}},
      {R"({"token":"VRL_AA"})", {{"vrl_aa", "a"}, {"vrl_bb", "b"}, {"vrl_aa", "dup"}, {"", "empty"}}},
      {R"({"token":"vrl_aa"})", {{"vrl_bb", "b"}, {"", "empty"}}},
      {"", {{"vrl_bb", "b"}}},  // no body: the empty token
  };
  for (const Case& k : cases) {
    // Deleting the file first means finding it afterwards proves that every revoke rewrites it,
    // even when nothing matched.
    std::filesystem::remove(dir.file("config.toml"));
    EXPECT_EQ(post(handle_token_revoke, k.body).body, R"({"ok":true})");
    EXPECT_EQ(cfg().api_tokens, k.left) << k.body;
    EXPECT_EQ(file(), config_to_toml(cfg())) << k.body;
  }
}

TEST(MakeToken, FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    // make_token returns an optional, so generation can fail; 100 calls must all succeed and give
    // 100 distinct 40-character tokens.
    std::optional<std::string> t = make_token();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 40u);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vt::server
