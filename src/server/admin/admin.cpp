/*
 * Serves the admin API: reading the settings with secrets masked, saving changed settings, and
 * listing, creating and revoking API tokens. Each handler copies the live configuration through
 * cfg(), changes the copy, then writes it with save_config and installs it with publish_config.
 * Saving settings and revoking a token install the copy even when the write fails, while a new
 * token is installed only once it has been written. Tokens are drawn from getrandom and shown
 * masked in the settings reply but whole in the token list.
 */
#include "server/admin/admin.hpp"

#include <sys/random.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "server/admin/config_store.hpp"
#include "server/admin/update.hpp"
#include "server/http/reply.hpp"

namespace vt::server {

namespace {

using nlohmann::json;

// An unset secret stays empty, so a client can tell "not set" from "set" without ever seeing the
// value.
std::string mask_secret(const std::string& secret) {
  return secret.empty() ? std::string() : std::string(kSecretMask);
}

// Only bytes below 0x20 and DEL count; bytes from 0x80 up pass, so UTF-8 text is accepted.
bool has_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Stricter than has_control: any byte from 0x7f up fails as well, so non-ASCII text is refused.
bool printable_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Saves the new configuration and puts it in place even when the file could
// not be written, so a revocation takes effect at once; the reply then says
// the change will not survive a restart.
std::optional<Reply> save_and_replace(ServerCtx& ctx, Config config) {
  // The file is written first, but the copy is published whatever the outcome.
  SaveResult saved = save_config(ctx.models_root, config);
  publish_config(std::move(config));
  if (!saved.ok) return error_resp("settings applied but not saved: " + saved.error);
  return std::nullopt;
}

// Steps over whole characters by skipping continuation bytes (10xxxxxx). For "héllo" and chars 2,
// i goes 0→1 for "h", then 1→3 for the two bytes of "é", giving 3 bytes, "hé".
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size() && seen < chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
    ++seen;
  }
  return i;
}

// Counts every byte that is not a continuation byte, so each UTF-8 character is counted once.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) != 0x80) ++n;
  }
  return n;
}

// The settings view of a token, with the token masked.
json token_record_fields(const ApiToken& t) {
  json obj = json::object();
  obj["label"] = t.label;
  obj["token"] = mask_token(t.token);
  return obj;
}

// Ordered JSON so that "token" comes before "label" in the output; the token is unmasked.
nlohmann::ordered_json token_record(const ApiToken& t) {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  obj["token"] = t.token;
  obj["label"] = t.label;
  return obj;
}

}  // namespace

// 18 bytes become 36 hex digits, giving a 40-character token with the "vrl_" prefix.
std::optional<std::string> make_token() {
  unsigned char bytes[18];
  ssize_t got;
  do {
    got = ::getrandom(bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token = "vrl_";
  for (unsigned char b : bytes) {
    // High nibble first, so each byte becomes two digits.
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0f]);
  }
  return token;
}

std::string mask_token(std::string_view token) {
  std::size_t chars = utf8_length(token);
  // A 40-character token shows 8 characters, a 10-character one shows 5, and a 1-character one
  // shows none, leaving just "…".
  std::size_t shown = chars >= 16 ? 8 : chars / 2;
  return std::string(token.substr(0, utf8_prefix_bytes(token, shown))) + "…";
}

Reply handle_admin_config(Request&, ServerCtx&) {
  // A snapshot copy; later publishes do not change it.
  Config c = cfg();
  json obj = json::object();
  obj["port"] = c.port;
  obj["bind"] = c.bind;
  obj["admin_key"] = mask_secret(c.admin_key);
  json tokens = json::array();
  for (const ApiToken& t : c.api_tokens) tokens.push_back(token_record_fields(t));
  obj["api_tokens"] = std::move(tokens);
  obj["default_model"] = c.default_model;
  obj["cors_origins"] = c.cors_origins;
  obj["max_tokens_cap"] = c.max_tokens_cap;
  obj["rate_limit_rpm"] = c.rate_limit_rpm;
  obj["log_prompts"] = c.log_prompts;
  obj["carbon_token"] = mask_secret(c.carbon_token);
  obj["auto_update"] = c.auto_update;
  obj["update_available"] = update_notice();
  obj["build"] = build_number();
  obj["version"] = std::string(kProgramVersion);
  return json_resp(dump_json(obj));
}

