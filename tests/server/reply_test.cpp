/*
 * Checks the request and reply helpers: URL decoding and the q query value, JSON body reading and
 * parsing under their depth and value-count limits, typed field getters, and the JSON, error,
 * not-found and page replies. read_json_body and parse_json_text share the limits. read_json_body
 * yields an empty object on any failure, while parse_json_text yields a discarded value. json_resp
 * reads the CORS origin from the config published when it is called, so the test that publishes
 * origins restores a default Config afterwards.
 */
#include <gtest/gtest.h>

#include "server/core/config.hpp"
#include "server/http/reply.hpp"
#include "test_util.hpp"

namespace vt::server {
namespace {

struct DecodeCase {
  std::string in;
  std::string out;
};

// '+' becomes a space, and each valid %XX becomes the character with that code, written as UTF-8,
// so codes above 0x7F take two bytes. An invalid or cut-short escape keeps its '%', and scanning
// resumes at the next character, which is why "%%41" yields "%A". "%+A" gives a newline because
// the escape reader accepts a sign before a single hex digit.
TEST(UrlDecode, Table) {
  const DecodeCase cases[] = {
      {"a+b%20c", "a b c"},
      {"%zz1", "%zz1"},
      {"100%", "100%"},
      {"9%4", "9%4"},
      {"%+A", "\n"},
      {"%+g", "% g"},  // the "+" after a bad escape is still a space
      {"%4a%4A", "JJ"},
      {"%00", std::string(1, '\0')},
      // Each escape is one character U+0000..U+00FF, never a decoded UTF-8 sequence.
      {"%E2%82%AC", "\u00E2\u0082\u00AC"},
      {"%C3%A9", "\u00C3\u00A9"},
      // A raw multi-byte character becomes one character per byte.
      {"%1\u00E9", "%1\u00C3\u00A9"},
      {"", ""},
      {"%", "%"},
      {"%%41", "%A"},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(url_decode(c.in), c.out) << "input: " << c.in;
}

// query_q returns the raw, still-encoded value of the first parameter named exactly "q", taking
// everything after its first '='. An empty value gives "", while a missing parameter gives
// nullopt.
TEST(QueryQ, Table) {
  struct Case {
    std::string query;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"a=1&q=llama+3", "llama+3"},
      {"q=", ""},
      {"Q=x", std::nullopt},
      {"xq=1", std::nullopt},
      {"q=first&q=second", "first"},
      {"", std::nullopt},
      {"a=1&&q=x=y", "x=y"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_q(c.query), c.value) << "query: " << c.query;
  // Decoding is a separate step, and it turns the plus that query_q kept into a space.
  EXPECT_EQ(url_decode(*query_q("a=1&q=llama+3")), "llama 3");
}

// Anything other than one JSON object with only white space around it gives an empty object,
// including invalid UTF-8 and trailing text.
TEST(ReadJsonBody, AnythingButAnObjectIsEmpty) {
  struct Case {
    std::string body;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {"", nlohmann::json::object()},
      {"not json", nlohmann::json::object()},
      {"[1,2]", nlohmann::json::object()},
      {"\"text\"", nlohmann::json::object()},
      {"{\"a\":\"\xff\"}", nlohmann::json::object()},   // not UTF-8
      {"{\"a\":1} trailing", nlohmann::json::object()},
      {"{\"a\":1}", nlohmann::json{{"a", 1}}},
      {" {\"label\":\"x\"} ", nlohmann::json{{"label", "x"}}},
  };
  for (const Case& c : cases) {
    Request req = test::make_request("POST", "/x", {}, "127.0.0.1", c.body);
    EXPECT_EQ(read_json_body(req), c.expected) << "body: " << c.body;
  }
}

// Replies of outside services count only as exactly one JSON text.
TEST(ParseJsonText, OneValueWithWhiteSpaceAroundIt) {
  struct Case {
    std::string text;
    bool parses;
  };
  // A byte order mark, a NUL after the value, a second value and an HTML error page all fail.
  const Case cases[] = {
      {"{\"a\":1}", true},
      {" \t\r\n[1,2] \n", true},
      {"7", true},
      {"", false},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{}", false},
      {std::string("{\"a\":1}") + '\0' + "trailing", false},
      {std::string("\0", 1), false},
      {"\xEF\xBB\xBF{\"a\":1}", false},
      {"<html>502</html>", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!parse_json_text(c.text).is_discarded(), c.parses) << "text: " << c.text;
  }
}

// Nesting beyond the limit counts as not JSON, for bodies and for outside
// replies alike; brackets inside strings are text, not nesting.
TEST(JsonDepth, TheLimitAndOnePast) {
  auto nested = [](std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  // The body cases wrap each value in {"a":...}, which adds one level. So nested(limit - 1) is
  // exactly limit deep and kept, while nested(limit) is one past and the member is dropped.
  // parse_json_text has no wrapper, so nested(limit) passes there.
  const std::size_t limit = kMaxJsonDepth;
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "[[]],";
  wide += "[]";
  struct Case {
    const char* name;
    std::string body;  // the object's member "a"
    bool kept;
  };
  // In the last case, "\\" closes at its second quote. The object, the array and limit - 1
  // brackets then reach limit + 1, so the body is refused.
  const Case cases[] = {
      {"at the limit", nested(limit - 1, "1"), true},
      {"one past the limit", nested(limit, "1"), false},
      {"wide, not deep", "[" + wide + "]", true},
      {"brackets in a string", R"(")" + std::string(1000, '[') + R"(")", true},
      {"after an escaped quote", R"("\")" + std::string(1000, '{') + R"(")", true},
      {"an escaped backslash ends the string before it", R"(["\\",)" + nested(limit - 1, "1") + "]", false},
  };
  for (const Case& c : cases) {
    Request req = test::make_request("POST", "/x", {}, "127.0.0.1", "{\"a\":" + c.body + "}");
    EXPECT_EQ(read_json_body(req).contains("a"), c.kept) << c.name;
  }
  EXPECT_FALSE(parse_json_text(nested(limit, "1")).is_discarded());
  EXPECT_TRUE(parse_json_text(nested(limit + 1, "1")).is_discarded());
}

// More values than the limit count as not JSON, for bodies and for outside
// replies alike; the text's own value, each element and each member value
// count once, commas inside strings not at all.
TEST(JsonValues, TheLimitAndOnePast) {
  // An array of `count` copies of `item`.
  auto array = [](std::size_t count, std::string_view item) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      out += item;
    }
    return out + "]";
  };
  const std::size_t limit = kMaxJsonValues;
  struct Case {
    const char* name;
    std::string body;  // the object's member "a"; with the object and the array, two values more
    bool kept;
  };
  // Inside {"a":[...]} the object and the array count once each, so limit - 2 zeros make exactly
  // limit and one more zero is refused. Each {"k":1} counts twice, for itself and its member, for
  // a total of 2 + 2 * ((limit - 2) / 2), which is at most limit.
  const Case cases[] = {
      {"at the limit", array(limit - 2, "0"), true},
      {"one past the limit", array(limit - 1, "0"), false},
      {"empty containers at the limit", array(limit - 2, "{ }"), true},
      {"members at the limit", array((limit - 2) / 2, R"({"k":1})"), true},
      {"commas in a string", R"(")" + std::string(limit, ',') + R"(")", true},
  };
  for (const Case& c : cases) {
    Request req = test::make_request("POST", "/x", {}, "127.0.0.1", "{\"a\":" + c.body + "}");
    EXPECT_EQ(read_json_body(req).contains("a"), c.kept) << c.name;
  }
  // Without the wrapper only the array adds one: limit - 1 elements total limit and pass, while
  // limit elements total limit + 1 and fail.
  EXPECT_FALSE(parse_json_text(array(limit - 1, "0")).is_discarded());
  EXPECT_TRUE(parse_json_text(array(limit, "0")).is_discarded());
}

// Each getter returns a value only for its own JSON type. json_unsigned also enforces its bound,
// so 5 passes with a bound of 10 but not 4. Floats, negatives, -0 and 2^64, which exceeds the
// unsigned 64-bit range, are absent even with the widest bound.
TEST(ReadJsonBody, FieldsOfAnotherTypeAreAbsent) {
  auto body = nlohmann::json::parse(
      R"({"s":"x","n":5,"f":5.0,"neg":-1,"b":true,"big":18446744073709551616,"nz":-0,"e":9e3})");
  EXPECT_EQ(json_string(body, "s"), "x");
  EXPECT_EQ(json_string(body, "n"), std::nullopt);
  EXPECT_EQ(json_bool(body, "b"), true);
  EXPECT_EQ(json_bool(body, "n"), std::nullopt);
  EXPECT_EQ(json_number(body, "f"), 5.0);
  EXPECT_EQ(json_number(body, "s"), std::nullopt);
  EXPECT_EQ(json_unsigned(body, "n", 10), 5u);
  EXPECT_EQ(json_unsigned(body, "n", 4), std::nullopt);
  for (const char* key : {"f", "neg", "big", "nz", "e", "s", "missing"}) {
    EXPECT_EQ(json_unsigned(body, key, UINT64_MAX), std::nullopt) << key;
  }
}

// json_resp sends three headers in this order. An empty origin, or one with CR/LF or non-ASCII
// characters, falls back to "*", while a plain comma list is sent as stored.
TEST(JsonResp, HeadersInOrderWithTheLiveOrigin) {
  struct Case {
    std::string stored;
    std::string sent;
  };
  const Case cases[] = {
      {"*", "*"},
      {"", "*"},
      {"https://a.example, https://b.example", "https://a.example, https://b.example"},
      {"https://a.example\r\nX-Evil: 1", "*"},
      {"https://caf\u00e9.example", "*"},
  };
  for (const Case& c : cases) {
    Config config;
    config.cors_origins = c.stored;
    publish_config(config);
    Reply r = json_resp("{\"a\":1}");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "{\"a\":1}");
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0].name, "Content-Type");
    EXPECT_EQ(r.headers[0].value, "application/json");
    EXPECT_EQ(r.headers[1].name, "Access-Control-Allow-Origin");
    EXPECT_EQ(r.headers[1].value, c.sent);
    EXPECT_EQ(r.headers[2].name, "Access-Control-Allow-Headers");
    EXPECT_EQ(r.headers[2].value, "*");
  }
  // Restores the default so the origin set here does not reach later tests.
  publish_config(Config{});
}

