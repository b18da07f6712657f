// What the request loop hands to the route handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/core/install_status.hpp"

namespace vt::server {

struct Loaded;  // the loaded-model bundle of the chat road

struct ServerCtx {
  std::string models_root;
  // The address the listener is bound to (a settings change of port or bind
  // needs a restart only when it differs from these).
  std::string listen_bind;
  std::uint16_t listen_port = 0;
  SharedInstallStatus install;
  // The one loaded model, owned by the main thread; null when none is loaded.
  std::shared_ptr<Loaded> current_model;
  // Seeds the sampler of each generation; unset, the wall clock does. Tests
  // fix it to make sampled replies repeatable.
  std::function<std::uint64_t()> sampler_seed;
};

}  // namespace vt::server
