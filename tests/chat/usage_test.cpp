/*
 * Tests the usage counters. parse_usage reads a JSON object that maps a model name to [requests,
 * tokens] and accepts or refuses the whole file. load_usage fills the process-wide map from
 * usage.json under a root directory. record_usage adds one request and the given tokens, then
 * rewrites that file through write_file_atomic. Because the map lives for the whole process, the
 * fixture empties it around each test, and each test gets its own temporary root.
 */
#include "server/core/usage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vt::server {
namespace {

namespace fs = std::filesystem;

// Makes a unique directory under /tmp with mkdtemp, which fills in the XXXXXX in tmpl, and removes
// it with all its contents when destroyed.
struct TempRoot {
  fs::path path;
  TempRoot() {
    char tmpl[] = "/tmp/vt-usage-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempRoot() { fs::remove_all(path); }
  std::string str() const { return path.string(); }
  // The file that load_usage and record_usage read and write under a root, as the expected file
  // contents show.
  std::string file() const { return (path / "usage.json").string(); }
};

// Truncates the file and writes the text unchanged; binary mode avoids any newline translation.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Returns the whole file as bytes, or an empty string if the file cannot be opened.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// usage_map() is shared by every test in the process, so it is replaced with an empty map before
// and after each one. Otherwise counts from one test would show up in the next.
class Usage : public testing::Test {
 protected:
  void SetUp() override { usage_map().replace({}); }
  void TearDown() override { usage_map().replace({}); }
  TempRoot root;
};

struct ParseCase {
  const char* name;
  const char* text;
  std::optional<UsageMap> expected;
};

class ParseUsage : public testing::TestWithParam<ParseCase> {};

// std::optional equality makes a partial map fail just as a wrong one does.
TEST_P(ParseUsage, ReadsOrRefusesTheWholeFile) {
  EXPECT_EQ(parse_usage(GetParam().text), GetParam().expected);
}

// A repeated key keeps its last value ({5,60}). Every count must be a plain non-negative integer
// that fits in 64 bits: 1e3 is refused even though its value is whole, and 2^64 is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUsage,
    testing::Values(
        ParseCase{"empty_object", "{}", UsageMap{}},
        ParseCase{"one", R"({"qwen25-7b":[3,412]})", UsageMap{{"qwen25-7b", {3, 412}}}},
        ParseCase{"spaced_and_repeated_key", " {\n \"a\" : [2,30], \"a\":[5,60] }\n ",
                  UsageMap{{"a", {5, 60}}}},
        ParseCase{"max_u64", R"({"a":[18446744073709551615,0]})", UsageMap{{"a", {UINT64_MAX, 0}}}},
        ParseCase{"three_elements", R"({"a":[1,2,3]})", std::nullopt},
        ParseCase{"one_element", R"({"a":[1]})", std::nullopt},
        ParseCase{"negative", R"({"a":[1,-2]})", std::nullopt},
        ParseCase{"fraction", R"({"a":[1,2.5]})", std::nullopt},
        ParseCase{"exponent", R"({"a":[1,1e3]})", std::nullopt},
        ParseCase{"too_large", R"({"a":[1,18446744073709551616]})", std::nullopt},
        ParseCase{"not_array", R"({"a":"x"})", std::nullopt},
        ParseCase{"top_array", "[]", std::nullopt},
        ParseCase{"trailing_text", R"({"a":[1,2]} x)", std::nullopt},
        ParseCase{"one_bad_member_spoils_all", R"({"a":[1,2],"b":[1]})", std::nullopt},
        ParseCase{"not_utf8", "{\"\xff\":[1,2]}", std::nullopt},
        ParseCase{"cut", R"({"a":[1,2)", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With no file, load_usage starts empty, and the first record writes compact JSON with no spaces.
TEST_F(Usage, FirstCompletionWritesTheFile) {
  load_usage(root.str());  // no file: empty
  record_usage(root.str(), "tinyllama", 17);
  EXPECT_EQ(read(root.file()), R"({"tinyllama":[1,17]})");
}

// Counts add up per key: a becomes 2+1+1 = 4 requests and 30+0+5 = 35 tokens, while b is written
// back unchanged.
TEST_F(Usage, CountsAddUpAndZeroTokensStillCountARequest) {
  write(root.file(), R"({"a":[2,30],"b":[1,1]})");
  load_usage(root.str());
  record_usage(root.str(), "a", 0);
  record_usage(root.str(), "a", 5);
  auto parsed = parse_usage(read(root.file()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (UsageMap{{"a", {4, 35}}, {"b", {1, 1}}}));
  EXPECT_EQ(usage_snapshot(), *parsed);
}

// A refused file loads as empty, and the next write replaces it whole, so the old a entry is gone.
TEST_F(Usage, MalformedFileStartsEmptyAndIsReplacedByTheNextWrite) {
  write(root.file(), R"({"a":[1,2,3]})");
  load_usage(root.str());
  EXPECT_TRUE(usage_snapshot().empty());
  record_usage(root.str(), "m", 4);
  EXPECT_EQ(read(root.file()), R"({"m":[1,4]})");
}

// Both counters wrap modulo 2^64: UINT64_MAX + 1 gives 0 and (UINT64_MAX − 1) + 3 gives 1.
TEST_F(Usage, CountersWrapAround) {
  write(root.file(), R"({"a":[18446744073709551615,18446744073709551614]})");
  load_usage(root.str());
  record_usage(root.str(), "a", 3);
  EXPECT_EQ(usage_snapshot().at("a"), (UsageCounts{0, 1}));
}

// The key holds a quote, a backslash, a newline and the two-byte UTF-8 é. The first three are
// escaped and é is written as raw bytes, and the key survives a reload.
TEST_F(Usage, KeysAreEscapedAsJson) {
  record_usage(root.str(), "we\"ird\\\n\xc3\xa9", 1);
  EXPECT_EQ(read(root.file()), "{\"we\\\"ird\\\\\\n\xc3\xa9\":[1,1]}");
  load_usage(root.str());
  EXPECT_EQ(usage_snapshot().count("we\"ird\\\n\xc3\xa9"), 1u);
}

// The write goes through usage.json.tmp, so a directory at that name makes it fail. The file keeps
// [1,1] while the map moves on to [2,2], and the next successful write carries [3,3].
TEST_F(Usage, FailedWriteKeepsTheOldFileWholeAndTheCountersGoOn) {
  write(root.file(), R"({"a":[1,1]})");
  load_usage(root.str());
  // A directory where the temporary file would go makes the write fail.
  fs::create_directory(root.file() + ".tmp");
  record_usage(root.str(), "a", 1);
  EXPECT_EQ(read(root.file()), R"({"a":[1,1]})");
  EXPECT_EQ(usage_snapshot().at("a"), (UsageCounts{2, 2}));
  fs::remove(root.file() + ".tmp");
  record_usage(root.str(), "a", 1);
  EXPECT_EQ(read(root.file()), R"({"a":[3,3]})");
}

// Even when the root does not exist, the request is still counted in memory and nothing is thrown.
TEST_F(Usage, MissingRootIsSilent) {
  record_usage((root.path / "nope").string(), "a", 1);
  EXPECT_EQ(usage_snapshot().at("a"), (UsageCounts{1, 1}));
}

// After two replacements, the file holds only the second text and no .tmp file is left.
TEST(WriteFileAtomic, LeavesNoTemporaryBehind) {
  TempRoot root;
  ASSERT_TRUE(write_file_atomic(root.file(), "{}"));
  ASSERT_TRUE(write_file_atomic(root.file(), R"({"x":[1,2]})"));
  EXPECT_EQ(read(root.file()), R"({"x":[1,2]})");
  EXPECT_FALSE(fs::exists(root.file() + ".tmp"));
}

}  // namespace
}  // namespace vt::server
