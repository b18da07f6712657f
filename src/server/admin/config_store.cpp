/*
 * Stores the server configuration in config.toml and loads it again. Writing builds the TOML text
 * by hand (config_to_toml with its string escaping), then save_config puts it in a temporary file,
 * syncs it and renames it over the real one. Reading takes the raw bytes with read_file, checks
 * that they are UTF-8 and parses them with toml++; parse_config then reads each known key with
 * type and range checks, and the first failure ends it. config_startup ties these together: parse
 * an existing file, or on a first run write the defaults with the port argument, then publish the
 * result.
 */
#include "server/admin/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <toml++/toml.h>

#include "common/check.hpp"
#include "server/http/reply.hpp"

namespace vt::server {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A TOML basic string; texts with nothing to escape come out as "text".
void append_toml_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void line(std::string& out, std::string_view key, std::string_view text_value) {
  out += key;
  out += " = ";
  append_toml_string(out, text_value);
  out.push_back('\n');
}

// For numbers, booleans and the empty array, written unquoted.
void line_raw(std::string& out, std::string_view key, std::string_view raw) {
  out += key;
  out += " = ";
  out += raw;
  out.push_back('\n');
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Reads an integer key in [0, max]; false with a reason otherwise.
template <class T>
bool read_uint(const toml::node& node, std::string_view key, T& out, std::string& error) {
  // Null when the node is not a TOML integer (a float or a string, for example), which fails the
  // same way as a value out of range.
  const auto* v = node.as_integer();
  // The largest value T can hold: 65535 for a 16-bit port and 4294967295 for the 32-bit fields.
  // Both fit in int64, so the comparison is exact; port = 70000 gives "port: expected an integer
  // from 0 to 65535".
  constexpr std::int64_t max = static_cast<std::int64_t>(std::numeric_limits<T>::max());
  if (v == nullptr || v->get() < 0 || v->get() > max) {
    error = std::string(key) + ": expected an integer from 0 to " + std::to_string(max);
    return false;
  }
  out = static_cast<T>(v->get());
  return true;
}

bool read_text(const toml::node& node, std::string_view key, std::string& out, std::string& error) {
  const auto* v = node.as_string();
  if (v == nullptr) {
    error = std::string(key) + ": expected a string";
    return false;
  }
  out = v->get();
  return true;
}

bool read_bool(const toml::node& node, std::string_view key, bool& out, std::string& error) {
  const auto* v = node.as_boolean();
  if (v == nullptr) {
    error = std::string(key) + ": expected true or false";
    return false;
  }
  out = v->get();
  return true;
}

// Accepts two shapes: the table form that config_to_toml writes, or a two-element array ["token",
// "label"].
bool read_token(const toml::node& node, std::size_t index, ApiToken& out, std::string& error) {
  const std::string where = "api_tokens[" + std::to_string(index) + "]";
  if (const auto* table = node.as_table()) {
    const toml::node* token = table->get("token");
    const toml::node* label = table->get("label");
    // Both keys must be present and both must be strings; an empty string is allowed.
    if (token == nullptr || label == nullptr || !token->is_string() || !label->is_string()) {
      error = where + ": expected string values token and label";
      return false;
    }
    out.token = token->as_string()->get();
    out.label = label->as_string()->get();
    return true;
  }
  if (const auto* pair = node.as_array()) {
    if (pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) {
      error = where + ": expected a pair of strings, token and label";
      return false;
    }
    out.token = (*pair)[0].as_string()->get();
    out.label = (*pair)[1].as_string()->get();
    return true;
  }
  error = where + ": expected a table with token and label";
  return false;
}

enum class ReadOutcome { ok, missing, failed };

ReadOutcome read_file(const std::string& path, std::string& text, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // No file there, or no such directory: a first run.
    if (err == ENOENT || err == ENOTDIR) return ReadOutcome::missing;
    error = errno_text(err);
    return ReadOutcome::failed;
  }
  text.clear();
  // Reads in 64 KiB pieces until end of file, retrying reads interrupted by a signal.
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno);
      ::close(fd);
      return ReadOutcome::failed;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::ok;
}

// A write may accept only part of the text, so the loop resumes after the bytes written until
// nothing is left.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string config_path(const std::string& models_root) { return models_root + "/config.toml"; }

std::string config_to_toml(const Config& c) {
  std::string out;
  line_raw(out, "port", std::to_string(c.port));
  line(out, "bind", c.bind);
  line(out, "admin_key", c.admin_key);
  // A non-empty list is written after all plain keys instead, because in TOML every key after an
  // [[api_tokens]] header belongs to that token's table.
  if (c.api_tokens.empty()) line_raw(out, "api_tokens", "[]");
  line(out, "default_model", c.default_model);
  line(out, "cors_origins", c.cors_origins);
  line_raw(out, "max_tokens_cap", std::to_string(c.max_tokens_cap));
  line_raw(out, "rate_limit_rpm", std::to_string(c.rate_limit_rpm));
  line_raw(out, "log_prompts", bool_text(c.log_prompts));
  line(out, "carbon_token", c.carbon_token);
  line_raw(out, "auto_update", bool_text(c.auto_update));
  for (const ApiToken& t : c.api_tokens) {
    out += "\n[[api_tokens]]\n";
    line(out, "token", t.token);
    line(out, "label", t.label);
  }
  return out;
}

