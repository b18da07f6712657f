// The admin API: its routes and helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/core/context.hpp"
#include "server/http/http.hpp"

namespace vt::server {

// The admin API's routes.
Reply handle_admin_config(Request& req, ServerCtx& ctx);
Reply handle_admin_tokens(Request& req, ServerCtx& ctx);
Reply handle_admin_save(Request& req, ServerCtx& ctx);
Reply handle_token_new(Request& req, ServerCtx& ctx);
Reply handle_token_revoke(Request& req, ServerCtx& ctx);

// Shown in place of a secret that is set; a secret is never sent back.
inline constexpr std::string_view kSecretMask = "********";

// A new API token: "vrl_" and 36 lowercase hexadecimal digits from 18 bytes
// of the system's secure random source; none when the source fails.
std::optional<std::string> make_token();

// An API token as the configuration reply shows it: its first 8 characters
// (never more than half of a short one) followed by "…".
std::string mask_token(std::string_view token);

}  // namespace vt::server
