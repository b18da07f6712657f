/*
 * Tests the TOML side of the configuration store: config_to_toml writes a fixed key order,
 * parse_config reads it back with type and range checks, and parse_port_arg reads the command-line
 * port. config_startup combines these at start-up, writing the first file through the same path
 * save_config uses. save_config is checked for replacing the file with mode 0600, leaving no other
 * file behind, and keeping the old file when a write fails. The POSIX headers serve the file-mode
 * checks and the file-size limit that makes a write fail.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/check.hpp"
#include "server/admin/config_store.hpp"
#include "test_util.hpp"

namespace vt::server {
namespace {

// The default Config as text: eleven lines, one per key in a fixed order, with the empty token
// list written inline.
constexpr const char* kDefaultFile =
    "port = 8088\n"
    "bind = \"0.0.0.0\"\n"
    "admin_key = \"\"\n"
    "api_tokens = []\n"
    "default_model = \"\"\n"
    "cors_origins = \"*\"\n"
    "max_tokens_cap = 4096\n"
    "rate_limit_rpm = 0\n"
    "log_prompts = true\n"
    "carbon_token = \"\"\n"
    "auto_update = true\n";

TEST(ConfigFile, DefaultsWrittenAsElevenLines) { EXPECT_EQ(config_to_toml(Config{}), kDefaultFile); }

// Once tokens exist, the api_tokens line leaves the key list and each token becomes an
// [[api_tokens]] table after every plain key, since TOML puts any key after a table header inside
// that table.
TEST(ConfigFile, TokensMoveToSectionsAfterTheKeys) {
  Config c;
  c.port = 9000;
  c.admin_key = "k";
  c.api_tokens = {{"vrl_1", "laptop"}, {"vrl_2", "ci"}};
  c.log_prompts = false;
  EXPECT_EQ(config_to_toml(c),
            "port = 9000\n"
            "bind = \"0.0.0.0\"\n"
            "admin_key = \"k\"\n"
            "default_model = \"\"\n"
            "cors_origins = \"*\"\n"
            "max_tokens_cap = 4096\n"
            "rate_limit_rpm = 0\n"
            "log_prompts = false\n"
            "carbon_token = \"\"\n"
            "auto_update = true\n"
            "\n[[api_tokens]]\ntoken = \"vrl_1\"\nlabel = \"laptop\"\n"
            "\n[[api_tokens]]\ntoken = \"vrl_2\"\nlabel = \"ci\"\n");
}

// The round trip covers quotes, backslashes, tab, newline, bytes 0x01 and 0x7f, é, and runs of
// triple quotes of both kinds that could end a multi-line string, plus an empty token pair, the
// largest cap and port 0.
TEST(ConfigFile, AwkwardTextsReadBackUnchanged) {
  Config c;
  c.bind = "::";
  c.admin_key = "quote\" back\\slash\ttab\nline\x01\x7f \u00e9 '''";
  c.default_model = "a'b";
  c.cors_origins = "";
  c.carbon_token = "\"\"\"";
  c.api_tokens = {{"t\"1", "l\\1"}, {"", ""}};
  c.max_tokens_cap = 4294967295u;
  c.rate_limit_rpm = 7;
  c.port = 0;
  c.auto_update = false;
  ConfigParse back = parse_config(config_to_toml(c));
  ASSERT_TRUE(back.config) << back.error;
  EXPECT_EQ(*back.config, c);
}

struct ReadCase {
  const char* name;
  std::string text;
  bool valid;
  // Only compared when valid is true.
  Config expected{};
};

// Builds a Config from defaults with one lambda's edits, so each case lists only what differs.
Config with(auto change) {
  Config c;
  change(c);
  return c;
}

TEST(ConfigFile, ReadingRules) {
  // Missing keys keep their defaults, and unknown keys and tables are ignored. Tokens are read in
  // three forms: inline tables whose extra keys are ignored, two-string arrays, and [[api_tokens]]
  // sections, where literal and multi-line strings count as text. Values are checked by type and
  // range, not meaning: bind = "nowhere" is kept, while any rejected case refuses the whole file
  // rather than one key.
  const ReadCase cases[] = {
      {"port only", "port = 9000\n", true, with([](Config& c) { c.port = 9000; })},
      {"empty file", "", true, Config{}},
      {"unknown keys ignored", "port = 1\nfuture = \"x\"\n[extra]\na = 1\n", true,
       with([](Config& c) { c.port = 1; })},
      {"inline tables", "api_tokens = [{token = \"a\", label = \"b\", note = 1}]\n", true,
       with([](Config& c) { c.api_tokens = {{"a", "b"}}; })},
      {"pairs", "api_tokens = [[\"a\", \"b\"], [\"c\", \"d\"]]\n", true,
       with([](Config& c) { c.api_tokens = {{"a", "b"}, {"c", "d"}}; })},
      {"sections", "port = 2\n[[api_tokens]]\ntoken = 'x'\nlabel = \"\"\"y\"\"\"\n", true,
       with([](Config& c) {
         c.port = 2;
         c.api_tokens = {{"x", "y"}};
       })},
      {"empty cors kept", "cors_origins = \"\"\n", true, with([](Config& c) { c.cors_origins = ""; })},
      {"bind not an address kept", "bind = \"nowhere\"\n", true, with([](Config& c) { c.bind = "nowhere"; })},
      {"largest values", "port = 65535\nmax_tokens_cap = 4294967295\nrate_limit_rpm = 0\n", true,
       with([](Config& c) {
         c.port = 65535;
         c.max_tokens_cap = 4294967295u;
       })},
      {"port too large", "port = 70000\n", false},
      {"port as string", "port = \"9000\"\n", false},
      {"port as float", "port = 9000.0\n", false},
      {"log_prompts as integer", "log_prompts = 1\n", false},
      {"negative rate", "rate_limit_rpm = -1\n", false},
      {"cap too large", "max_tokens_cap = 4294967296\n", false},
      {"token without label", "[[api_tokens]]\ntoken = \"a\"\n", false},
      {"token label not text", "api_tokens = [{token = \"a\", label = 1}]\n", false},
      {"pair of three", "api_tokens = [[\"a\", \"b\", \"c\"]]\n", false},
      {"tokens not a list", "api_tokens = \"a\"\n", false},
      {"duplicate key", "port = 1\nport = 2\n", false},
      {"syntax error", "port = \n", false},
      {"not UTF-8", "bind = \"\xff\"\n", false},
  };
  for (const ReadCase& c : cases) {
    ConfigParse parsed = parse_config(c.text);
    EXPECT_EQ(parsed.config.has_value(), c.valid) << c.name << ": " << parsed.error;
    if (c.valid && parsed.config) {
      EXPECT_EQ(*parsed.config, c.expected) << c.name;
    }
    if (!c.valid) {
      // Every rejection must say why; start-up puts this text after the path in its failure
      // message.
      EXPECT_FALSE(parsed.error.empty()) << c.name;
    }
  }
}

TEST(PortArgument, Table) {
  struct Case {
    std::string arg;
    std::optional<std::uint16_t> port;
  };
  // One leading plus and any number of leading zeros are accepted, then digits only, up to 65535;
  // spaces, a bare or doubled plus, a minus and empty text are refused, and the 20-digit value is
  // refused rather than wrapped into range.
  const Case cases[] = {
      {"+8080", 8080}, {"08080", 8080}, {"0", 0},          {"65535", 65535},
      {"0000000000009", 9}, {"65536", std::nullopt}, {"-1", std::nullopt}, {"80 80", std::nullopt},
      {"+", std::nullopt}, {"", std::nullopt},      {"++1", std::nullopt}, {" 1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_port_arg(c.arg), c.port) << "argument: " << c.arg;
}

// Without a file, the argument's port seeds a new file with mode 0600, and the result is published
// as cfg() shows; on the next start the file exists, so the argument 7000 gives way to the stored
// 9000.
TEST(ConfigStartup, FirstRunSeedsThePortThenTheFileWins) {
  test::TempDir dir;
  Config first = config_startup(dir.str(), std::string("9000"));
  EXPECT_EQ(first.port, 9000);
  EXPECT_EQ(cfg(), first);
  const std::string path = dir.file("config.toml");
  EXPECT_EQ(test::read_text(path), config_to_toml(with([](Config& c) { c.port = 9000; })));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Config second = config_startup(dir.str(), std::string("7000"));
  EXPECT_EQ(second.port, 9000);
}

// No argument, or one that does not parse, leaves the default port, and the default file is still
// written.
TEST(ConfigStartup, FirstRunWithoutOrWithABadPortArgument) {
  for (std::optional<std::string> arg : {std::optional<std::string>(), std::optional<std::string>("-1")}) {
    test::TempDir dir;
    Config c = config_startup(dir.str(), arg);
    EXPECT_EQ(c, Config{});
    EXPECT_EQ(test::read_text(dir.file("config.toml")), kDefaultFile);
  }
}

// A file holding only a port is read with defaults for the rest but is not expanded on disk.
TEST(ConfigStartup, ExistingFileIsNotRewritten) {
  test::TempDir dir;
  test::write_text(dir.file("config.toml"), "port = 9000\n");
  Config c = config_startup(dir.str(), std::string("1234"));
  EXPECT_EQ(c.port, 9000);
  EXPECT_EQ(test::read_text(dir.file("config.toml")), "port = 9000\n");
}

// With no models root there is nowhere to keep a file: start-up uses the defaults with the
// argument's port and does not create the directory.
TEST(ConfigStartup, MissingRootServesWithTheDefaults) {
  test::TempDir dir;
  const std::string root = dir.file("does-not-exist");
  Config c = config_startup(root, std::string("9001"));
  EXPECT_EQ(c.port, 9001);
  EXPECT_FALSE(std::filesystem::exists(root));
}

// A damaged file must not silently open the server: start-up stops instead
// and leaves the file as it was.
TEST(ConfigStartup, InvalidOrUnreadableFileStopsStartUp) {
  test::TempDir dir;
  const std::string path = dir.file("config.toml");
  const std::string damaged = "admin_key = \"secret\"\nport = 70000\n";
  test::write_text(path, damaged);
  publish_config(Config{});
  try {
    config_startup(dir.str(), std::nullopt);
    FAIL() << "start-up went on";
  } catch (const CheckFailed& e) {
    // The message gives the file path first, then the key that failed.
    EXPECT_EQ(std::string(e.what()).rfind("invalid configuration " + path + ": port", 0), 0u) << e.what();
  }
  EXPECT_EQ(test::read_text(path), damaged);

  test::TempDir other;
  // A directory named config.toml cannot be read as a file, and that also stops start-up.
  std::filesystem::create_directory(other.file("config.toml"));
  EXPECT_THROW(config_startup(other.str(), std::string("9000")), CheckFailed);
}

// Replacing the file tightens its mode from 0644 to 0600.
TEST(SaveConfig, ReplacesTheFileOwnerOnly) {
  test::TempDir dir;
  const std::string path = dir.file("config.toml");
  test::write_text(path, "old");
  ::chmod(path.c_str(), 0644);
  Config c;
  c.admin_key = "s";
  SaveResult r = save_config(dir.str(), c);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(test::read_text(path), config_to_toml(c));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(SaveConfig, FailuresAreReportedAndKeepTheOldFile) {
  test::TempDir dir;
  // A missing root fails without creating anything.
  EXPECT_FALSE(save_config(dir.file("missing-root"), Config{}).ok);

  // A write cut short (here by the file-size limit) leaves the old file whole.
  const std::string path = dir.file("config.toml");
  test::write_text(path, kDefaultFile);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes a write past 16 bytes fail with an error instead of ending the process;
  // the limit and the handler are both restored before any expectation runs.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Config c;
  c.admin_key = "new";
  SaveResult r = save_config(dir.str(), c);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(test::read_text(path), kDefaultFile);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

// cfg() returns a copy, so clearing its tokens leaves the published configuration intact, and each
// publish replaces the whole Config; the final reset keeps later tests in this process from seeing
// port 1.
TEST(SharedConfig, PublishReplacesWholeAndCopiesShareNothing) {
  Config a;
  a.api_tokens = {{"t", "l"}};
  publish_config(a);
  Config copy = cfg();
  copy.api_tokens.clear();
  EXPECT_EQ(cfg(), a);
  Config b;
  b.port = 1;
  publish_config(b);
  EXPECT_EQ(cfg(), b);
  publish_config(Config{});
}

}  // namespace
}  // namespace vt::server
