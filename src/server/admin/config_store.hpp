// config.toml: its written form, its reading rules, start-up and saving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/config.hpp"

namespace vt::server {

// {models_root}/config.toml, the root exactly as given.
std::string config_path(const std::string& models_root);

// The file text: one line per key in field order, an empty token list as
// `api_tokens = []` in its place, otherwise one [[api_tokens]] section per
// token after the top-level keys.
std::string config_to_toml(const Config& config);

// Reads a file text. Any syntax error, wrong type, value out of range or
// incomplete token entry refuses the whole text with a reason; unknown keys
// are ignored and missing keys take their defaults.
struct ConfigParse {
  std::optional<Config> config;
  std::string error;
};
ConfigParse parse_config(std::string_view text);

// The command line's port argument: an optional "+", decimal digits, at most
// 65535; anything else is none.
std::optional<std::uint16_t> parse_port_arg(std::string_view text);

// Start-up: reads {models_root}/config.toml; without one (first run) applies
// the port argument and writes the file. Publishes the result and returns it.
// A file that exists but cannot be read or is invalid is a failed check
// ("invalid configuration {path}: {reason}"), so that a damaged file never
// silently drops the admin key and the API tokens.
Config config_startup(const std::string& models_root, const std::optional<std::string>& port_arg);

struct SaveResult {
  bool ok = true;
  std::string error;  // why the file could not be written
};
// Writes a new owner-only file beside config.toml and renames it over it, so
// the path holds either the old file or the whole new one.
SaveResult save_config(const std::string& models_root, const Config& config);

}  // namespace vt::server
