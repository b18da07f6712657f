#include "server/install/install.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "server/core/endpoints.hpp"
#include "server/core/process.hpp"
#include "server/http/reply.hpp"
#include "server/install/catalog.hpp"
#include "server/install/energy.hpp"

namespace vt::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool repo_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// A registry folder name: the hub alphabet without "/", and not "." or "..".
bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (!repo_char(c)) return false;
  return true;
}

json curl_json(std::vector<std::string> args) {
  Command cmd;
  cmd.argv = {"curl"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(cmd);
  if (!r.started) return json(json::value_t::discarded);
  return parse_json_text(r.out);
}

// One registry file into dest; true when curl ran and exited 0. The
// fail-on-HTTP-error option keeps error pages out of dest.
bool curl_file(const char* max_time, const std::string& dest, const std::string& url) {
  Command cmd;
  cmd.argv = {"curl", "-sL", "--fail", "--max-time", max_time, "-o", dest, url};
  cmd.output = Output::inherit;
  ProcessResult r = run_process(cmd);
  return r.started && r.exit_status == 0;
}

std::string sha256_of(const std::string& path) {
  Command cmd;
  cmd.argv = {"sha256sum", path};
  ProcessResult r = run_process(cmd);
  if (!r.started) return {};
  return std::string(first_token(repair_utf8(r.out)));
}

bool json_file_parses(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A tokenizer's vocabulary and merges run to hundreds of thousands of
  // values; a file on disk is no reply, whose size the server caps.
  return !parse_json_text(text, std::numeric_limits<std::size_t>::max()).is_discarded();
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool exists_quietly(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

struct JobPaths {
  std::string download;     // {home}/models/{name}
  std::string export_tool;  // {home}/ostrand/model/export_runtime.py
  std::string model_dir;    // {models_root}/{name}
};

constexpr const char* kRegistryFiles[] = {"tokenizer.json", "config.json", "meta.json"};

// The registry's pre-compressed copy; true when it was installed (the job
// has then finished).
bool try_registry(InstallJob& job, const JobPaths& paths) {
  const InstallRequest& req = job.request;
  set_phase(job, "Checking the Vantorel model registry\u2026", 2);
  const std::string registry(endpoints::kRegistryBase);
  json manifest = curl_json({"-sL", "--max-time", "15", registry + "/manifest.json"});
  if (!manifest.is_array()) return false;

  const json* entry = nullptr;
  for (const json& e : manifest) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    auto hf = e.find("hf");
    if ((id != e.end() && id->is_string() && id->get_ref<const std::string&>() == req.name) ||
        (hf != e.end() && hf->is_string() && hf->get_ref<const std::string&>() == req.hub_repo)) {
      entry = &e;
      break;
    }
  }
  if (!entry) return false;

  // The entry's id becomes part of a URL: only a plain name is taken.
  std::string folder = req.name;
  if (auto id = entry->find("id"); id != entry->end() && id->is_string() &&
                                   plain_name(id->get_ref<const std::string&>()))
    folder = id->get<std::string>();
  const std::string base = registry + "/" + folder;

  set_phase(job, "Pre-compressed model found, downloading (no GPU needed)\u2026", 12);
  std::error_code ec;
  fs::create_directories(paths.model_dir, ec);

  // Everything arrives under temporary names and replaces the installed
  // files only once the copy is accepted.
  const std::string new_cbk = paths.model_dir + "/model.cbk.download";
  const bool cbk_good = curl_file("1800", new_cbk, base + "/model.cbk");
  std::vector<std::string> fetched;  // small files that arrived
  for (const char* file : kRegistryFiles) {
    const std::string dest = paths.model_dir + "/" + file + ".download";
    if (curl_file("180", dest, base + "/" + file) && exists_quietly(dest))
      fetched.push_back(file);
    else
      remove_quietly(dest);
  }

  set_phase(job, "Verifying checksum\u2026", 96);
  std::optional<std::string> expected;
  if (auto sha = entry->find("sha256");
      sha != entry->end() && sha->is_string() && !sha->get_ref<const std::string&>().empty())
    expected = sha->get<std::string>();
  const std::string digest = sha256_of(new_cbk);
  const bool has_tokenizer =
      !fetched.empty() && fetched.front() == "tokenizer.json" &&
      json_file_parses(paths.model_dir + "/tokenizer.json.download");

  bool accepted = cbk_good && (!expected || digest == *expected) && has_cbk_magic(new_cbk) &&
                  has_tokenizer;
  if (accepted) {
    for (const std::string& file : fetched) {
      fs::rename(paths.model_dir + "/" + file + ".download", paths.model_dir + "/" + file, ec);
      if (ec) accepted = false;
    }
  }
  if (accepted) {
    fs::rename(new_cbk, paths.model_dir + "/model.cbk", ec);
    if (!ec) {
      finish_install(job, true, "", 100);
      return true;
    }
  }
  remove_quietly(new_cbk);
  for (const std::string& file : fetched) remove_quietly(paths.model_dir + "/" + file + ".download");
  set_phase(job, "Registry copy unusable, compressing instead\u2026", 3);
  return false;
}

// The downloader reads the repository and the folder as arguments, never as
// part of its program text.
constexpr const char* kDownloadProgram =
    "import sys\n"
    "from huggingface_hub import snapshot_download\n"
    "snapshot_download(repo_id=sys.argv[1], local_dir=sys.argv[2],\n"
    "                  allow_patterns=['*.safetensors', '*.json', 'tokenizer*', '*.model'])\n";

// The checkpoint into the download folder; false when the job has finished
// as failed.
bool hub_download(InstallJob& job, const JobPaths& paths) {
  const InstallRequest& req = job.request;
  std::error_code ec;
  set_phase(job, "Downloading from HuggingFace\u2026", 3);
  fs::create_directories(paths.download, ec);
  {
    Command cmd;
    cmd.argv = {"python3", "-c", kDownloadProgram, req.hub_repo, paths.download};
    cmd.output = Output::inherit;
    cmd.inherit_stdin = true;
    cmd.cwd = paths.download;
    // "python3 -c" puts its working directory first on the import path; the
    // download folder holds what an earlier checkout left there, so nothing
    // may be imported from it (nor from the server's own directory).
    cmd.env = {{"PYTHONSAFEPATH", "1"}};
    ProcessResult r = run_process(cmd);
    if (!r.started || r.exit_status != 0) {
      finish_install(job, false, "download failed", 3);
      return false;
    }
  }
  // Without a tokenizer the model could never load: refuse before the long
  // export rather than throw a finished one away.
  if (!json_file_parses(paths.download + "/tokenizer.json")) {
    finish_install(job, false, "the download holds no usable tokenizer.json", 3);
    return false;
  }
  return true;
}

// The export tool's model.cbk, written into staging; false when the job has
// finished as failed.
bool hub_export(InstallJob& job, const JobPaths& paths, const std::string& staging) {
  std::error_code ec;
  set_phase(job, "Loading model on GPU\u2026", 12);
  fs::create_directories(paths.model_dir, ec);
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  const std::string new_cbk = staging + "/model.cbk";

  Command cmd;
  cmd.argv = {"python3", paths.export_tool, "--model", paths.download, "--out", staging,
               "--gen", "16"};
  cmd.output = Output::capture;
  cmd.inherit_stdin = true;
  cmd.on_line = [&job](const std::string& line) {
    if (!valid_utf8(line)) return;  // skipped; the rest is still read
    if (auto counts = parse_progress_line(line))
      set_phase(job, progress_phase(counts->first, counts->second),
                progress_pct(counts->first, counts->second));
  };
  ProcessResult r = run_process(cmd);
  if (!r.started) {
    fs::remove_all(staging, ec);
    finish_install(job, false, "export failed to start", 12);
    return false;
  }
  std::uintmax_t size = fs::file_size(new_cbk, ec);
  if (r.exit_status != 0 || ec || size < 100000000u) {
    fs::remove_all(staging, ec);
    finish_install(job, false, "quantization incomplete (OOM/disk?)", 12);
    return false;
  }
  return true;
}

// The export's files and the checkpoint's side files into the model
// directory, then the download folder cleared away.
void hub_finalize(InstallJob& job, const JobPaths& paths, const std::string& staging) {
  const InstallRequest& req = job.request;
  std::error_code ec;
  const std::string new_cbk = staging + "/model.cbk";
  set_phase(job, "Finalizing\u2026", 95);
  const bool overlap = folders_overlap(paths.download, paths.model_dir);
  // The tool's other files, then the checkpoint's side files, then meta.json;
  // model.cbk comes last so the directory is never listed half-made.
  std::vector<fs::path> tool_files;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != "model.cbk" && it->is_regular_file(ec)) tool_files.push_back(it->path());
  for (const fs::path& file : tool_files)
    fs::rename(file, fs::path(paths.model_dir) / file.filename(), ec);
  if (!overlap) {
    for (const char* file : {"tokenizer.json", "config.json", "generation_config.json"}) {
      fs::copy_file(paths.download + "/" + file, paths.model_dir + "/" + file,
                    fs::copy_options::overwrite_existing, ec);
    }
  }
  write_file_atomic(paths.model_dir + "/meta.json", meta_json_text(req.template_name, req.label));
  fs::rename(new_cbk, paths.model_dir + "/model.cbk", ec);
  if (ec) {
    fs::remove_all(staging, ec);
    finish_install(job, false, "quantization incomplete (OOM/disk?)", 95);
    return;
  }
  fs::remove_all(staging, ec);
  // Where the download folder is the model directory (or holds it), deleting
  // it would delete the model just installed.
  if (!overlap) fs::remove_all(paths.download, ec);
  finish_install(job, true, "", 100);
}

void hub_install(InstallJob& job, const JobPaths& paths) {
  if (!hub_download(job, paths)) return;
  // The tool writes into a folder of its own inside the model directory; the
  // installed model.cbk is replaced only by an accepted export.
  const std::string staging = paths.model_dir + "/.export";
  if (!hub_export(job, paths, staging)) return;
  hub_finalize(job, paths, staging);
}

void report(InstallJob& job, const InstallStatus& copy) {
  if (job.observe) job.observe(copy);
}

}  // namespace

