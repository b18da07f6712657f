#include "server/core/usage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace vt::server {

using nlohmann::json;

Locked<UsageMap>& usage_map() {
  static Locked<UsageMap> map;
  return map;
}

UsageMap usage_snapshot() { return usage_map().copy(); }

std::optional<UsageMap> parse_usage(std::string_view text) {
  // Strict parse: trailing text and invalid UTF-8 are errors; a repeated key
  // keeps its last value.
  // The parser takes a NUL byte for the end of the text; valid JSON never
  // holds one, so whatever follows it would be silently ignored.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  UsageMap out;
  for (auto& [id, value] : doc.items()) {
    if (!value.is_array() || value.size() != 2) return std::nullopt;
    // Only plain non-negative integers: negative, fractional and exponent
    // forms parse as other number kinds.
    if (!value[0].is_number_unsigned() || !value[1].is_number_unsigned()) return std::nullopt;
    out[id] = {value[0].get<std::uint64_t>(), value[1].get<std::uint64_t>()};
  }
  return out;
}

std::string usage_json(const UsageMap& map) {
  json doc = json::object();
  for (const auto& [id, c] : map) doc[id] = json::array({c.requests, c.tokens});
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

bool read_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace

bool write_file_atomic(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

void load_usage(const std::string& models_root) {
  std::string text;
  if (!read_file(models_root + "/usage.json", text)) return;
  if (auto parsed = parse_usage(text)) usage_map().replace(std::move(*parsed));
}

void record_usage(const std::string& models_root, const std::string& model_id,
                  std::uint64_t completion_tokens) {
  UsageMap copy;
  {
    auto map = usage_map().lock();
    UsageCounts& c = (*map)[model_id];
    c.requests += 1;  // unsigned: wraps near 2^64
    c.tokens += completion_tokens;
    copy = *map;
  }
  write_file_atomic(models_root + "/usage.json", usage_json(copy));
}

}  // namespace vt::server
