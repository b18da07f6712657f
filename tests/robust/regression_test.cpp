// Faults the fuzz targets found, kept as unit cases (each input is also in
// the target's seed corpus under fuzz/corpus).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "server/core/usage.hpp"
#include "server/http/http.hpp"
#include "server/http/reply.hpp"

namespace vt::server {
namespace {

using namespace std::string_literals;

// The JSON parser stops at a NUL byte as if the text ended there, so text
// after it went unseen: a damaged usage.json read as valid, a body with junk
// after its object parsed as that object.
struct NulCase {
  const char* name;
  std::string text;
};

void PrintTo(const NulCase& c, std::ostream* os) { *os << c.name; }

class NulInJson : public ::testing::TestWithParam<NulCase> {};

TEST_P(NulInJson, UsageFileIsRefused) { EXPECT_FALSE(parse_usage(GetParam().text).has_value()); }

TEST_P(NulInJson, RequestBodyCountsAsEmpty) {
  Request req;
  req.read_body = [&] { return GetParam().text; };
  EXPECT_EQ(read_json_body(req), nlohmann::json::object());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NulInJson,
    ::testing::Values(NulCase{"junk_after_nul", "{\"a\":[1,2]}\0junk\xc6\xeb"s},
                      NulCase{"nul_then_more_members", "{\"a\":[1,2]}\0,\"b\":[3,4]}"s},
                      NulCase{"zero_padded_tail", "{\"a\":[1,2]}\0\0\0\0"s},
                      NulCase{"nul_inside_object", "{\"a\":[1,2]\0}"s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NulInJson, TheSameTextsWithoutTheNulStillRead) {
  EXPECT_TRUE(parse_usage("{\"a\":[1,2]}").has_value());
  Request req;
  req.read_body = [] { return std::string("{\"max_tokens\":3}"); };
  EXPECT_EQ(read_json_body(req), nlohmann::json({{"max_tokens", 3}}));
}

}  // namespace
}  // namespace vt::server
