// The release check: a background thread asks the release host for its
// manifest and keeps the version text of a newer build in update_notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::server {

// This program's version as shown to users, and its build number.
inline constexpr std::string_view kProgramVersion = "0.1.0";
inline constexpr std::string_view kBuildText = "1";
// kBuildText without surrounding white space as an unsigned decimal, 0 if it
// is not one.
std::uint64_t build_number();

// The current notice text; empty while no newer release is known.
std::string update_notice();

// What a release manifest text makes of the notice: the manifest's "version"
// text (or empty text) when its "build" is an unsigned integer above ours,
// else none (the notice stays as it is).
std::optional<std::string> notice_from_manifest(std::string_view text);

// One check: fetch the manifest through curl and update the notice. Every
// failure leaves the notice unchanged.
void check_for_update();

// Creates the empty notice and starts the checking thread, detached: first
// check after 25 s, then 6 h after the end of each check.
void spawn_updater();

}  // namespace vt::server