Reply handle_admin_save(Request& req, ServerCtx& ctx) {
  // The two free-text fields are checked before anything is applied, so a refused body leaves the
  // configuration untouched.
  json body = read_json_body(req);
  Config c = cfg();

  std::optional<std::string> cors = json_string(body, "cors_origins");
  if (cors && !printable_ascii(*cors)) {
    return error_resp("cors_origins must be printable ASCII text (no control characters)");
  }
  std::optional<std::string> carbon = json_string(body, "carbon_token");
  if (carbon && has_control(*carbon)) {
    return error_resp("carbon_token must not contain control characters");
  }

  // A field changes only when the body carries it in the accepted form; absent keys keep their
  // current values.
  if (auto v = json_unsigned(body, "port", 65535)) c.port = static_cast<std::uint16_t>(*v);
  if (auto v = json_string(body, "bind")) c.bind = *v;
  // The configuration reply shows a set secret as the mask; a client that
  // sends that object back must not make the mask the secret.
  if (auto v = json_string(body, "admin_key"); v && *v != kSecretMask) c.admin_key = *v;
  if (auto v = json_string(body, "default_model")) c.default_model = *v;
  if (cors) c.cors_origins = *cors;
  if (auto v = json_unsigned(body, "max_tokens_cap", UINT32_MAX)) c.max_tokens_cap = static_cast<std::uint32_t>(*v);
  if (auto v = json_unsigned(body, "rate_limit_rpm", UINT32_MAX)) c.rate_limit_rpm = static_cast<std::uint32_t>(*v);
  if (auto v = json_bool(body, "log_prompts")) c.log_prompts = *v;
  // Like admin_key, the mask text sent back unchanged keeps the stored token.
  if (carbon && *carbon != kSecretMask) c.carbon_token = *carbon;
  if (auto v = json_bool(body, "auto_update")) c.auto_update = *v;

  // Against the address the listener uses, not the stored one: a port
  // changed and changed back still needs no restart.
  bool restart_needed = c.port != ctx.listen_port || c.bind != ctx.listen_bind;
  // On a failed write the new settings are already live, and the error reply says so.
  if (auto failed = save_and_replace(ctx, std::move(c))) return *failed;
  json reply = json::object();
  reply["ok"] = true;
  reply["restart_needed"] = restart_needed;
  return json_resp(dump_json(reply));
}

Reply handle_admin_tokens(Request&, ServerCtx&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Unlike the settings reply, this list carries each token in full.
  for (const ApiToken& t : cfg().api_tokens) list.push_back(token_record(t));
  return json_resp(dump_json(list));
}

Reply handle_token_new(Request& req, ServerCtx& ctx) {
  json body = read_json_body(req);
  std::string label = "token";
  // A missing or empty label becomes "token".
  if (auto v = json_string(body, "label"); v && !v->empty()) label = *v;
  std::optional<std::string> token = make_token();
  if (!token) return error_resp("could not create a token: the secure random source failed");
  ApiToken entry{*token, label};
  Config c = cfg();
  c.api_tokens.push_back(entry);
  // A token that only lives in memory would close /v1/ with a secret that
  // the reply cannot show and the next start forgets: it is dropped again.
  SaveResult saved = save_config(ctx.models_root, c);
  if (!saved.ok) return error_resp("token not saved: " + saved.error);
  publish_config(std::move(c));
  // The reply carries the new token unmasked.
  return json_resp(dump_json(token_record(entry)));
}

Reply handle_token_revoke(Request& req, ServerCtx& ctx) {
  json body = read_json_body(req);
  // A body without a token string removes only entries whose token is empty, and the configuration
  // is still saved.
  std::string token = json_string(body, "token").value_or(std::string());
  Config c = cfg();
  // Every entry with equal text is removed, duplicates included.
  std::erase_if(c.api_tokens, [&](const ApiToken& t) { return t.token == token; });
  if (auto failed = save_and_replace(ctx, std::move(c))) return *failed;
  // Reported as ok even when no entry matched.
  return json_resp(R"({"ok":true})");
}

}  // namespace vt::server
