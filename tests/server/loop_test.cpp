/*
 * Exercises the server's request loop. find_route maps a method and raw URL to a named route, and
 * handle_request runs a Request against a ServerCtx and the process-wide config set by
 * publish_config. The Loop fixture points the context at a fresh temporary directory and publishes
 * a default Config before and after each test, because the published config is shared state that
 * later tests would otherwise inherit. The tests cover OPTIONS handling, which replies carry CORS
 * headers, the plain 404, the built help page and API description, per-request config reads, a
 * failed body read that stops the handler, and the ready line format.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/core/config.hpp"
#include "server/http/pages.hpp"
#include "server/http/reply.hpp"
#include "server/loop.hpp"
#include "test_util.hpp"

namespace vt::server {
namespace {

using test::make_request;

// Matching uses the raw request target, is case-sensitive in the method and never percent-decodes.
// Some routes need the exact path, with a query allowed, so "//" and "/admin/" fail. Others accept
// any target that starts with their path, so "/admin/configuration", "/openapi.jsonx" and
// "/v1/modelsX" still match. The method picks which paths apply: POST "/install/status" falls to
// "install", while GET "/install" on its own has no route.
TEST(RouteTable, MethodAndRawPrefix) {
  struct Case {
    std::string method;
    std::string url;
    std::optional<std::string> route;
  };
  const Case cases[] = {
      {"GET", "/", "chat_page"},
      {"GET", "/?lang=x", "chat_page"},
      {"GET", "/index.html", std::nullopt},
      {"GET", "//", std::nullopt},
      {"HEAD", "/", std::nullopt},
      {"GET", "/admin", "settings_page"},
      {"GET", "/admin?key=k", "settings_page"},
      {"GET", "/admin/", std::nullopt},
      {"GET", "/adminx", std::nullopt},
      {"GET", "/admin/config", "admin_config"},
      {"GET", "/admin/configuration", "admin_config"},
      {"GET", "/admin/tokens", "admin_tokens"},
      {"GET", "/admin/usage?x", "admin_usage"},
      {"GET", "/admin/dashboard", "usage_page"},
      {"GET", "/openapi.json", "openapi"},
      {"GET", "/openapi.jsonx", "openapi"},
      {"GET", "/docs", "api_page"},
      {"GET", "/help", "help_page"},
      {"GET", "/helpme", "help_page"},
      {"GET", "/settings", "models_page"},
      {"GET", "/settingsX", "models_page"},
      {"GET", "/catalog", "catalog"},
      {"GET", "/search?q=llama", "search"},
      {"GET", "/install", std::nullopt},
      {"GET", "/install/status", "install_status"},
      {"POST", "/install/status", "install"},
      {"POST", "/install", "install"},
      {"GET", "/v1/models", "models"},
      {"GET", "/v1/modelsX", "models"},
      {"GET", "/v1", std::nullopt},
      {"POST", "/v1/chat/completions", "chat"},
      {"GET", "/v1/chat/completions", std::nullopt},
      {"POST", "/admin/save", "admin_save"},
      {"POST", "/admin/token-new", "token_new"},
      {"POST", "/admin/token-revoke?x", "token_revoke"},
      {"POST", "/admin/config", std::nullopt},
      {"PUT", "/admin/save", std::nullopt},
      {"DELETE", "/install", std::nullopt},
      {"get", "/help", std::nullopt},
      {"GET", "http://host/help", std::nullopt},
      {"GET", "/%68elp", std::nullopt},
  };
  for (const Case& c : cases) {
    const Route* r = find_route(c.method, c.url);
    // A null Route pointer means no route. It becomes nullopt so that both outcomes compare in one
    // EXPECT_EQ.
    std::optional<std::string> got = r ? std::optional<std::string>(std::string(r->name)) : std::nullopt;
    EXPECT_EQ(got, c.route) << c.method << " " << c.url;
  }
}

struct Loop : ::testing::Test {
  test::TempDir dir;
  ServerCtx ctx;
  void SetUp() override {
    ctx.models_root = dir.str();
    ctx.listen_bind = "0.0.0.0";
    ctx.listen_port = 8088;
    // A new install status holder in each SetUp keeps install state from carrying over between
    // tests.
    ctx.install = std::make_shared<Locked<InstallStatus>>();
    // The default Config is published here and again in TearDown, so a Config set by one test
    // never reaches the next one through the shared published config.
    publish_config(Config{});
  }
  void TearDown() override { publish_config(Config{}); }

  // handle_request returns an optional. Every request in these tests should get a reply, so an
  // empty result fails the test, and a default Reply is returned so the caller's checks still run.
  Reply run(Request req) {
    std::optional<Reply> r = handle_request(req, ctx);
    EXPECT_TRUE(r);
    return r ? *r : Reply{};
  }
};

// An admin key and API tokens are set and the peer is not local, yet OPTIONS to any target still
// gets 200 with an empty JSON object. That holds for "*" and for paths with no route. The
// read_body hook shows the body is never read.
TEST_F(Loop, OptionsIsAnsweredBeforeEitherGate) {
  Config c;
  c.admin_key = "k";
  c.api_tokens = {{"t", "l"}};
  publish_config(c);
  for (const char* url : {"/v1/chat/completions", "/nothing", "*", "/admin/config", "/install"}) {
    bool read = false;
    Request req = make_request("OPTIONS", url, {}, "203.0.113.9");
    req.read_body = [&] {
      read = true;
      return std::string();
    };
    Reply r = run(std::move(req));
    EXPECT_EQ(r.status, 200u) << url;
    EXPECT_EQ(r.body, "{}") << url;
    EXPECT_EQ(test::header_of(r, "Content-Type"), "application/json") << url;
    EXPECT_FALSE(read) << url;
  }
}

// Pages of other sites must not read admin replies: no CORS headers there,
// whatever the reply; every other JSON reply keeps them.
TEST_F(Loop, CorsHeadersOnlyOutsideTheAdminArea) {
  Config c;
  c.cors_origins = "https://app.example";
  c.api_tokens = {{"t", "l"}};
  publish_config(c);
  const std::vector<Header> local = {{"Host", "127.0.0.1"}};
  struct Case {
    std::string method;
    std::string url;
    std::string peer;
    unsigned status;
    bool cors;
  };
  // The admin area and the HTML pages get no CORS headers, even on OPTIONS and on success. API
  // routes keep them even on errors: GET /v1/models without a token gets 401 while tokens are
  // configured, and still carries them. A local peer passes the admin gate because no admin key is
  // set; a remote peer gets 401.
  const Case cases[] = {
      {"OPTIONS", "/admin/config", "127.0.0.1", 200, false},
      {"OPTIONS", "/settings", "127.0.0.1", 200, false},
      {"OPTIONS", "/v1/models", "127.0.0.1", 200, true},
      {"GET", "/admin/config", "127.0.0.1", 200, false},
      {"GET", "/admin/config", "203.0.113.9", 401, false},
      {"POST", "/admin/token-revoke", "127.0.0.1", 200, false},
      {"GET", "/v1/models", "127.0.0.1", 401, true},
      {"GET", "/openapi.json", "203.0.113.9", 200, true},
  };
  for (const Case& k : cases) {
    Reply r = run(make_request(k.method, k.url, local, k.peer));
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.url;
    EXPECT_EQ(test::header_of(r, "Access-Control-Allow-Origin").has_value(), k.cors) << k.method << " " << k.url;
    EXPECT_EQ(test::header_of(r, "Access-Control-Allow-Headers").has_value(), k.cors) << k.method << " " << k.url;
    if (k.cors) {
      // The configured origin is sent as stored, not as "*".
      EXPECT_EQ(test::header_of(r, "Access-Control-Allow-Origin"), "https://app.example");
    }
  }
}

// Each request here lacks a route for its method or its path and falls to not_found, which sends a
// plain-text body without CORS headers.
TEST_F(Loop, UnmatchedRequestsGetPlainNotFound) {
  const std::vector<Header> local = {{"Host", "127.0.0.1"}};
  for (auto [method, url] : std::vector<std::pair<std::string, std::string>>{
           {"HEAD", "/"}, {"GET", "/index.html"}, {"GET", "/admin/"}, {"GET", "/install"},
           {"PUT", "/help"}, {"GET", "/v1"}, {"BREW", "/"}}) {
    Reply r = run(make_request(method, url, local, "127.0.0.1"));
    EXPECT_EQ(r.status, 404u) << method << " " << url;
    EXPECT_EQ(r.body, "not found");
    EXPECT_EQ(test::header_of(r, "Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_FALSE(test::header_of(r, "Access-Control-Allow-Origin"));
  }
}

// The API description rebuilt from its field list; the JSON writer sorts
// every object's keys and writes compactly.
std::string expected_api_description() {
  using nlohmann::json;
  const json text = {{"type", "string"}};
  json doc = {
      {"openapi", "3.0.3"},
      {"info",
       {{"title", "Vantorel API"},
        {"version", "1.0"},
        {"description",
         "OpenAI-compatible API for the local 4-bit compressed LLM server (kelvandris). Authenticate with an "
         "API token created in the admin settings."}}},
      {"servers", json::array({{{"url", "/"}}})},
      {"components",
       {{"securitySchemes",
         {{"bearer",
           {{"type", "http"}, {"scheme", "bearer"}, {"description", "API token (Authorization: Bearer vrl_...)"}}}}}}},
      {"security", json::array({{{"bearer", json::array()}}})},
      {"paths",
       {{"/v1/models",
         {{"get", {{"summary", "List available models"}, {"responses", {{"200", {{"description", "Model list"}}}}}}}}},
        {"/v1/chat/completions",
         {{"post",
           {{"summary", "Create a chat completion"},
            {"requestBody",
             {{"required", true},
              {"content",
               {{"application/json",
                 {{"schema",
                   {{"type", "object"},
                    {"required", json::array({"messages"})},
                    {"properties",
                     {{"model", {{"type", "string"}, {"example", "qwen25-7b"}}},
                      {"messages",
                       {{"type", "array"},
                        {"items",
                         {{"type", "object"},
                          {"properties",
                           {{"role", {{"type", "string"}, {"example", "user"}}},
                            {"content", {{"type", "string"}, {"example", "Hello"}}}}}}}}},
                      {"max_tokens", {{"type", "integer"}, {"default", 256}}},
                      {"repetition_penalty", {{"type", "number"}, {"default", 1.3}}}}}}}}}}}}},
            {"responses",
             {{"200", {{"description", "Completion"}}},
              {"401", {{"description", "Invalid or missing API token"}}},
              {"429", {{"description", "Rate limit exceeded"}}}}}}}}}}}};
  return doc.dump();
}

// "/helpme" reaches the help page through its prefix route. Page replies carry no CORS headers.
TEST_F(Loop, PagesAndTheApiDescription) {
  Reply help = run(make_request("GET", "/helpme"));
  EXPECT_EQ(help.status, 200u);
  EXPECT_EQ(help.body, help_page());
  EXPECT_EQ(test::header_of(help, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(test::header_of(help, "Access-Control-Allow-Origin"));
  // The page as built: its own text, the shared look and header filled in,
  // no build marker left.
  for (std::string_view part : {"<!doctype html>", "<title>Vantorel · Help</title>", "<h1>Vantorel · Help</h1>",
                                "<a href=\"/help\" class=\"on\">Help</a>", "--bg:#0d1117", "What this is"})
    EXPECT_NE(help.body.find(part), std::string::npos) << part;
  for (std::string_view marker : {"@include", "<!--@", "@title@", "@tools@"})
    EXPECT_EQ(help.body.find(marker), std::string::npos) << marker;

  Reply api = run(make_request("GET", "/openapi.json"));
  EXPECT_EQ(api.body, openapi_spec());
  EXPECT_EQ(api.body, expected_api_description());
  // The byte length is pinned too, so a change to the description shows up here even if
  // openapi_spec and this rebuild change together.
  EXPECT_EQ(api.body.size(), 1178u);
  EXPECT_EQ(test::header_of(api, "Content-Type"), "application/json");
  // Under the default Config, JSON replies allow any origin.
  EXPECT_EQ(test::header_of(api, "Access-Control-Allow-Origin"), "*");
}

// With no admin key, a local request reaches /admin/tokens. Publishing a key changes the very next
// request's outcome, and the key is then accepted as the "key" query parameter.
TEST_F(Loop, TheConfigurationIsReadAfreshForEachRequest) {
  const std::vector<Header> local = {{"Host", "127.0.0.1"}};
  EXPECT_EQ(run(make_request("GET", "/admin/tokens", local)).status, 200u);
  Config c;
  c.admin_key = "k";
  publish_config(c);
  EXPECT_EQ(run(make_request("GET", "/admin/tokens", local)).status, 401u);
  EXPECT_EQ(run(make_request("GET", "/admin/tokens?key=k", local)).status, 200u);
}

// The layer answers a body it could not read whole with its own error; the
// route must not act on the empty body it would see instead.
TEST_F(Loop, AnUnreadableBodyReachesNoHandler) {
  const std::vector<Header> local = {{"Host", "127.0.0.1"}};
  struct Case {
    std::string url;
    std::string body;
  };
  const Case cases[] = {
      {"/admin/save", R"({"admin_key":"x"})"},
      {"/admin/token-new", R"({"label":"l"})"},
      {"/admin/token-revoke", R"({"token":"t"})"},
  };
  Config with_token;
  with_token.api_tokens = {{"t", "l"}};
  // With failed=true, body_failed reports a short read. With failed=false the same requests run as
  // a control, showing that each route would otherwise write config.toml and change the published
  // config.
  for (bool failed : {true, false}) {
    for (const Case& c : cases) {
      // Deleting the file and republishing the token config before each case makes both checks
      // reflect only this one request.
      std::filesystem::remove(dir.file("config.toml"));
      publish_config(with_token);
      Request req = make_request("POST", c.url, local, "127.0.0.1", c.body);
      req.body_failed = [failed] { return failed; };
      run(std::move(req));
      // Every one of these routes rewrites the file when it runs.
      EXPECT_EQ(std::filesystem::exists(dir.file("config.toml")), !failed) << c.url;
      EXPECT_EQ(cfg() == with_token, failed) << c.url;
    }
  }
}

TEST(ReadyLine, QuotedIdsInListOrder) {
  EXPECT_EQ(ready_line("0.0.0.0:8088", {}), "VANTOREL_SERVING http://0.0.0.0:8088  models=[]\n");
  EXPECT_EQ(ready_line("localhost:8088", {{"llama31-8b", "Llama"}, {"qwen25-7b", "Qwen"}}),
            "VANTOREL_SERVING http://localhost:8088  models=[\"llama31-8b\", \"qwen25-7b\"]\n");
  EXPECT_EQ(ready_line("h:1", {{"a\"b\\c\nd\x01", ""}}),
            "VANTOREL_SERVING http://h:1  models=[\"a\\\"b\\\\c\\nd\\u{1}\"]\n");
}

}  // namespace
}  // namespace vt::server