bool valid_hub_repo(std::string_view repo) {
  if (repo.empty() || repo.size() > 96 || repo.front() == '.') return false;
  int slashes = 0;
  for (char c : repo) {
    if (c == '/')
      ++slashes;
    else if (!repo_char(c))
      return false;
  }
  return slashes <= 1;
}

std::optional<InstallRequest> parse_install_request(const json& body) {
  if (!body.is_object()) return std::nullopt;
  InstallRequest req;
  req.force_recompress = json_bool(body, "force_recompress").value_or(false);
  if (std::optional<std::string> hf = json_string(body, "hf"); hf && valid_hub_repo(*hf)) {
    std::string name = *hf;
    for (char& c : name)
      if (c == '/') c = '_';
    if (name != "." && name != "..") {
      req.name = std::move(name);
      req.hub_repo = *hf;
      req.label = *hf;
      req.template_name = json_string(body, "template").value_or("auto");
      return req;
    }
  }
  if (std::optional<std::string> model = json_string(body, "model")) {
    if (const CatalogRow* row = find_catalog_row(*model)) {
      req.name = std::string(row->id);
      req.hub_repo = std::string(row->repo);
      req.label = std::string(row->label);
      req.template_name = std::string(row->template_name);
      return req;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> accept_install(Locked<InstallStatus>& status, const std::string& name) {
  auto held = status.lock();
  if (held->running_names.contains(name)) return std::nullopt;
  InstallStatus next;
  next.model = name;
  next.phase = "Starting\u2026";
  next.pct = 1.0;
  next.job = held->job + 1;
  next.running_names = std::move(held->running_names);
  next.running_names.insert(name);
  *held = std::move(next);
  return held->job;
}

void set_phase(InstallJob& job, std::string_view phase, double pct) {
  job.last_pct = pct;
  InstallStatus copy;
  {
    auto held = job.status->lock();
    if (held->job != job.number) return;
    held->model = job.request.name;
    held->phase = std::string(phase);
    held->pct = pct;
    copy = *held;
  }
  report(job, copy);
}

void finish_install(InstallJob& job, bool ok, std::string_view error, double pct) {
  if (job.finished) return;
  job.finished = true;
  job.last_pct = pct;
  InstallStatus copy;
  bool owner;
  {
    auto held = job.status->lock();
    held->running_names.erase(job.request.name);
    owner = held->job == job.number;
    if (owner) {
      held->done = true;
      held->ok = ok;
      held->error = std::string(error);
      held->pct = pct;
    }
    copy = *held;
  }
  if (owner) report(job, copy);
}

void run_install_job(InstallJob& job) {
  // No fallback: another account's home would mean running its programs. A
  // value that is not UTF-8, or not an absolute path (which would name
  // folders below whatever the working directory is), counts as unset.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/' || !valid_utf8(home)) {
    finish_install(job, false, "HOME is not set", 1);
    return;
  }
  JobPaths paths;
  paths.download = std::string(home) + "/models/" + job.request.name;
  paths.export_tool = std::string(home) + "/ostrand/model/export_runtime.py";
  paths.model_dir = job.models_root + "/" + job.request.name;

  if (!job.request.force_recompress && try_registry(job, paths)) return;
  hub_install(job, paths);
}

void start_install(InstallJob job) {
  try {
    std::thread([job = std::move(job)]() mutable {
      guard_thread([&] {
        try {
          run_install_job(job);
        } catch (const std::exception& e) {
          // The job must end in the record, or the server stays busy.
          finish_install(job, false, std::string("install failed: ") + e.what(), job.last_pct);
          throw;
        }
      });
    }).detach();
  } catch (const std::system_error&) {
    fail("failed to spawn thread");
  }
}

std::optional<std::pair<double, double>> parse_progress_line(std::string_view line) {
  std::string_view t = trim_ws(line);
  if (!t.starts_with("layer ")) return std::nullopt;
  std::string_view token = first_token(t.substr(6));
  if (token.empty()) return std::nullopt;
  size_t slash = token.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<double> a = parse_decimal(token.substr(0, slash));
  std::optional<double> b = parse_decimal(token.substr(slash + 1));
  if (!a || !b || !(*b > 0.0)) return std::nullopt;
  return std::pair{*a, *b};
}

namespace {
// A count shown as a whole number: truncated toward zero, saturating.
long long whole(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2233720368547758e18) return LLONG_MAX;
  if (x <= -9.2233720368547758e18) return LLONG_MIN;
  return static_cast<long long>(x);
}
}  // namespace

std::string progress_phase(double done, double total) {
  return "Quantizing layer " + std::to_string(whole(done)) + "/" + std::to_string(whole(total)) +
         " to 4-bit";
}

double progress_pct(double done, double total) { return done * 80.0 / total + 12.0; }

std::string meta_json_text(std::string_view template_name, std::string_view label) {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  if (template_name != "auto") meta["template"] = std::string(template_name);
  meta["label"] = std::string(label);
  return dump_json(meta);
}

bool has_cbk_magic(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4];
  if (!in.read(magic, 4)) return false;
  std::string_view m(magic, 4);
  return m == "CBK1" || m == "CBK2" || m == "CBK3";
}

