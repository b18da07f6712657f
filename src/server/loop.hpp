// The request loop: one request at a time on the main thread, through the
// gates and the route table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/chat/models.hpp"
#include "server/core/context.hpp"
#include "server/http/http.hpp"
#include "server/http/http_server.hpp"

namespace vt::server {

struct Route {
  std::string_view method;
  std::string_view path;
  // true: the URL is the path or begins with the path and "?"; false: the URL
  // begins with the path (raw bytes, no decoding).
  bool whole;
  std::string_view name;
  // None when the handler took the connection over.
  std::optional<Reply> (*handle)(Request&, ServerCtx&);
};

// The rows in the order they are tried.
std::span<const Route> route_table();

// The first row matching the method and the raw URL, or none.
const Route* find_route(std::string_view method, std::string_view url);

// One request: OPTIONS at once, then the live configuration, the admin gate,
// the token gate and the route table; 404 "not found" for the rest. Replies
// under the admin prefixes carry no CORS headers, so that pages of other
// sites cannot read them. None when the connection was taken over.
std::optional<Reply> handle_request(Request& req, ServerCtx& ctx);

// The one line written to standard output once the server listens: the
// address text as configured and the installed model ids, each in double
// quotes with quotes, backslashes and control characters escaped.
std::string ready_line(std::string_view address, const std::vector<ModelEntry>& models);

// Serves until the listener fails; returns its error text.
std::string run_loop(HttpServer& server, ServerCtx& ctx);

}  // namespace vt::server