// error_resp keeps status 200 and sends the message as a JSON string, escaping quotes but leaving
// non-ASCII as raw UTF-8. not_found and page_resp add no CORS headers, and the page also forbids
// framing and referrers.
TEST(Replies, ErrorNotFoundAndPage) {
  publish_config(Config{});
  Reply e = error_resp("boom \"quoted\" \u00e9");
  EXPECT_EQ(e.status, 200u);
  EXPECT_EQ(e.body, "{\"error\":\"boom \\\"quoted\\\" \u00e9\"}");

  Reply nf = not_found();
  EXPECT_EQ(nf.status, 404u);
  EXPECT_EQ(nf.body, "not found");
  EXPECT_EQ(test::header_of(nf, "Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(test::header_of(nf, "Access-Control-Allow-Origin"), std::nullopt);

  Reply page = page_resp("<p>x</p>");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(test::header_of(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(test::header_of(page, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(test::header_of(page, "X-Frame-Options"), "DENY");
  EXPECT_EQ(test::header_of(page, "Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(test::header_of(page, "Access-Control-Allow-Origin"), std::nullopt);
}

// Keys sort by byte value, so "B" precedes "a". 73.0 keeps its decimal point, and NaN, which JSON
// cannot express, becomes null.
TEST(DumpJson, CompactSortedAndFloatsKeepTheirPoint) {
  nlohmann::json obj = {{"b", 73.0}, {"a", "\u00e9"}, {"c", std::nan("")}, {"B", 1}};
  EXPECT_EQ(dump_json(obj), "{\"B\":1,\"a\":\"\u00e9\",\"b\":73.0,\"c\":null}");
  // Invalid UTF-8 in a value is replaced rather than failing the reply.
  EXPECT_EQ(dump_json(nlohmann::json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace vt::server
