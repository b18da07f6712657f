/*
 * Routes each request: OPTIONS gets an empty JSON object, and everything else passes the admin
 * gate, then the token gate, then a fixed table whose rows are tried in order by method and raw
 * URL. The page and plain templates adapt pages and reply-returning handlers to the table's single
 * handler type. Replies under admin URLs lose their CORS headers afterwards, and run_loop feeds
 * exchanges through this until the server reports an error.
 */
#include "server/loop.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <variant>

#include "server/admin/access.hpp"
#include "server/admin/admin.hpp"
#include "server/chat/chat_api.hpp"
#include "server/core/config.hpp"
#include "server/http/pages.hpp"
#include "server/http/reply.hpp"
#include "server/install/catalog.hpp"
#include "server/install/energy.hpp"
#include "server/install/install.hpp"

namespace vt::server {

namespace {

template <std::string_view (*Page)()>
std::optional<Reply> page(Request&, ServerCtx&) {
  return page_resp(Page());
}

// Wraps a handler that always replies, so it fits the table's handler type, whose empty value
// means the connection was taken over.
template <Reply (*Handler)(Request&, ServerCtx&)>
std::optional<Reply> plain(Request& req, ServerCtx& ctx) {
  return Handler(req, ctx);
}

std::optional<Reply> openapi(Request&, ServerCtx&) { return json_resp(std::string(openapi_spec())); }

// Order matters between overlapping rows: the whole-match "/admin" row is tried first, yet
// "/admin/config" skips it because the character after "/admin" is "/", not "?", so it reaches its
// own row.
const std::array<Route, 19> kRoutes = {{
    {"GET", "/", true, "chat_page", page<chat_page>},
    {"GET", "/admin", true, "settings_page", page<settings_page>},
    {"GET", "/admin/config", false, "admin_config", plain<handle_admin_config>},
    {"GET", "/admin/tokens", false, "admin_tokens", plain<handle_admin_tokens>},
    {"GET", "/admin/usage", false, "admin_usage", plain<handle_admin_usage>},
    {"GET", "/admin/dashboard", false, "usage_page", page<usage_page>},
    {"GET", "/openapi.json", false, "openapi", openapi},
    {"GET", "/docs", false, "api_page", page<api_page>},
    {"GET", "/help", false, "help_page", page<help_page>},
    {"GET", "/settings", false, "models_page", page<models_page>},
    {"GET", "/catalog", false, "catalog", plain<handle_catalog>},
    {"GET", "/search", false, "search", plain<handle_search>},
    {"GET", "/install/status", false, "install_status", plain<handle_install_status>},
    {"GET", "/v1/models", false, "models", plain<handle_models>},
    {"POST", "/admin/save", false, "admin_save", plain<handle_admin_save>},
    {"POST", "/admin/token-new", false, "token_new", plain<handle_token_new>},
    {"POST", "/admin/token-revoke", false, "token_revoke", plain<handle_token_revoke>},
    {"POST", "/install", false, "install", plain<handle_install>},
    {"POST", "/v1/chat/completions", false, "chat", handle_chat},
}};

// Compares raw bytes: "/docs?x" and "/docsfoo" both match the prefix row "/docs", while the whole
// row "/" matches "/" and "/?q" but not "/docs".
bool matches(const Route& r, std::string_view url) {
  if (!url.starts_with(r.path)) return false;
  if (!r.whole) return true;
  return url.size() == r.path.size() || url[r.path.size()] == '?';
}

// Only ASCII letters of the name are lowercased, so "Access-Control-Allow-Origin" matches the
// prefix; a name shorter than the prefix cannot match.
bool is_cors_header(const Header& h) {
  static constexpr std::string_view kPrefix = "access-control-";
  if (h.name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = h.name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

// A body that could not be read whole reaches no handler: the layer answers
// the client with its own error, so acting on the empty body the handler
// would see instead (a new token, a saved setting, a generation counted as
// usage) would be a change nobody asked for.
bool body_unreadable(Request& req, const Route& route) {
  if (route.method != "POST" || !req.body_failed) return false;
  req.read_body();  // the layer keeps the body for the handler
  return req.body_failed();
}

}  // namespace

std::string ready_line(std::string_view address, const std::vector<ModelEntry>& models) {
  std::string line = "VANTOREL_SERVING http://";
  line += address;
  line += "  models=[";
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i > 0) line += ", ";
    line += '"';
    for (unsigned char c : models[i].id) {
      switch (c) {
        case '"': line += "\\\""; break;
        case '\\': line += "\\\\"; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\t': line += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            line += buf;
          } else {
            line.push_back(static_cast<char>(c));
          }
      }
    }
    line += '"';
  }
  line += "]\n";
  return line;
}

std::span<const Route> route_table() { return kRoutes; }

const Route* find_route(std::string_view method, std::string_view url) {
  for (const Route& r : kRoutes) {
    if (r.method == method && matches(r, url)) return &r;
  }
  return nullptr;
}

std::optional<Reply> handle_request(Request& req, ServerCtx& ctx) {
  std::optional<Reply> reply;
  // Preflight requests are answered before either gate runs, so they need neither admin access nor
  // a token.
  if (req.method == "OPTIONS") {
    reply = json_resp("{}");
  } else {
    Config config = cfg();
    // A gate that returns a reply ends the request there; the token gate and routing run only when
    // the admin gate lets the request through.
    reply = admin_gate(req, config);
    if (!reply) reply = token_gate(req, config);
    if (!reply) {
      const Route* route = find_route(req.method, req.url);
      if (route == nullptr) {
        reply = not_found();
      } else if (body_unreadable(req, *route)) {
        reply = Reply{};  // replaced by the layer's own error
      } else {
        reply = route->handle(req, ctx);
      }
    }
  }
  // Runs on every reply under admin URLs, including gate refusals and 404s; a taken-over
  // connection has no reply to strip.
  if (reply && admin_url(req.url)) std::erase_if(reply->headers, is_cors_header);
  return reply;
}

std::string run_loop(HttpServer& server, ServerCtx& ctx) {
  while (true) {
    auto next = server.next();
    if (auto* error = std::get_if<std::string>(&next)) return *error;
    Exchange& exchange = std::get<Exchange>(next);
    std::optional<Reply> reply = handle_request(exchange.request, ctx);
    // No reply means the handler took the connection over, so nothing is sent here.
    if (reply) exchange.respond(std::move(*reply));
  }
}

}  // namespace vt::server
