#include "server/admin/access.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "server/http/pages.hpp"
#include "server/http/reply.hpp"

namespace vt::server {

namespace {

constexpr std::string_view kAdminRefused = "admin only — provide the admin key";
constexpr std::string_view kTokenRefused =
    "unauthorized: provide a valid API token (Authorization: Bearer <token>)";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool loopback_v4(std::string_view text) {
  in_addr addr{};
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

bool loopback_v6(std::string_view text) {
  in6_addr addr{};
  std::string s(text);
  if (inet_pton(AF_INET6, s.c_str(), &addr) != 1) return false;
  return std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
}

// Loopback peers: 127.0.0.0/8 and ::1 (not the IPv4-mapped form).
bool loopback_peer(std::string_view peer) { return loopback_v4(peer) || loopback_v6(peer); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Authority {
  std::string host;  // lowercased; IPv6 without brackets
  std::string port;  // empty when not given
  bool ok = false;
};

Authority parse_authority(std::string_view text) {
  Authority a;
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return a;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return a;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty() || (!port.empty() && !all_digits(port))) return a;
  if (port.empty() && text.ends_with(':')) return a;  // "host:" alone
  for (char c : host) a.host.push_back(lower(c));
  a.port = std::string(port);
  a.ok = true;
  return a;
}

// The Host header names this machine: a loopback address or name, or the
// unspecified address that the ready line shows for a wildcard bind (a
// browser can only send that by connecting to this machine; no outside name
// can be made to stand for it).
bool loopback_host(const std::optional<std::string>& host) {
  if (!host) return false;
  Authority a = parse_authority(*host);
  if (!a.ok) return false;
  return a.host == "localhost" || loopback_v4(a.host) || loopback_v6(a.host) || a.host == "0.0.0.0" ||
         a.host == "::";
}

// A browser's Origin names the page's scheme, host and port; a same-origin
// request names the host it was sent to.
bool origin_matches_host(std::string_view origin, const std::optional<std::string>& host) {
  if (!host) return false;
  std::string_view rest;
  std::string default_port;
  if (origin.size() > 7 && iequal(origin.substr(0, 7), "http://")) {
    rest = origin.substr(7);
    default_port = "80";
  } else if (origin.size() > 8 && iequal(origin.substr(0, 8), "https://")) {
    rest = origin.substr(8);
    default_port = "443";
  } else {
    return false;
  }
  Authority o = parse_authority(rest);
  Authority h = parse_authority(*host);
  if (!o.ok || !h.ok) return false;
  std::string op = o.port.empty() ? default_port : o.port;
  std::string hp = h.port.empty() ? default_port : h.port;
  return o.host == h.host && op == hp;
}

// Equal texts, in a time that depends on their lengths alone.
bool same_secret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    // Hides diff from the optimiser, which could otherwise stop the loop
    // once it can no longer come out equal.
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

// Whether the visitor's browser marks the request as made by a page of
// another site: Sec-Fetch-Site (same-site too, for another port of this
// host), or, from browsers that do not send it, an Origin that is not this
// host.
bool from_another_site(const Request& req) {
  std::optional<std::string> site = req.header("sec-fetch-site");
  if (site && (iequal(*site, "cross-site") || iequal(*site, "same-site"))) return true;
  std::optional<std::string> origin = req.header("origin");
  return origin && !origin_matches_host(*origin, req.header("host"));
}

// A link followed or a bookmark opened: a GET that replaces the whole page.
bool top_level_navigation(const Request& req) {
  std::optional<std::string> mode = req.header("sec-fetch-mode");
  std::optional<std::string> dest = req.header("sec-fetch-dest");
  return req.method == "GET" && mode && iequal(*mode, "navigate") && (!dest || iequal(*dest, "document"));
}

Reply refused(std::string_view text) {
  Reply reply = error_resp(text);
  reply.status = 401;
  return reply;
}

bool login_page_url(std::string_view url) {
  return url == "/admin" || url == "/settings" || url.starts_with("/admin?") ||
         url.starts_with("/settings?");
}

}  // namespace

std::string uri_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

bool auth_ok(const Request& req, std::string_view secret) {
  if (secret.empty()) return true;
  constexpr std::string_view kBearer = "Bearer ";
  for (const Header& h : req.headers) {
    if (iequal(h.name, "authorization") && h.value.starts_with(kBearer) &&
        same_secret(std::string_view(h.value).substr(kBearer.size()), secret)) {
      return true;
    }
  }
  // The pages put the key into their addresses encoded; a browser then also
  // escapes the apostrophe that encodeURIComponent leaves as it is.
  const std::string encoded = uri_component(secret);
  std::string browser_form;
  for (char c : encoded) {
    if (c == '\'') {
      browser_form += "%27";
    } else {
      browser_form.push_back(c);
    }
  }
  // Every "key=" is tried with every form, so the time taken does not tell
  // where a guess went wrong.
  constexpr std::string_view kKey = "key=";
  std::string_view url = req.url;
  bool found = false;
  for (std::size_t at = url.find(kKey); at != std::string_view::npos; at = url.find(kKey, at + 1)) {
    std::string_view rest = url.substr(at + kKey.size());
    for (std::string_view form : {secret, std::string_view(encoded), std::string_view(browser_form)}) {
      found |= same_secret(rest.substr(0, form.size()), form);
    }
  }
  return found;
}

bool admin_url(std::string_view url) {
  return url.starts_with("/admin") || url.starts_with("/settings") || url.starts_with("/catalog") ||
         url.starts_with("/search") || url.starts_with("/install");
}

std::optional<Reply> admin_gate(const Request& req, const Config& config) {
  if (!admin_url(req.url)) return std::nullopt;
  bool admitted;
  if (from_another_site(req) && !top_level_navigation(req)) {
    admitted = false;
  } else if (!config.admin_key.empty()) {
    admitted = auth_ok(req, config.admin_key);
  } else {
    admitted = loopback_peer(req.peer) && loopback_host(req.header("host"));
  }
  if (admitted) return std::nullopt;
  if (req.method == "GET" && login_page_url(req.url)) return page_resp(login_page());
  return refused(kAdminRefused);
}

std::optional<Reply> token_gate(const Request& req, const Config& config) {
  if (!req.url.starts_with("/v1/")) return std::nullopt;
  if (config.api_tokens.empty()) return std::nullopt;
  for (const ApiToken& t : config.api_tokens) {
    if (!t.token.empty() && auth_ok(req, t.token)) return std::nullopt;
  }
  return refused(kTokenRefused);
}

}  // namespace vt::server
