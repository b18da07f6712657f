/*
 * Finds a request header by name, comparing names after folding only ASCII A to Z to lower case,
 * so any other byte must match exactly.
 */
#include "server/http/http.hpp"

namespace vt::server {

namespace {
bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// Scans in stored order and returns the first match, so later values of a repeated header are
// never seen here.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequal_ascii(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace vt::server
