/*
 * Tests the admin and API access gates and the per-client rate limiter by building requests with
 * make_request and checking each reply against a case table. auth_ok looks for a secret in an
 * Authorization Bearer header or in the query of the URL. admin_gate adds rules for loopback
 * peers, the Host header, the admin key and cross-site requests, and its result is reduced to
 * admit, login page or refusal by run_admin_gate. token_gate guards API paths with the configured
 * tokens. rate_check counts requests per client key in a RateTable over fixed 60 s windows. Every
 * case builds a fresh Config, so no case inherits settings from another.
 */
#include <gtest/gtest.h>

#include "server/admin/access.hpp"
#include "server/chat/rate_limit.hpp"
#include "server/http/pages.hpp"
#include "test_util.hpp"

namespace vt::server {
namespace {

using test::make_request;
using std::chrono::seconds;

// The header name may be in any case, but the "Bearer " prefix must match exactly with one space,
// and any one of several Authorization headers may match. The URL form matches "key=" plus the
// secret anywhere in the URL: "monkey=s3cret" contains "key=s3cret" and passes, and
// "key=s3cretXYZ" passes because only the start is compared. A percent-encoded form of plain
// letters does not pass.
TEST(AuthOk, HeaderAndUrlForms) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"bearer header", {{"Authorization", "Bearer s3cret"}}, "/admin/config", true},
      {"header name in any case", {{"aUTHORIZATION", "Bearer s3cret"}}, "/x", true},
      {"lower-case bearer", {{"Authorization", "bearer s3cret"}}, "/x", false},
      {"two spaces", {{"Authorization", "Bearer  s3cret"}}, "/x", false},
      {"other header", {{"X-Authorization", "Bearer s3cret"}}, "/x", false},
      {"second header matches", {{"Authorization", "Bearer no"}, {"authorization", "Bearer s3cret"}}, "/x", true},
      {"key in url", {}, "/admin/config?key=s3cret", true},
      {"key inside a longer parameter", {}, "/admin?monkey=s3cret", true},
      {"key with more after it", {}, "/admin?key=s3cretXYZ", true},
      {"percent-encoded key", {}, "/admin?key=s3cr%65t", false},
      {"nothing", {}, "/admin", false},
  };
  for (const Case& c : cases) {
    Request req = make_request("GET", c.url, c.headers);
    EXPECT_EQ(auth_ok(req, "s3cret"), c.ok) << c.name;
  }
  // An empty secret admits any request, even one with no credentials at all.
  EXPECT_TRUE(auth_ok(make_request("GET", "/x"), ""));
}

