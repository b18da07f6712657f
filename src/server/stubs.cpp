// Stand-ins for handlers that live in other files of the server. Each is a
// weak definition: the real one, when its object file is linked, wins.
#include "server/handlers.hpp"
#include "server/reply.hpp"

#define VT_WEAK __attribute__((weak))

namespace vt::server {

namespace {
Reply not_implemented() { return error_resp("not implemented"); }
}  // namespace

VT_WEAK std::vector<ModelEntry> list_models(const std::string&) { return {}; }
VT_WEAK void load_usage(const std::string&) {}

VT_WEAK Reply handle_models(Request&, ServerCtx&) { return not_implemented(); }
VT_WEAK std::optional<Reply> handle_chat(Request&, ServerCtx&) { return not_implemented(); }
VT_WEAK Reply handle_admin_usage(Request&, ServerCtx&) { return not_implemented(); }
VT_WEAK Reply handle_catalog(Request&, ServerCtx&) { return not_implemented(); }
VT_WEAK Reply handle_search(Request&, ServerCtx&) { return not_implemented(); }
VT_WEAK Reply handle_install(Request&, ServerCtx&) { return not_implemented(); }
VT_WEAK Reply handle_install_status(Request&, ServerCtx&) { return not_implemented(); }

VT_WEAK std::string_view chat_page() { return ""; }
VT_WEAK std::string_view login_page() { return ""; }
VT_WEAK std::string_view settings_page() { return ""; }
VT_WEAK std::string_view usage_page() { return ""; }
VT_WEAK std::string_view models_page() { return ""; }
VT_WEAK std::string_view api_page() { return ""; }
VT_WEAK std::string_view help_page() { return ""; }
VT_WEAK std::string_view openapi_spec() { return "{}"; }

}  // namespace vt::server
