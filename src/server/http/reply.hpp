// Building replies and reading requests: the conventions every handler shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/http/http.hpp"

namespace vt::server {

// A JSON reply: status 200, the body unchanged, then Content-Type and the two
// CORS headers from the live configuration. Callers needing 401 or 429 change
// only the status.
Reply json_resp(std::string body);

// Compact JSON text: keys as the value holds them (nlohmann::json sorts them
// in byte order), non-ASCII written as is, invalid UTF-8 replaced.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

// The error object {"error": text} through json_resp.
Reply error_resp(std::string_view text);

// 404 "not found", plain text, no CORS headers.
Reply not_found();

// A built-in HTML page: status 200, no CORS headers, never to be framed.
Reply page_resp(std::string_view html);

// The Access-Control-Allow-Origin value for a stored cors_origins: "*" when it
// is empty or could not travel as a header value (controls, non-ASCII).
std::string allowed_origin(std::string_view cors_origins);

// The deepest nesting of arrays and objects that a JSON text from a peer may
// have. Every body and reply the server reads stays within a few levels; the
// margin is for clients that send more than it reads (tool schemas). Beyond
// it a text counts as not JSON: the parser would keep a frame and a value per
// level, some eighty times the text's size.
inline constexpr std::size_t kMaxJsonDepth = 64;
// The most values (the text's own, and each array element and member value)
// that a JSON text from a peer may have. The parser keeps a record of up to
// some 160 bytes for a value of two or three bytes of text, so a text at the
// size cap of bodies and replies (16 MiB) could cost forty times its size;
// within this count it costs at most a few times the cap. No body or reply
// that the server has a use for comes near it. Beyond it a text counts as not
// JSON.
inline constexpr std::size_t kMaxJsonValues = std::size_t{1} << 18;

// One JSON text, white space around it allowed, as a reply from an outside
// service must be. Discarded for anything else, including a NUL byte (the
// parser would take it for the end of the text), a byte-order mark (which
// the parser would pass over), nesting deeper than kMaxJsonDepth and more
// than `max_values` values.
nlohmann::json parse_json_text(std::string_view text, std::size_t max_values = kMaxJsonValues);

// The request body as a JSON object: the whole body read as UTF-8 text and
// parsed; a body that is not UTF-8, does not parse, nests deeper than
// kMaxJsonDepth, has more than kMaxJsonValues values, or is not an object
// gives the empty object.
nlohmann::json read_json_body(Request& req);

// Fields of a parsed body; a field of another JSON type counts as absent.
std::optional<std::string> json_string(const nlohmann::json& obj, std::string_view key);
std::optional<bool> json_bool(const nlohmann::json& obj, std::string_view key);
// A JSON number of any form, as a double.
std::optional<double> json_number(const nlohmann::json& obj, std::string_view key);
// An integer written without sign, fraction or exponent, at most max.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& obj, std::string_view key,
                                           std::uint64_t max);

bool valid_utf8(std::string_view text);

// Percent-decoding for query values: "+" is a space, "%XX" a character
// U+0000..U+00FF, and every other byte b the character U+00bb. The result is
// UTF-8 text.
std::string url_decode(std::string_view text);

// The value of the first "&"-separated piece beginning "q=".
std::optional<std::string> query_q(std::string_view query);

}  // namespace vt::server