bool folders_overlap(const std::string& a, const std::string& b) {
  std::error_code ec;
  fs::path pa = fs::weakly_canonical(a, ec);
  if (ec) pa = fs::absolute(a, ec).lexically_normal();
  fs::path pb = fs::weakly_canonical(b, ec);
  if (ec) pb = fs::absolute(b, ec).lexically_normal();
  auto inside = [](const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
      if (o->empty()) continue;  // a trailing separator
      if (i == inner.end() || *i != *o) return false;
    }
    return true;
  };
  return inside(pa, pb) || inside(pb, pa);
}

Reply handle_install(Request& req, ServerCtx& ctx) {
  json body = read_json_body(req);
  // Every install request frees the loaded model's memory first, also one
  // that is then refused.
  ctx.current_model.reset();
  std::optional<InstallRequest> request = parse_install_request(body);
  if (!request) return error_resp("no model specified");
  check(ctx.install != nullptr, "install status missing");
  // A second job for the same name would share its folders with the first;
  // the first keeps the record, so its progress stays in view.
  std::optional<std::uint64_t> number = accept_install(*ctx.install, request->name);
  if (!number) return error_resp("an install of " + request->name + " is already running");
  InstallJob job;
  job.number = *number;
  job.request = std::move(*request);
  job.models_root = ctx.models_root;
  job.status = ctx.install;
  start_install(std::move(job));
  return json_resp(R"({"started":true})");
}

}  // namespace vt::server
