/*
 * Copies the shared install record once, then writes its six fields as one JSON object, so every
 * field of a reply comes from the same copy, whatever the job's thread writes meanwhile.
 */
#include <cmath>

#include <nlohmann/json.hpp>

#include "server/http/reply.hpp"
#include "server/install/energy.hpp"
#include "server/install/install.hpp"

namespace vt::server {

Reply handle_install_status(Request&, ServerCtx& ctx) {
  const InstallStatus status = ctx.install->copy();
  nlohmann::json reply = nlohmann::json::object();
  reply["done"] = status.done;
  reply["error"] = status.error;
  reply["model"] = status.model;
  reply["ok"] = status.ok;
  reply["pct"] = r1(status.pct);  // written as null when not finite
  reply["phase"] = status.phase;
  return json_resp(dump_json(reply));
}

}  // namespace vt::server
