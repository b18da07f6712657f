#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "server/admin/admin.hpp"
#include "server/admin/update.hpp"
#include "server/core/endpoints.hpp"
#include "test_util.hpp"

namespace vt::server {
namespace {

TEST(UpdateManifest, Table) {
  struct Case {
    std::string manifest;
    std::optional<std::string> notice;  // none: the notice stays as it is
  };
  const Case cases[] = {
      {R"({"version": "1.0", "build": 2})", "1.0"},
      {R"(  {"build": 18446744073709551615, "version": "big"}  )", "big"},
      {R"({"version": "1.0", "build": 1})", std::nullopt},
      {R"({"version": "1.0", "build": 0})", std::nullopt},
      {R"({"version": "1.0", "build": "2"})", std::nullopt},
      {R"({"version": "1.0", "build": 2.0})", std::nullopt},
      {R"({"version": "1.0", "build": -5})", std::nullopt},
      {R"({"version": "1.0", "build": 18446744073709551616})", std::nullopt},
      {R"({"version": "1.0"})", std::nullopt},
      {R"({"build": 7})", ""},
      {R"({"version": 3, "build": 7})", ""},
      {R"([{"build": 7}])", std::nullopt},
      {R"({"build": 7} x)", std::nullopt},
      {"", std::nullopt},
      {"<html>502 Bad Gateway</html>", std::nullopt},
      {std::string(R"({"version": "1.0", "build": 2})") + '\0' + "<html>", std::nullopt},
      {"\xEF\xBB\xBF{\"version\": \"1.0\", \"build\": 2}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(notice_from_manifest(c.manifest), c.notice) << c.manifest;
}

TEST(UpdateManifest, BuildNumberAndVersion) {
  EXPECT_EQ(build_number(), 1u);
  EXPECT_EQ(kProgramVersion, "0.1.0");
}

// One check against a stand-in curl on the search path: the exact command
// line, and the notice shown by the configuration route.
TEST(UpdateCheck, RunsCurlAndKeepsTheNotice) {
  test::TempDir dir;
  const std::string routes = dir.file("routes.json");
  const std::string log = dir.file("curl.log");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(VT_FAKES_DIR) + "/bin:" + old_path).c_str(), 1);
  ::setenv("FAKE_CURL_ROUTES", routes.c_str(), 1);
  ::setenv("FAKE_CURL_LOG", log.c_str(), 1);
  const std::string url(endpoints::kReleaseManifest);
  auto serve_manifest = [&](const std::string& body) {
    test::write_text(routes, nlohmann::json{{url, {{"body", body}}}}.dump());
  };

  spawn_updater();  // creates the empty notice; its first check is 25 s away
  EXPECT_EQ(update_notice(), "");

  serve_manifest(R"({"version": "1.0", "build": 2})");
  check_for_update();
  EXPECT_EQ(update_notice(), "1.0");
  nlohmann::json argv = nlohmann::json::parse(test::read_text(log))["argv"];
  EXPECT_EQ(argv, nlohmann::json::array({"-sL", "--max-time", "20", url}));
  EXPECT_TRUE(url.starts_with("https://") && url.ends_with("/dist/latest.json"));

  ServerCtx ctx;
  Request req = test::make_request("GET", "/admin/config");
  EXPECT_EQ(nlohmann::json::parse(handle_admin_config(req, ctx).body)["update_available"], "1.0");

  // Nothing newer, a failed run, or no reply: the notice stays.
  serve_manifest(R"({"version": "0.9", "build": 1})");
  check_for_update();
  EXPECT_EQ(update_notice(), "1.0");
  test::write_text(routes, "{}");  // unknown URL: curl fails without output
  check_for_update();
  EXPECT_EQ(update_notice(), "1.0");

  // A still newer build replaces it.
  serve_manifest(R"({"version": "2.0", "build": 3})");
  check_for_update();
  EXPECT_EQ(update_notice(), "2.0");

  // No curl at all.
  ::setenv("PATH", dir.str().c_str(), 1);
  serve_manifest(R"({"version": "3.0", "build": 4})");
  check_for_update();
  EXPECT_EQ(update_notice(), "2.0");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace vt::server
