// The one process-wide record of the install job's progress.
#pragma once

#include <memory>
#include <string>

#include "common/check.hpp"

namespace vt::server {

struct InstallStatus {
  std::string model;
  std::string phase;
  std::string error;
  double pct = 0.0;
  bool done = false;
  bool ok = false;

  bool running() const { return !phase.empty() && !done; }
};

using SharedInstallStatus = std::shared_ptr<Locked<InstallStatus>>;

}  // namespace vt::server
