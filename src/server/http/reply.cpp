#include "server/http/reply.hpp"

#include "server/core/config.hpp"

namespace vt::server {

std::string allowed_origin(std::string_view cors_origins) {
  if (cors_origins.empty()) return "*";
  for (unsigned char c : cors_origins) {
    if (c < 0x20 || c >= 0x7f) return "*";
  }
  return std::string(cors_origins);
}

Reply json_resp(std::string body) {
  Reply reply;
  reply.status = 200;
  reply.headers = {
      {"Content-Type", "application/json"},
      {"Access-Control-Allow-Origin", allowed_origin(cfg().cors_origins)},
      {"Access-Control-Allow-Headers", "*"},
  };
  reply.body = std::move(body);
  return reply;
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Reply error_resp(std::string_view text) {
  nlohmann::json obj = nlohmann::json::object();
  obj["error"] = std::string(text);
  return json_resp(dump_json(obj));
}

Reply not_found() {
  Reply reply;
  reply.status = 404;
  reply.headers = {{"Content-Type", "text/plain; charset=UTF-8"}};
  reply.body = "not found";
  return reply;
}

Reply page_resp(std::string_view html) {
  Reply reply;
  reply.status = 200;
  // An admin key in a page's address must never travel to the CDN the pages
  // load their libraries from.
  // No other site may frame a page and steer its clicks.
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"},
                   {"Referrer-Policy", "no-referrer"},
                   {"X-Frame-Options", "DENY"},
                   {"Content-Security-Policy", "frame-ancestors 'none'"}};
  reply.body = std::string(html);
  return reply;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

namespace {

// Whether the text keeps within kMaxJsonDepth levels of nesting and
// `max_values` values. Values are counted as the parser will meet them: the
// text's own, the first item of each array or object that has one, and one
// more after each comma. Brackets and commas inside strings do not count;
// where the text stops being JSON the parser stops too, so it never keeps
// more than these counts.
bool within_json_limits(std::string_view text, std::size_t max_values) {
  std::size_t depth = 0;
  std::size_t values = 1;
  bool opened = false;  // a container was opened and its first item may follow
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    bool first_item = opened && c != ']' && c != '}';
    opened = false;
    if ((first_item || c == ',') && ++values > max_values) return false;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
      opened = true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

nlohmann::json parse_json_text(std::string_view text, std::size_t max_values) {
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF") ||
      !within_json_limits(text, max_values)) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json read_json_body(Request& req) {
  std::string body = req.read_body ? req.read_body() : std::string();
  // The parser takes a NUL byte for the end of the text; valid JSON never
  // holds one, so a body with one does not parse.
  if (!valid_utf8(body) || body.find('\0') != std::string::npos || !within_json_limits(body, kMaxJsonValues)) {
    return nlohmann::json::object();
  }
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

namespace {
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> json_string(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> json_bool(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> json_number(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& obj, std::string_view key,
                                           std::uint64_t max) {
  const nlohmann::json* v = member(obj, key);
  // The parser keeps an integer without a minus sign as unsigned; "-0", a
  // fraction, an exponent or a value past 2^64-1 is another kind of number.
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  std::uint64_t value = v->get<std::uint64_t>();
  if (value > max) return std::nullopt;
  return value;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_latin1(std::string& out, unsigned value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else {
    out.push_back(static_cast<char>(0xc0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3f)));
  }
}

}  // namespace

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    if (c == '%' && text.size() - i >= 3) {
      char a = text[i + 1];
      char b = text[i + 2];
      int value = -1;
      if (hex_value(a) >= 0 && hex_value(b) >= 0) {
        value = hex_value(a) * 16 + hex_value(b);
      } else if (a == '+' && hex_value(b) >= 0) {
        value = hex_value(b);
      }
      if (value >= 0) {
        append_latin1(out, static_cast<unsigned>(value));
        i += 3;
      } else {
        out.push_back('%');
        ++i;
      }
      continue;
    }
    append_latin1(out, static_cast<unsigned char>(c));
    ++i;
  }
  return out;
}

std::optional<std::string> query_q(std::string_view query) {
  std::size_t start = 0;
  while (true) {
    std::size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (piece.starts_with("q=")) return std::string(piece.substr(2));
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

}  // namespace vt::server
