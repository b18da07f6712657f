// Who may use what: the admin gate and the token gate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/core/config.hpp"
#include "server/http/http.hpp"

namespace vt::server {

// Whether the request presents the secret: an Authorization header (name in
// any case) of exactly "Bearer {secret}", or "key=" followed by the secret
// anywhere in the raw URL, either as it is or percent-encoded the way the
// pages encode it (encodeURIComponent, with or without the apostrophe
// escaped as a browser does in a query). An empty secret passes. The secret
// is compared in a time that does not depend on how much of it a request got
// right.
bool auth_ok(const Request& req, std::string_view secret);

// The secret as JavaScript's encodeURIComponent writes it: every byte but
// A-Z a-z 0-9 - _ . ! ~ * ' ( ) as %XX with uppercase digits.
std::string uri_component(std::string_view text);

// URLs behind the admin gate: those beginning /admin, /settings, /catalog,
// /search or /install.
bool admin_url(std::string_view url);

// The admin gate: none to admit, else the reply that ends the request (the
// login page for a refused GET of the settings or models page, else 401).
// With an admin key the request must present it; without one it must come
// from a loopback peer and name a loopback host, so that a rebinding page
// cannot reach the admin area through the visitor's browser. Either way a
// request that the browser marks as made by a page of another site is
// refused (an image or a fetch would otherwise set the server's outbound
// lookups going), unless it is a GET that opens a whole page: a link or a
// bookmark to the settings still works.
std::optional<Reply> admin_gate(const Request& req, const Config& config);

// The token gate for URLs beginning /v1/: open while no token is configured,
// else the request must present one of them. An empty token matches nothing.
std::optional<Reply> token_gate(const Request& req, const Config& config);

}  // namespace vt::server
