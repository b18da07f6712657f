// The built-in pages and the API description, embedded at build time (web/).
#pragma once

#include <string_view>

namespace vt::server {

std::string_view chat_page();
std::string_view login_page();
std::string_view settings_page();
std::string_view usage_page();
std::string_view models_page();
std::string_view api_page();
std::string_view help_page();
std::string_view openapi_spec();

}  // namespace vt::server
