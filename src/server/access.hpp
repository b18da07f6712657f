// Who may use what: the admin gate, the token gate and the chat rate limiter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/check.hpp"
#include "server/config.hpp"
#include "server/http.hpp"

namespace vt::server {

// Whether the request presents the secret: an Authorization header (name in
// any case) of exactly "Bearer {secret}", or "key=" followed by the secret
// anywhere in the raw URL, either as it is or percent-encoded the way the
// pages encode it (encodeURIComponent, with or without the apostrophe
// escaped as a browser does in a query). An empty secret passes.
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
// from a loopback peer and name a loopback host, so that a page of another
// site cannot reach the admin area through the visitor's browser. An admin
// POST whose Origin is not its own host is refused either way.
std::optional<Reply> admin_gate(const Request& req, const Config& config);

// The token gate for URLs beginning /v1/: open while no token is configured,
// else the request must present one of them. An empty token matches nothing.
std::optional<Reply> token_gate(const Request& req, const Config& config);

// The rate limiter's key for a request: the peer address without its port.
std::string client_key(const Request& req);

struct RateEntry {
  std::uint32_t count = 0;
  std::chrono::steady_clock::time_point start;
};

// Requests counted per client key in fixed 60-second windows. Entries whose
// window has ended are dropped once the table has grown, which counts the
// same as keeping them.
struct RateTable {
  std::unordered_map<std::string, RateEntry> entries;
  std::size_t sweep_at = 1024;
};

inline constexpr std::chrono::seconds kRateWindow{60};

// Counts one request of the client and tells whether it stays within limit.
bool rate_check(RateTable& table, std::string_view key, std::uint32_t limit,
                std::chrono::steady_clock::time_point now);

// The same over the process-wide rate_table and the monotonic clock.
bool rate_check(std::string_view key, std::uint32_t limit);

Locked<RateTable>& rate_table();

}  // namespace vt::server