// A key that needs percent-encoding reaches the gate the way the pages and
// the browser write it; no other encoding of it opens the gate.
TEST(AuthOk, EncodedKeyInTheUrl) {
  // The secret mixes characters that encodeURIComponent escapes (space, @, #, &, +, /, :, ;, =, ?,
  // %, é) with characters it leaves as they are (' ! ~ * ( ) - _ .).
  const std::string secret = "a b@#&+/:;=?%\u00e9'!~*()-_.";
  struct Case {
    const char* name;
    std::string url;
    bool ok;
  };
  // Three forms pass: the raw bytes, the exact upper-case-hex encodeURIComponent form, and that
  // form with only the apostrophe also escaped as %27. Lower-case hex, "+" for a space, escaping
  // further characters, or stopping early all fail, so the comparison is on exact text.
  const Case cases[] = {
      {"as encodeURIComponent writes it", "/admin?key=a%20b%40%23%26%2B%2F%3A%3B%3D%3F%25%C3%A9'!~*()-_.", true},
      {"apostrophe escaped by the browser", "/admin?key=a%20b%40%23%26%2B%2F%3A%3B%3D%3F%25%C3%A9%27!~*()-_.", true},
      {"inside a longer parameter", "/settings?x=1&monkey=a%20b%40%23%26%2B%2F%3A%3B%3D%3F%25%C3%A9'!~*()-_.&y", true},
      {"raw bytes", "/admin?key=" + secret, true},
      {"lower-case hex digits", "/admin?key=a%20b%40%23%26%2b%2f%3a%3b%3d%3f%25%c3%a9'!~*()-_.", false},
      {"space as plus", "/admin?key=a+b%40%23%26%2B%2F%3A%3B%3D%3F%25%C3%A9'!~*()-_.", false},
      {"other characters escaped too", "/admin?key=a%20b%40%23%26%2B%2F%3A%3B%3D%3F%25%C3%A9%27%21~*()-_.", false},
      {"cut short", "/admin?key=a%20b%40%23%26%2B%2F%3A%3B%3D%3F%25%C3%A9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auth_ok(make_request("GET", c.url), secret), c.ok) << c.name;
  }
  // encodeURIComponent leaves a key whose only character to escape is the
  // apostrophe as it is; the browser still escapes that.
  const Case apostrophe_only[] = {
      {"as typed", "/admin?key=it's", true},
      {"apostrophe escaped by the browser", "/admin?key=it%27s", true},
      {"inside a longer parameter", "/admin?x=1&monkey=it%27s&y", true},
      {"another escape of the apostrophe", "/admin?key=it%2527s", false},
      {"cut short", "/admin?key=it%27", false},
  };
  for (const Case& c : apostrophe_only) {
    EXPECT_EQ(auth_ok(make_request("GET", c.url), "it's"), c.ok) << c.name;
  }
  // Each UTF-8 byte becomes its own upper-case %XX, a space becomes %20 and a literal % becomes
  // %25.
  EXPECT_EQ(uri_component("\u043a\u043b\u044e\u0447 100%"), "%D0%BA%D0%BB%D1%8E%D1%87%20100%25");

  // The token gate takes API tokens the same way.
  Config config;
  config.api_tokens = {{"t k", "x"}};
  EXPECT_FALSE(token_gate(make_request("GET", "/v1/models?key=t%20k"), config));
  EXPECT_TRUE(token_gate(make_request("GET", "/v1/models?key=t+k"), config));
}

// Collapses the three outcomes of admin_gate so the case tables can state them briefly.
enum class Gate { admit, login, refused };

// A missing reply means admit. A 401 must carry the exact JSON error. Any other reply must be a
// 200 login page served as HTML, but Gate::login is returned even when those expectations fail.
Gate run_admin_gate(const Request& req, const Config& config) {
  std::optional<Reply> r = admin_gate(req, config);
  if (!r) return Gate::admit;
  if (r->status == 401) {
    EXPECT_EQ(r->body, "{\"error\":\"admin only \u2014 provide the admin key\"}");
    return Gate::refused;
  }
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, login_page());
  EXPECT_EQ(test::header_of(*r, "Content-Type"), "text/html; charset=utf-8");
  return Gate::login;
}

// An empty admin_key means no key is configured. peer is the remote address text that make_request
// attaches.
struct GateCase {
  const char* name;
  std::string admin_key;
  std::string method;
  std::string url;
  std::string peer;
  std::vector<Header> headers;
  Gate expected;
};

TEST(AdminGate, LoopbackRuleWithoutAKey) {
  const std::vector<Header> local_host = {{"Host", "127.0.0.1:8088"}};
  const GateCase cases[] = {
      {"127.0.0.1", "", "GET", "/admin/config", "127.0.0.1", local_host, Gate::admit},
      {"any 127/8", "", "GET", "/admin/config", "127.45.6.7", local_host, Gate::admit},
      {"::1", "", "GET", "/admin/config", "::1", {{"Host", "[::1]:8088"}}, Gate::admit},
      {"::1 without a port", "", "GET", "/admin/config", "::1", {{"Host", "[::1]"}}, Gate::admit},
      {"bracketed host with an empty port", "", "GET", "/admin/config", "::1", {{"Host", "[::1]:"}}, Gate::refused},
      {"localhost host", "", "POST", "/install", "127.0.0.1", {{"Host", "LocalHost"}}, Gate::admit},
      {"wildcard address as shown", "", "GET", "/admin/config", "127.0.0.1", {{"Host", "0.0.0.0:8088"}}, Gate::admit},
      {"IPv6 wildcard", "", "GET", "/admin/config", "::1", {{"Host", "[::]:8088"}}, Gate::admit},
      {"mapped 127.0.0.1 is not loopback", "", "GET", "/admin/config", "::ffff:127.0.0.1", local_host, Gate::refused},
      {"remote address", "", "GET", "/admin/config", "192.168.1.9", local_host, Gate::refused},
      {"remote gets the login page", "", "GET", "/admin", "10.0.0.1", local_host, Gate::login},
      {"a typed key does not help", "", "GET", "/admin?key=x", "10.0.0.1", local_host, Gate::login},
      {"no peer address", "", "GET", "/admin/config", "", local_host, Gate::refused},
      // A loopback peer must also name a loopback host (a rebinding page
      // names its own).
      {"foreign host name", "", "GET", "/admin/config", "127.0.0.1", {{"Host", "evil.example:8088"}}, Gate::refused},
      {"no host header", "", "GET", "/admin/config", "127.0.0.1", {}, Gate::refused},
      {"host lookalike", "", "GET", "/admin/config", "127.0.0.1", {{"Host", "localhost.evil.example"}}, Gate::refused},
      {"host with bad port", "", "GET", "/admin/config", "127.0.0.1", {{"Host", "localhost:80x"}}, Gate::refused},
      {"foreign host GET of the page", "", "GET", "/settings", "127.0.0.1", {{"Host", "evil.example"}}, Gate::login},
  };
  for (const GateCase& c : cases) {
    Config config;
    config.admin_key = c.admin_key;
    EXPECT_EQ(run_admin_gate(make_request(c.method, c.url, c.headers, c.peer), config), c.expected) << c.name;
  }
}

