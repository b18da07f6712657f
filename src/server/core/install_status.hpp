// The one process-wide record of the install job's progress, shared by the
// HTTP front and the install jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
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
  // Jobs for different install names may overlap: the one accepted last
  // owns the record (an earlier job's updates are dropped), and every job
  // still running keeps the server busy. One install name has at most one
  // job at a time.
  std::uint64_t job = 0;                // number of the job that owns the record
  std::set<std::string> running_names;  // install names of jobs not yet finished

  bool running() const { return !running_names.empty() || (!phase.empty() && !done); }
};

using SharedInstallStatus = std::shared_ptr<Locked<InstallStatus>>;

}  // namespace vt::server
