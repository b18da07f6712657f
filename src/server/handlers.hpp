// The route handlers the request loop dispatches to, one concern per file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/context.hpp"
#include "server/http.hpp"

namespace vt::server {

// Installed models (models.cpp).
struct ModelEntry {
  std::string id;
  std::string label;
};
std::vector<ModelEntry> list_models(const std::string& models_root);

// Usage counters (usage.cpp): fills usage_map from {models_root}/usage.json.
void load_usage(const std::string& models_root);

// Update check (update.cpp).
void spawn_updater();

// Chat road (chat_api.cpp). handle_chat returns none when it took the
// connection over for an event stream.
Reply handle_models(Request& req, ServerCtx& ctx);
std::optional<Reply> handle_chat(Request& req, ServerCtx& ctx);

// Admin API (admin.cpp).
Reply handle_admin_config(Request& req, ServerCtx& ctx);
Reply handle_admin_tokens(Request& req, ServerCtx& ctx);
Reply handle_admin_save(Request& req, ServerCtx& ctx);
Reply handle_token_new(Request& req, ServerCtx& ctx);
Reply handle_token_revoke(Request& req, ServerCtx& ctx);

// Usage, energy and carbon figures (energy.cpp).
Reply handle_admin_usage(Request& req, ServerCtx& ctx);
// Catalogue and hub search (catalog.cpp).
Reply handle_catalog(Request& req, ServerCtx& ctx);
Reply handle_search(Request& req, ServerCtx& ctx);
// Install job and its status (install.cpp).
Reply handle_install(Request& req, ServerCtx& ctx);
Reply handle_install_status(Request& req, ServerCtx& ctx);

// Built-in pages and the API description, embedded at build time (web/).
std::string_view chat_page();
std::string_view login_page();
std::string_view settings_page();
std::string_view usage_page();
std::string_view models_page();
std::string_view api_page();
std::string_view help_page();
std::string_view openapi_spec();

}  // namespace vt::server
