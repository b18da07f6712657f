// A sandbox for code that runs outside programs: a temporary folder, the
// fakes of tests/fakes first on the search path, and every environment
// variable it changes put back afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::test {

namespace fs = std::filesystem;

class FakeEnv {
 public:
  // with_gpu adds the gpu fakes folder after the bin folder on PATH, so a program found in bin
  // wins over one of the same name in gpu. VT_FAKES_DIR must be defined when this header is
  // compiled.
  explicit FakeEnv(bool with_gpu = false) {
    char tmpl[] = "/tmp/vt-install-test-XXXXXX";
    // mkdtemp fills in the trailing XXXXXX of tmpl in place and returns tmpl; root_ copies the
    // path before tmpl goes out of scope.
    root_ = ::mkdtemp(tmpl);
    std::string path = std::string(VT_FAKES_DIR) + "/bin";
    if (with_gpu) path += std::string(":") + VT_FAKES_DIR + "/gpu";
    set("PATH", path + ":/usr/local/bin:/usr/bin:/bin");
    set("PYTHONPATH", std::string(VT_FAKES_DIR) + "/python");
    set("FAKE_CURL_ROUTES", file("curl-routes.json"));
    set("FAKE_CURL_LOG", file("curl-log.jsonl"));
    set("VANTOREL_CARBON_TOKEN", std::nullopt);
    set("PYTHONDONTWRITEBYTECODE", "1");
    // The routes file is written at once, so it exists before the first fake curl runs even when a
    // test adds no route.
    routes_ = nlohmann::json::object();
    write_routes();
  }
  ~FakeEnv() {
    // saved_ holds each variable's value from before this object first changed it, so restoring it
    // undoes every change however often the test set it.
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The error_code overload keeps the destructor from throwing when the folder is gone or cannot
    // be fully removed.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Copies are deleted because two copies would each restore the same variables and remove the
  // same folder.
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;

  // Sets (or, with none, removes) an environment variable for this test.
  void set(const std::string& name, std::optional<std::string> value) {
    // Only the first change to a name records the old value; a later call must not save the test's
    // own value in its place.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // nullopt marks a variable that did not exist, so the destructor unsets it instead of
      // setting it to an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

  // Builds a path inside the sandbox folder; it does not check that the file exists.
  std::string file(const std::string& name) const { return (root_ / name).string(); }
  const fs::path& root() const { return root_; }

  // The fake curl's answer for a URL.
  void route(const std::string& url, nlohmann::json answer) {
    // Each route rewrites the whole routes file, so the fake curl sees every route added so far; a
    // second route for the same URL replaces the first.
    routes_[url] = std::move(answer);
    write_routes();
  }
  void route_body(const std::string& url, const std::string& body) { route(url, {{"body", body}}); }

  // Every curl run so far: its arguments and the standard input it read.
  struct CurlRun {
    std::vector<std::string> argv;
    std::optional<std::string> stdin_text;
  };
  // Each log line must hold an "argv" array of strings; a "stdin" that is not a string leaves
  // stdin_text empty.
  std::vector<CurlRun> curl_runs() const {
    std::vector<CurlRun> runs;
    for (const nlohmann::json& line : json_lines(file("curl-log.jsonl"))) {
      CurlRun run;
      run.argv = line["argv"].get<std::vector<std::string>>();
      if (line["stdin"].is_string()) run.stdin_text = line["stdin"].get<std::string>();
      runs.push_back(std::move(run));
    }
    return runs;
  }

  // One JSON value per non-empty line; a missing file gives an empty vector because the first
  // getline fails, and a malformed line throws from parse.
  static std::vector<nlohmann::json> json_lines(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Creates the parent folders first, so callers may name a file in a folder that does not exist
  // yet; binary mode writes the bytes unchanged.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void write_routes() { write(file("curl-routes.json"), routes_.dump()); }

  fs::path root_;
  nlohmann::json routes_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vt::test
