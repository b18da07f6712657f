// serve <models_root> [port]: the local model server.
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/check.hpp"
#include "server/admin/config_store.hpp"
#include "server/admin/update.hpp"
#include "server/chat/models.hpp"
#include "server/core/context.hpp"
#include "server/core/usage.hpp"
#include "server/http/http_server.hpp"
#include "server/http/reply.hpp"
#include "server/loop.hpp"

namespace vt::server {
namespace {

int serve(int argc, char** argv) {
  // The models root is required; the port is optional and is passed on as text for config_startup
  // to read.
  if (argc < 2) {
    std::fputs("usage: serve <models_root> [port]\n", stderr);
    return 1;
  }
  // Every argument must be valid UTF-8 before any of them is used.
  for (int i = 1; i < argc; ++i) {
    check(valid_utf8(argv[i]), "serve: arguments must be UTF-8 text");
  }
  const std::string models_root = argv[1];
  std::optional<std::string> port_arg;
  if (argc > 2) port_arg = argv[2];

  const Config start = config_startup(models_root, port_arg);
  spawn_updater();
  load_usage(models_root);

  const std::string address = start.bind + ":" + std::to_string(start.port);
  auto bound = HttpServer::bind(address);
  if (auto* error = std::get_if<std::string>(&bound)) fail("failed to bind port: " + *error);
  std::unique_ptr<HttpServer> server = std::move(std::get<std::unique_ptr<HttpServer>>(bound));
  server->start();

  ServerCtx ctx;
  ctx.models_root = models_root;
  ctx.listen_bind = start.bind;
  ctx.listen_port = start.port;
  ctx.install = std::make_shared<Locked<InstallStatus>>();

  // The ready line is written only after the listener is bound and started, and it is flushed at
  // once, so a reader of standard output can connect as soon as it sees the line.
  const std::string ready = ready_line(address, list_models(models_root));
  check(std::fputs(ready.c_str(), stdout) >= 0 && std::fflush(stdout) == 0,
        "failed to write the ready line");

  std::string error = run_loop(*server, ctx);
  ctx.install.reset();
  ctx.current_model.reset();
  // The listener can no longer accept: leaving quietly would look like a
  // normal stop to whatever supervises the server.
  fail("the server stopped accepting connections: " + error);
}

}  // namespace
}  // namespace vt::server

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed connection fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return vt::run_main([&] { return vt::server::serve(argc, argv); });
}