// With a key set, a loopback peer alone is refused, and a bearer or URL key admits even a remote
// peer. Without the key, only a GET of exactly /admin or /settings, with or without a query, gets
// the login page. Other gated paths such as /admin/, /settingsX, /catalog, /search and /install
// get 401. /help, /v1/models and absolute-form targets are outside the gate and pass.
TEST(AdminGate, KeyAndLoginPageRules) {
  const std::vector<Header> bearer = {{"Host", "127.0.0.1"}, {"Authorization", "Bearer k3y"}};
  const std::vector<Header> local = {{"Host", "127.0.0.1"}};
  const GateCase cases[] = {
      {"local without key refused", "k3y", "GET", "/admin/config", "127.0.0.1", local, Gate::refused},
      {"bearer admits", "k3y", "GET", "/admin/config", "10.0.0.1", bearer, Gate::admit},
      {"url key admits", "k3y", "GET", "/admin/config?key=k3y", "10.0.0.1", {}, Gate::admit},
      {"settings page query", "k3y", "GET", "/settings?x=1", "127.0.0.1", local, Gate::login},
      {"admin page", "k3y", "GET", "/admin", "127.0.0.1", local, Gate::login},
      {"admin page query", "k3y", "GET", "/admin?x", "127.0.0.1", local, Gate::login},
      {"settingsX", "k3y", "GET", "/settingsX", "127.0.0.1", local, Gate::refused},
      {"admin slash", "k3y", "GET", "/admin/", "127.0.0.1", local, Gate::refused},
      {"dashboard", "k3y", "GET", "/admin/dashboard", "127.0.0.1", local, Gate::refused},
      {"POST to /admin", "k3y", "POST", "/admin", "127.0.0.1", local, Gate::refused},
      {"catalog", "k3y", "GET", "/catalog", "127.0.0.1", local, Gate::refused},
      {"search", "k3y", "GET", "/search?q=x", "127.0.0.1", local, Gate::refused},
      {"install", "k3y", "DELETE", "/install/status", "127.0.0.1", local, Gate::refused},
      {"not an admin url", "k3y", "GET", "/help", "10.0.0.1", {}, Gate::admit},
      {"v1 is not admin", "k3y", "GET", "/v1/models", "10.0.0.1", {}, Gate::admit},
      {"absolute form passes", "k3y", "GET", "http://h/admin/config", "10.0.0.1", {}, Gate::admit},
  };
  for (const GateCase& c : cases) {
    Config config;
    config.admin_key = c.admin_key;
    EXPECT_EQ(run_admin_gate(make_request(c.method, c.url, c.headers, c.peer), config), c.expected) << c.name;
  }
}

