// Internal to the HTTP layer: the request parser. It keeps only what the
// program is handed (request line, header fields, body), in the form the
// program takes them, and bounds what a head may cost in fields as well as in
// bytes: past `max_fields` fields it stops with header_limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "server/http/http.hpp"

namespace vt::server {

struct RequestParser final : boost::beast::http::basic_parser<true> {
  explicit RequestParser(std::size_t max_fields_allowed) : max_fields(max_fields_allowed) {}

  std::size_t max_fields;
  std::string method_text;  // empty until the request line is parsed
  std::string target;
  unsigned version = 11;
  std::vector<Header> headers;
  std::string body;
  // Set while a body the program left unread is skipped: its bytes go.
  bool discard_body = false;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb verb, string_view verb_text, string_view target_text,
                       int http_version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_text, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override;
  void on_finish_impl(error_code&) override {}
};

}  // namespace vt::server
