// The server configuration and the process-wide copy every request reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt::server {

struct ApiToken {
  std::string token;
  std::string label;
  bool operator==(const ApiToken&) const = default;
};

struct Config {
  std::uint16_t port = 8088;
  std::string bind = "0.0.0.0";
  std::string admin_key;
  std::vector<ApiToken> api_tokens;
  std::string default_model;
  std::string cors_origins = "*";
  std::uint32_t max_tokens_cap = 4096;
  std::uint32_t rate_limit_rpm = 0;  // 0: no limit
  bool log_prompts = true;
  std::string carbon_token;
  bool auto_update = true;

  bool operator==(const Config&) const = default;
};

// A copy of the published configuration (the defaults before publication).
Config cfg();
// Replaces the published configuration whole.
void publish_config(Config config);

}  // namespace vt::server
