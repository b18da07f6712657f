// Installing a model: from the registry's pre-compressed copy, or from the
// hub's checkpoint through the export tool, on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/core/context.hpp"
#include "server/core/install_status.hpp"
#include "server/http/http.hpp"

namespace vt::server {

// POST /install and GET /install/status.
Reply handle_install(Request& req, ServerCtx& ctx);
Reply handle_install_status(Request& req, ServerCtx& ctx);

// What one install job puts where.
struct InstallRequest {
  std::string name;           // install name: the new model directory's name
  std::string hub_repo;       // hub repository to download from
  std::string template_name;  // chat-template family for meta.json; "auto": none
  std::string label;          // display name for meta.json
  bool force_recompress = false;
  bool operator==(const InstallRequest&) const = default;
};

// A hub repository id: letters, digits, ".", "_", "-", at most one "/", not
// starting with ".", 1 to 96 characters.
bool valid_hub_repo(std::string_view repo);

// The request a POST /install body asks for, or none ("no model specified").
std::optional<InstallRequest> parse_install_request(const nlohmann::json& body);

struct InstallJob {
  InstallRequest request;
  std::string models_root;
  SharedInstallStatus status;
  std::uint64_t number = 0;  // the job's number in the status record
  // Called with a copy of the record after each update the job makes
  // (tests follow the progress through it).
  std::function<void(const InstallStatus&)> observe;
  double last_pct = 1.0;
  bool finished = false;  // finish_install has run
};

// Resets the record for a newly accepted job and returns the job's number;
// none, with the record untouched, while a job for the same install name
// runs.
std::optional<std::uint64_t> accept_install(Locked<InstallStatus>& status, const std::string& name);

// Runs the job on a detached thread of its own.
void start_install(InstallJob job);
// The job itself, on the calling thread.
void run_install_job(InstallJob& job);

// The job's two writers of the record; updates of a job that a later one
// has superseded are dropped. finish_install also frees the install name
// for a new job; a second call for the same job does nothing.
void set_phase(InstallJob& job, std::string_view phase, double pct);
void finish_install(InstallJob& job, bool ok, std::string_view error, double pct);

// One progress line of the export tool ("layer 3/32 ..."): layers done and
// in total; none for any other line.
std::optional<std::pair<double, double>> parse_progress_line(std::string_view line);
// The phase text and percentage of a progress line's counts.
std::string progress_phase(double done, double total);
double progress_pct(double done, double total);

// meta.json's text: {"template":...,"label":...}, without "template" when
// the family is "auto".
std::string meta_json_text(std::string_view template_name, std::string_view label);

// Whether a file begins with a model-file magic.
bool has_cbk_magic(const std::string& path);

// Whether one of the two folders is the other or lies inside it.
bool folders_overlap(const std::string& a, const std::string& b);

}  // namespace vt::server
