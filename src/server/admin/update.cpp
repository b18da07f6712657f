/*
 * Keeps a notice of a newer release. A detached thread waits 25 seconds, then calls
 * check_for_update over and over with a 6-hour pause after each check. Each check runs curl to
 * fetch the release manifest and compares its build number with build_number. When the build is
 * newer, it stores the manifest's version text in a locked static string that update_notice copies
 * out. spawn_updater clears the notice before starting the thread.
 */
#include "server/admin/update.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/check.hpp"
#include "server/core/endpoints.hpp"
#include "server/core/process.hpp"
#include "server/http/reply.hpp"

namespace vt::server {

namespace {

constexpr std::chrono::seconds kFirstCheck{25};
// 21 600 seconds is 6 hours.
constexpr std::chrono::seconds kBetweenChecks{21'600};

// A function-local static, created on first use and shared by the checking thread and the readers.
Locked<std::string>& notice_cell() {
  static Locked<std::string> notice;
  return notice;
}

void updater_main() {
  std::this_thread::sleep_for(kFirstCheck);
  while (true) {
    // The pause comes after each check, so checks are 6 hours apart measured from when each one
    // ends.
    check_for_update();
    std::this_thread::sleep_for(kBetweenChecks);
  }
}

}  // namespace

std::uint64_t build_number() {
  std::string_view text = kBuildText;
  // Trims spaces and the bytes from tab through carriage return at both ends.
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r')))
    text.remove_suffix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Returns 0 before value * 10 + digit could pass UINT64_MAX; a build text one digit too long
    // for 64 bits gives 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::string update_notice() { return notice_cell().copy(); }

std::optional<std::string> notice_from_manifest(std::string_view text) {
  nlohmann::json manifest = parse_json_text(text);
  // Text that did not parse as JSON changes nothing.
  if (manifest.is_discarded()) return std::nullopt;
  std::uint64_t remote = 0;
  if (manifest.is_object()) {
    auto build = manifest.find("build");
    // A negative, fractional or non-numeric build leaves remote at 0, which is never above
    // build_number, so nothing changes.
    if (build != manifest.end() && build->is_number_unsigned()) remote = build->get<std::uint64_t>();
  }
  if (remote <= build_number()) return std::nullopt;
  auto version = manifest.find("version");
  if (version != manifest.end() && version->is_string()) return version->get<std::string>();
  // A newer build without a version string sets an empty notice, which reads the same as no
  // update.
  return std::string();
}

void check_for_update() {
  Command cmd;
  // -s keeps curl quiet, -L follows redirects, and --max-time 20 limits the whole fetch to 20
  // seconds.
  cmd.argv = {"curl", "-sL", "--max-time", "20", std::string(endpoints::kReleaseManifest)};
  cmd.output = Output::capture;
  ProcessResult run = run_process(cmd);
  if (!run.started) return;
  // The captured output goes to notice_from_manifest; output that does not parse leaves the notice
  // as it is.
  if (auto notice = notice_from_manifest(run.out)) notice_cell().replace(std::move(*notice));
}

void spawn_updater() {
  notice_cell().replace(std::string());
  try {
    // guard_thread wraps the thread's main function; the thread is detached and never joined.
    std::thread([] { guard_thread(updater_main); }).detach();
  } catch (const std::system_error&) {
    // A thread that cannot be started ends in fail.
    fail("failed to spawn thread");
  }
}

}  // namespace vt::server