ConfigParse parse_config(std::string_view text) {
  ConfigParse result;
  // Checked before parsing, so non-UTF-8 input gets a plain reason rather than a parser error.
  if (!valid_utf8(text)) {
    result.error = "not UTF-8 text";
    return result;
  }
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The error message gives the line and column where toml++ reports the problem.
    const auto& where = e.source().begin;
    result.error = std::string(e.description()) + " (line " + std::to_string(where.line) +
                   ", column " + std::to_string(where.column) + ")";
    return result;
  }
  Config c;
  std::string& err = result.error;
  // Keys with no branch below are skipped without error, and any key missing from the file keeps
  // the default from Config.
  for (auto&& [key_node, node] : table) {
    std::string_view key = key_node.str();
    bool ok = true;
    // T is deduced from each field, so the allowed range follows the field's own type.
    if (key == "port") ok = read_uint(node, key, c.port, err);
    else if (key == "bind") ok = read_text(node, key, c.bind, err);
    else if (key == "admin_key") ok = read_text(node, key, c.admin_key, err);
    else if (key == "default_model") ok = read_text(node, key, c.default_model, err);
    else if (key == "cors_origins") ok = read_text(node, key, c.cors_origins, err);
    else if (key == "max_tokens_cap") ok = read_uint(node, key, c.max_tokens_cap, err);
    else if (key == "rate_limit_rpm") ok = read_uint(node, key, c.rate_limit_rpm, err);
    else if (key == "log_prompts") ok = read_bool(node, key, c.log_prompts, err);
    else if (key == "carbon_token") ok = read_text(node, key, c.carbon_token, err);
    else if (key == "auto_update") ok = read_bool(node, key, c.auto_update, err);
    else if (key == "api_tokens") {
      const auto* list = node.as_array();
      if (list == nullptr) {
        err = "api_tokens: expected an array";
        ok = false;
      } else {
        // Stops at the first bad entry; read_token has already set the reason in err.
        for (std::size_t i = 0; ok && i < list->size(); ++i) {
          ApiToken t;
          ok = read_token((*list)[i], i, t, err);
          if (ok) c.api_tokens.push_back(std::move(t));
        }
      }
    }
    // Returns without a config, which tells the caller the text was refused.
    if (!ok) return result;
  }
  result.config = std::move(c);
  return result;
}

// "+8080" gives 8080. "70000" fails at its fifth digit, because the limit is checked after every
// digit, and that check also keeps the value far from overflowing 32 bits. "-1", "" and a lone "+"
// give none.
std::optional<std::uint16_t> parse_port_arg(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Config config_startup(const std::string& models_root, const std::optional<std::string>& port_arg) {
  const std::string path = config_path(models_root);
  std::string text;
  std::string error;
  Config config;
  switch (read_file(path, text, error)) {
    case ReadOutcome::ok: {
      ConfigParse parsed = parse_config(text);
      check(parsed.config.has_value(),
            [&] { return "invalid configuration " + path + ": " + parsed.error; });
      config = std::move(*parsed.config);
      break;
    }
    case ReadOutcome::failed:
      // Any read error other than absence is treated like an invalid file.
      fail("invalid configuration " + path + ": " + error);
    case ReadOutcome::missing: {
      // The port argument is used only when the file is created; after that the file's port
      // applies. An argument that does not parse is ignored and the default port stays.
      if (port_arg) {
        if (auto port = parse_port_arg(*port_arg)) config.port = *port;
      }
      // The result is ignored: start-up continues with the defaults even if the file could not be
      // written.
      save_config(models_root, config);  // a root that cannot be written still serves
      break;
    }
  }
  publish_config(config);
  return config;
}

SaveResult save_config(const std::string& models_root, const Config& config) {
  SaveResult result;
  const std::string path = config_path(models_root);
  const std::string text = config_to_toml(config);
  // Settings sent by a client may hold bytes that are not UTF-8; they are refused here so that the
  // written file always stays readable.
  if (!valid_utf8(text)) return {false, "a setting is not UTF-8 text"};

  // mkostemp creates the file for its owner alone from the first byte on.
  std::string temp = models_root + "/.config.toml.XXXXXX";
  // mkostemp fills in the X's in temp in place. The file sits in the same directory, so the rename
  // below stays within one file system.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return {false, errno_text(errno)};
  // fsync makes the contents reach the disk before the name is switched over to them.
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  // Captured at once, because close and rename may overwrite errno.
  int err = errno;
  // A close failure counts only when nothing failed before, so the first cause is the one
  // reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return {false, errno_text(err)};
  }
  // A default SaveResult means success.
  return result;
}

}  // namespace vt::server
