#include "server/http/request_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace vt::server {

namespace http = boost::beast::http;

void RequestParser::on_request_impl(http::verb, string_view verb_text, string_view target_text, int http_version,
                                    error_code&) {
  method_text = std::string(verb_text);
  target = std::string(target_text);
  version = static_cast<unsigned>(http_version);
}

void RequestParser::on_field_impl(http::field, string_view name_text, string_view value, error_code& ec) {
  // The trailer of a chunked body comes after the program has the head; it
  // is bounded by the connection's buffer and kept nowhere.
  if (is_header_done()) return;
  if (headers.size() == max_fields) {
    ec = http::error::header_limit;
    return;
  }
  headers.push_back({std::string(name_text), std::string(value)});
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
  // The length is within the body limit, which the base checked.
  if (!discard_body && content_length) body.reserve(static_cast<std::size_t>(*content_length));
}

std::size_t RequestParser::on_body_impl(string_view data, error_code&) {
  if (!discard_body) body.append(data.data(), data.size());
  return data.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) {
  return on_body_impl(data, ec);
}

}  // namespace vt::server