// A page of another site can make the visitor's browser send requests here
// (an image, a form, a fetch); the browser names that site in Sec-Fetch-Site
// or Origin. Only a GET that opens a whole page passes, so a link or a
// bookmark to the settings still works.
TEST(AdminGate, RequestsFromOtherSitesAreRefused) {
  struct Case {
    const char* name;
    std::string key;
    std::string method;
    std::string url;
    std::vector<Header> headers;
    Gate expected;
  };
  // Every case runs with a loopback peer, so the loopback rule is met and only the browser headers
  // decide the outcome.
  const Header host = {"Host", "127.0.0.1:8088"};
  const Header bearer = {"Authorization", "Bearer k"};
  const Header cross = {"Sec-Fetch-Site", "cross-site"};
  const Header navigate = {"Sec-Fetch-Mode", "navigate"};
  const Header document = {"Sec-Fetch-Dest", "document"};
  // An Origin must name the same host and port as Host, where port 80 equals no port and the host
  // is compared without case. "null" is refused, and a request with no Origin passes. A
  // Sec-Fetch-Site of same-site or cross-site is refused unless the mode is navigate and the
  // destination is document or absent. A valid key never excuses a cross-site request.
  const Case cases[] = {
      // Origin, from browsers with or without Sec-Fetch-*.
      {"same origin", "", "POST", "/admin/save", {host, {"Origin", "http://127.0.0.1:8088"}}, Gate::admit},
      {"same origin default port", "", "POST", "/admin/save", {{"Host", "localhost"}, {"Origin", "http://localhost"}},
       Gate::admit},
      {"same origin explicit 80", "", "POST", "/admin/save",
       {{"Host", "localhost:80"}, {"Origin", "http://LOCALHOST"}}, Gate::admit},
      {"IPv6 loopback without a port", "", "POST", "/admin/save", {{"Host", "[::1]"}, {"Origin", "http://[::1]"}},
       Gate::admit},
      {"no origin", "", "POST", "/admin/save", {host}, Gate::admit},
      {"other site", "", "POST", "/admin/save", {host, {"Origin", "https://evil.example"}}, Gate::refused},
      {"other port", "", "POST", "/admin/save", {host, {"Origin", "http://127.0.0.1:9999"}}, Gate::refused},
      {"null origin", "", "POST", "/admin/save", {host, {"Origin", "null"}}, Gate::refused},
      {"key does not excuse it", "k", "POST", "/admin/save", {host, {"Origin", "https://evil.example"}, bearer},
       Gate::refused},
      {"GET with another origin", "", "GET", "/search?q=x", {host, {"Origin", "https://evil.example"}},
       Gate::refused},
      // Sec-Fetch-Site.
      {"image from another site", "", "GET", "/search?q=x",
       {host, cross, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, Gate::refused},
      {"another port of this host", "", "GET", "/catalog", {host, {"Sec-Fetch-Site", "same-site"}}, Gate::refused},
      {"key in the address does not excuse it", "k", "GET", "/search?key=k", {host, cross}, Gate::refused},
      {"this server's own pages", "", "GET", "/search?q=x", {host, {"Sec-Fetch-Site", "same-origin"}}, Gate::admit},
      {"typed or bookmarked", "", "GET", "/admin/config", {host, {"Sec-Fetch-Site", "none"}}, Gate::admit},
      {"link to the settings", "", "GET", "/admin", {host, cross, navigate, document}, Gate::admit},
      {"link with the key", "k", "GET", "/settings?key=k", {host, cross, navigate, document}, Gate::admit},
      {"link, refused as before without the key", "k", "GET", "/admin", {host, cross, navigate, document},
       Gate::login},
      {"navigation without a destination", "", "GET", "/admin", {host, cross, navigate}, Gate::admit},
      {"page in a frame", "", "GET", "/search?q=x", {host, cross, navigate, {"Sec-Fetch-Dest", "iframe"}},
       Gate::refused},
      {"form posted by another site", "", "POST", "/install", {host, cross, navigate, document}, Gate::refused},
      {"a refused GET of the page gets the login page", "", "GET", "/admin", {host, cross}, Gate::login},
  };
  for (const Case& c : cases) {
    Config config;
    config.admin_key = c.key;
    EXPECT_EQ(run_admin_gate(make_request(c.method, c.url, c.headers, "127.0.0.1"), config), c.expected)
        << c.name;
  }
}

// Only paths under "/v1/" are gated, and only when at least one token is configured. An empty
// token string never matches, and the admin key is not accepted as a token.
TEST(TokenGate, Table) {
  struct Case {
    const char* name;
    std::vector<ApiToken> tokens;
    std::string admin_key;
    std::string url;
    std::vector<Header> headers;
    bool admitted;
  };
  const Case cases[] = {
      {"no tokens: open", {}, "", "/v1/chat/completions", {}, true},
      {"token needed", {{"tok1", "a"}}, "", "/v1/models", {}, false},
      {"bearer token", {{"tok1", "a"}, {"tok2", "b"}}, "", "/v1/models", {{"authorization", "Bearer tok2"}}, true},
      {"url token", {{"tok1", "a"}}, "", "/v1/models?key=tok1", {}, true},
      {"admin key does not open it", {{"tok1", "a"}}, "adm", "/v1/models", {{"Authorization", "Bearer adm"}}, false},
      {"empty token matches nothing", {{"", "a"}}, "", "/v1/models", {}, false},
      {"empty token beside a real one", {{"", "a"}, {"tok1", "b"}}, "", "/v1/models?key=tok1", {}, true},
      {"/v1 without slash is not gated", {{"tok1", "a"}}, "", "/v1", {}, true},
      {"other urls pass", {{"tok1", "a"}}, "", "/help", {}, true},
  };
  for (const Case& c : cases) {
    Config config;
    config.api_tokens = c.tokens;
    config.admin_key = c.admin_key;
    std::optional<Reply> r = token_gate(make_request("POST", c.url, c.headers, "10.1.1.1"), config);
    // An empty reply means the request was admitted, so the expectation compares admission
    // directly with the absence of a reply.
    EXPECT_EQ(!r.has_value(), c.admitted) << c.name;
    if (r) {
      EXPECT_EQ(r->status, 401u) << c.name;
      EXPECT_EQ(r->body,
                "{\"error\":\"unauthorized: provide a valid API token (Authorization: Bearer <token>)\"}");
      EXPECT_EQ(test::header_of(*r, "Content-Type"), "application/json");
    }
  }
}

// The IPv6 zone suffix from '%' onward is removed, so one host reached through different
// interfaces shares one key. An empty peer gives an empty key.
TEST(ClientKey, PeerAddressWithoutZone) {
  EXPECT_EQ(client_key(make_request("GET", "/", {}, "10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(client_key(make_request("GET", "/", {}, "fe80::1%eth0")), "fe80::1");
  EXPECT_EQ(client_key(make_request("GET", "/", {}, "")), "");
}

// With a limit of 2: "a" passes at 0 s and 1 s and is refused at 2 s. At 59 s it is still refused,
// and that refusal is counted. At 60 s, 60 s after the window opened, a new window starts. There
// the requests at 60 s and 61 s pass and the one at 62 s is refused, which leaves a count of 3.
// "b" keeps its own window, which opened at 3 s.
TEST(RateCheck, FixedWindowCountsRefusals) {
  RateTable table;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Step {
    seconds at;
    std::string key;
    bool allowed;
  };
  const Step steps[] = {
      {seconds(0), "a", true},     {seconds(1), "a", true},   {seconds(2), "a", false},
      {seconds(3), "b", true},     // its own count
      {seconds(59), "a", false},   // refused requests count too
      {seconds(60), "a", true},    // 60 s after the first: a new window
      {seconds(61), "a", true},    {seconds(62), "a", false},
      {seconds(62), "b", true},    {seconds(63), "b", true},  // b's window began at 3
  };
  for (const Step& s : steps) {
    EXPECT_EQ(rate_check(table, s.key, 2, t0 + s.at), s.allowed) << s.key << " at " << s.at.count();
  }
  EXPECT_EQ(table.entries.at("a").count, 3u);
}

// A time earlier than the window start counts as no time passed, so the window stays open and the
// second request is over the limit of 1.
TEST(RateCheck, ClockGoingBackCountsAsNoTime) {
  RateTable table;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(rate_check(table, "", 1, t0));
  EXPECT_FALSE(rate_check(table, "", 1, t0 - seconds(30)));
}

// Builds distinct client keys such as "c0" and "c1".
std::string numbered(std::string prefix, int i) {
  prefix += std::to_string(i);
  return prefix;
}

// The 5000 "c" windows opened at t0 and have ended by t0 + 120 s. Adding 4000 new keys then drops
// every "c" entry, which leaves exactly the 4000 "d" entries.
TEST(RateCheck, EndedWindowsAreDroppedAsTheTableGrows) {
  RateTable table;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 5000; ++i) rate_check(table, numbered("c", i), 5, t0);
  EXPECT_EQ(table.entries.size(), 5000u);  // all still inside their window
  for (int i = 0; i < 4000; ++i) rate_check(table, numbered("d", i), 5, t0 + seconds(120));
  EXPECT_EQ(table.entries.size(), 4000u);
  EXPECT_EQ(table.entries.count("c0"), 0u);
  // A client kept across the sweep keeps counting.
  RateTable small;
  // "x" uses 3 requests at 0 to 2 s, the third of them refused. After 2000 other clients arrive at
  // 10 s, x's window, still open at 20 s, keeps its count, so x is refused.
  for (int i = 0; i < 3; ++i) rate_check(small, "x", 2, t0 + seconds(i));
  for (int i = 0; i < 2000; ++i) rate_check(small, numbered("y", i), 2, t0 + seconds(10));
  EXPECT_FALSE(rate_check(small, "x", 2, t0 + seconds(20)));
}

}  // namespace
}  // namespace vt::server
