/*
 * Tests the model install feature, from parsing the request body to the background job and its
 * HTTP routes. Pure helpers (request parsing, progress-line parsing, phase text and percentage,
 * meta.json text, folder overlap) are checked against tables of cases. The shared InstallStatus
 * record is driven directly through accept_install, set_phase and finish_install, which pins down
 * which job owns the record and which names count as busy. InstallJobTest runs whole jobs on the
 * test thread inside a FakeEnv sandbox, where fake curl, downloader and export programs answer
 * according to environment variables and log their calls; each test compares the ordered list of
 * status updates a job reports. The route tests call handle_install, which starts the job on its
 * own thread, and poll the record with bounded waits.
 */
#include "server/install/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "fake_env.hpp"
#include "server/core/endpoints.hpp"
#include "server/core/process.hpp"
#include "server/http/reply.hpp"
#include "server/install/catalog.hpp"

namespace vt::server {
namespace {

using nlohmann::json;
using test::FakeEnv;
namespace fs = std::filesystem;

// ------------------------------------------------------------ requests

TEST(InstallRequest, BodyChoosesWhatToInstall) {
  // want is nullopt where the body must be refused.
  struct Case {
    const char* body;
    std::optional<InstallRequest> want;
  };
  // Expected result for a bare hub name: the name is the repo with '/' turned into '_', the
  // template is "auto", the label is the repo itself and nothing is forced.
  const InstallRequest qwen_hub{"Qwen_Qwen2.5-7B-Instruct", "Qwen/Qwen2.5-7B-Instruct", "auto",
                                "Qwen/Qwen2.5-7B-Instruct", false};
  // Expected result for the catalogue row "tinyllama"; repo, template and label come from the
  // catalogue, not from the body.
  const InstallRequest tiny{"tinyllama", "TinyLlama/TinyLlama-1.1B-Chat-v1.0", "zephyr",
                            "TinyLlama 1.1B Chat", false};
  // long_ok has 96 characters ("o/" plus 94), the longest hub name these cases accept; too_long
  // has 97 and must be refused.
  const std::string long_ok = "o/" + std::string(94, 'x');
  const std::string too_long = "o/" + std::string(95, 'x');
  // The cases set the precedence: a usable "hf" string wins over "model"; an empty, non-string or
  // unusable "hf" falls back to "model"; catalogue names match case-sensitively ("TinyLlama" is
  // refused); a non-string "template" gives "auto"; force_recompress counts only as JSON true, not
  // as the string "true".
  std::vector<Case> cases = {
      {R"({"hf":"Qwen/Qwen2.5-7B-Instruct"})", qwen_hub},
      {R"({"hf":"Qwen/Qwen2.5-7B-Instruct","model":"tinyllama"})", qwen_hub},
      {R"({"hf":"","model":"tinyllama"})", tiny},
      {R"({"hf":5,"model":"tinyllama"})", tiny},
      {R"({"hf":"..","model":"tinyllama"})", tiny},
      {R"({"hf":"."})", std::nullopt},
      {R"({"hf":".."})", std::nullopt},
      {R"({"model":"TinyLlama"})", std::nullopt},
      {R"({"model":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"model":"tinyllama"}])", std::nullopt},
      {R"({"hf":"a/b","template":""})", InstallRequest{"a_b", "a/b", "", "a/b", false}},
      {R"({"hf":"a/b","template":"chatml"})", InstallRequest{"a_b", "a/b", "chatml", "a/b", false}},
      {R"({"hf":"a/b","template":7})", InstallRequest{"a_b", "a/b", "auto", "a/b", false}},
      {R"({"hf":"solo"})", InstallRequest{"solo", "solo", "auto", "solo", false}},
      {R"({"model":"qwen25-7b","force_recompress":true})",
       InstallRequest{"qwen25-7b", "Qwen/Qwen2.5-7B-Instruct", "chatml", "Qwen2.5 7B Instruct", true}},
      {R"({"model":"tinyllama","force_recompress":"true"})", tiny},
      // Names that are no hub repository never become a folder name.
      {R"({"hf":"../../etc"})", std::nullopt},
      {R"({"hf":"a/b/c"})", std::nullopt},
      {R"({"hf":"a b"})", std::nullopt},
      {R"({"hf":".hidden"})", std::nullopt},
      {R"({"hf":"a/b\n"})", std::nullopt},
      {R"({"hf":"a;rm -rf ~"})", std::nullopt},
      {R"({"hf":"caf\u00e9/x"})", std::nullopt},
      {R"({"hf":"../x","model":"vicuna-7b"})",
       InstallRequest{"vicuna-7b", "lmsys/vicuna-7b-v1.5", "llama2", "Vicuna 7B v1.5", false}},
  };
  // These bodies are built at run time, so they are kept in named strings that outlive the loop;
  // c_str() on a temporary would leave Case.body dangling.
  const std::string long_ok_body = R"({"hf":")" + long_ok + R"("})";
  cases.push_back({long_ok_body.c_str(),
                   InstallRequest{"o_" + std::string(94, 'x'), long_ok, "auto", long_ok, false}});
  const std::string too_long_body = R"({"hf":")" + too_long + R"("})";
  cases.push_back({too_long_body.c_str(), std::nullopt});
  for (const Case& c : cases) {
    json body = json::parse(c.body);
    EXPECT_EQ(parse_install_request(body), c.want) << c.body;
  }
}

// ------------------------------------------------------------ progress lines

TEST(InstallProgress, Lines) {
  // counts holds the done and total layer numbers, or nullopt when the line is no progress line.
  struct Case {
    const char* line;
    std::optional<std::pair<double, double>> counts;
  };
  // The cases fix the rules: leading whitespace is trimmed and text after the counts is ignored,
  // but "layer" must be lower case and followed by a single space, not a tab, and the total must
  // be a positive finite number; the done count may be fractional or above the total.
  for (const Case& c : std::initializer_list<Case>{
           {"layer 3/32", std::pair{3.0, 32.0}},
           {"   layer 3/32", std::pair{3.0, 32.0}},
           {"layer 3/32 done in 2.1 s", std::pair{3.0, 32.0}},
           {"layer 3/32\t", std::pair{3.0, 32.0}},
           {"\xC2\xA0layer 1/2", std::pair{1.0, 2.0}},  // U+00A0 is trimmed too
           {"layer 2.9/32", std::pair{2.9, 32.0}},
           {"layer 40/32", std::pair{40.0, 32.0}},
           {"layer 3/32/7", std::nullopt},               // "32/7" is no number
           {"Layer 3/32", std::nullopt},
           {"layer 3 / 32", std::nullopt},
           {"layer 3/0", std::nullopt},
           {"layer 3/-1", std::nullopt},
           {"layer 3/nan", std::nullopt},
           {"layer a/32", std::nullopt},
           {"layer", std::nullopt},
           {"layer ", std::nullopt},
           {"layers 3/32", std::nullopt},
           {"layer\t3/32", std::nullopt},
           {"loading weights", std::nullopt},
       }) {
    EXPECT_EQ(parse_progress_line(c.line), c.counts) << c.line;
  }
}

TEST(InstallProgress, PhaseAndPercentage) {
  struct Case {
    double a, b;
    const char* phase;
    double pct;
  };
  for (const Case& c : std::initializer_list<Case>{
           {3, 32, "Quantizing layer 3/32 to 4-bit", 19.5},
           {2.9, 32, "Quantizing layer 2/32 to 4-bit", 19.25},
           {40, 32, "Quantizing layer 40/32 to 4-bit", 112.0},
           {32, 32, "Quantizing layer 32/32 to 4-bit", 92.0},
       }) {
    EXPECT_EQ(progress_phase(c.a, c.b), c.phase);
    EXPECT_EQ(progress_pct(c.a, c.b), c.pct);
  }
}

TEST(InstallMeta, Text) {
  EXPECT_EQ(meta_json_text("chatml", "Qwen2.5 7B Instruct"),
            R"({"template":"chatml","label":"Qwen2.5 7B Instruct"})");
  EXPECT_EQ(meta_json_text("auto", "Qwen/Qwen2.5-7B-Instruct"), R"({"label":"Qwen/Qwen2.5-7B-Instruct"})");
  EXPECT_EQ(meta_json_text("", "x"), R"({"template":"","label":"x"})");
  EXPECT_EQ(meta_json_text("a\"b", "c\\d\n\x01"), R"({"template":"a\"b","label":"c\\d\n\u0001"})");
}

// Paths are compared by whole components after normalising: a trailing slash or a ".." step makes
// no difference and either folder inside the other counts, but a shared name prefix ("x" and "xy")
// does not.
TEST(InstallFolders, Overlap) {
  struct Case {
    const char *a, *b;
    bool overlap;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/h/models/x", "/h/models/x", true},
           {"/h/models/x", "/h/models/x/", true},
           {"/h/models", "/h/models/x", true},
           {"/h/models/x/sub", "/h/models/x", true},
           {"/h/models/x", "/h/models/xy", false},
           {"/h/models/x", "/srv/models/x", false},
           {"/h/a/../models/x", "/h/models/x", true},
       }) {
    EXPECT_EQ(folders_overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
  }
}

// ------------------------------------------------------------ status record

TEST(InstallStatusRoute, Rounding) {
  struct Case {
    double pct;
    const char* shown;
  };
  // pct is shown with one decimal, halves rounding up in these cases (19.25 shows as 19.3), and
  // NaN or infinity become JSON null; the expected body lists its keys in sorted order.
  for (const Case& c : std::initializer_list<Case>{
           {0.0, "0.0"},
           {19.95, "20.0"},
           {12.34, "12.3"},
           {19.25, "19.3"},
           {112.0, "112.0"},
           {std::numeric_limits<double>::quiet_NaN(), "null"},
           {std::numeric_limits<double>::infinity(), "null"},
       }) {
    // Only the install record is set up; pct is written straight into it under its lock to reach
    // values no layer line would produce.
    ServerCtx ctx;
    ctx.install = std::make_shared<Locked<InstallStatus>>();
    ctx.install->lock()->pct = c.pct;
    Request req;
    Reply reply = handle_install_status(req, ctx);
    EXPECT_EQ(reply.body, std::string(R"({"done":false,"error":"","model":"","ok":false,"pct":)") +
                              c.shown + R"(,"phase":""})");
  }
}

// The record follows the latest accepted job: accepting a second one resets it to "Starting…" at 1
// percent, and updates from the earlier job are dropped, yet running() stays true until every
// accepted job has finished.
TEST(InstallStatusRecord, LaterJobSupersedesEarlier) {
  auto status = std::make_shared<Locked<InstallStatus>>();
  EXPECT_FALSE(status->copy().running());

  InstallJob first;
  first.request.name = "first";
  first.status = status;
  // accept_install returns the job's number, which later calls carry to show whether the job still
  // owns the record; value() throws if the install was refused.
  first.number = accept_install(*status, "first").value();
  set_phase(first, "Downloading from HuggingFace\u2026", 3);

  InstallJob second;
  second.request.name = "second";
  second.status = status;
  second.number = accept_install(*status, "second").value();
  InstallStatus s = status->copy();
  EXPECT_EQ(s.model, "second");
  EXPECT_EQ(s.phase, "Starting\u2026");
  EXPECT_EQ(s.pct, 1.0);
  EXPECT_FALSE(s.done);

  set_phase(first, "Loading model on GPU\u2026", 12);  // dropped
  EXPECT_EQ(status->copy().phase, "Starting\u2026");
  EXPECT_EQ(status->copy().model, "second");

  // The owning job finishes: done and ok are set, but running() still sees the first job.
  finish_install(second, true, "", 100);
  s = status->copy();
  EXPECT_TRUE(s.done);
  EXPECT_TRUE(s.ok);
  EXPECT_TRUE(s.running());  // the first job still runs

  // The earlier job's failure does not touch ok or error, since the record belongs to the second
  // job, but it does clear the first job from the running set.
  finish_install(first, false, "download failed", 3);  // dropped from the record
  s = status->copy();
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(s.running());
}

// One install name has one job at a time: a second is refused and leaves the
// record as it was; the name is free again once its job has finished.
TEST(InstallStatusRecord, SameNameRefusedWhileItsJobRuns) {
  auto status = std::make_shared<Locked<InstallStatus>>();
  InstallJob first;
  first.request.name = "tinyllama";
  first.status = status;
  first.number = accept_install(*status, "tinyllama").value();
  set_phase(first, "Downloading from HuggingFace\u2026", 3);

  // view gathers every field a refused accept could change, so comparing before and after shows
  // that a refusal writes nothing.
  auto view = [&] {
    InstallStatus s = status->copy();
    return std::tuple(s.model, s.phase, s.error, s.pct, s.done, s.ok, s.job, s.running_names);
  };
  const auto before = view();
  EXPECT_EQ(accept_install(*status, "tinyllama"), std::nullopt);
  EXPECT_EQ(view(), before);

  InstallJob other;  // another name may start meanwhile
  other.request.name = "vicuna-7b";
  other.status = status;
  other.number = accept_install(*status, "vicuna-7b").value();
  EXPECT_EQ(accept_install(*status, "vicuna-7b"), std::nullopt);

  finish_install(first, false, "download failed", 3);
  // A repeated finish for the same job must neither free a name twice nor rewrite the record.
  finish_install(first, true, "", 100);  // a second ending changes nothing
  EXPECT_EQ(status->copy().running_names, (std::set<std::string>{"vicuna-7b"}));
  EXPECT_TRUE(accept_install(*status, "tinyllama").has_value());
  EXPECT_EQ(accept_install(*status, "vicuna-7b"), std::nullopt);
  finish_install(other, true, "", 100);
  EXPECT_TRUE(accept_install(*status, "vicuna-7b").has_value());
}

// The maker's registry and release host have no live service yet: their name
// must lie under the reserved ".invalid" domain, which nobody can register.
TEST(Endpoints, MakerHostIsReserved) {
  auto host_of = [](std::string_view url) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    url.remove_prefix(std::min(url.size(), std::string_view("https://").size()));
    return std::string(url.substr(0, url.find('/')));
  };
  const std::string registry_host = host_of(endpoints::kRegistryBase);
  EXPECT_TRUE(registry_host.ends_with(".invalid")) << registry_host;
  EXPECT_EQ(host_of(endpoints::kReleaseManifest), registry_host);
  // The release manifest must sit at /dist/latest.json directly on the registry host.
  EXPECT_TRUE(std::string_view(endpoints::kReleaseManifest).ends_with(registry_host + "/dist/latest.json"));
}

// ------------------------------------------------------------ the job

struct Step {
  // One status update as the job's observer saw it; the defaults describe an update from a job
  // that is still running. The defaulted operator== lets a whole run be compared in one EXPECT_EQ.
  Step(std::string p, double c, bool d = false, bool o = false, std::string e = {})
      : phase(std::move(p)), pct(c), done(d), ok(o), error(std::move(e)) {}
  std::string phase;
  double pct;
  bool done;
  bool ok;
  std::string error;
  bool operator==(const Step&) const = default;
};
// gtest uses PrintTo to show Steps in failure messages; done, ok and error appear only when set.
void PrintTo(const Step& s, std::ostream* os) {
  *os << "{\"" << s.phase << "\", " << s.pct << (s.done ? ", done" : "") << (s.ok ? ", ok" : "")
      << (s.error.empty() ? "" : ", \"" + s.error + "\"") << "}";
}

// Phase texts the job is expected to report; tests compare them byte for byte, the trailing
// ellipsis included.
const char* kChecking = "Checking the Vantorel model registry\u2026";
const char* kFound = "Pre-compressed model found, downloading (no GPU needed)\u2026";
const char* kVerifying = "Verifying checksum\u2026";
const char* kUnusable = "Registry copy unusable, compressing instead\u2026";
const char* kDownloading = "Downloading from HuggingFace\u2026";
const char* kLoading = "Loading model on GPU\u2026";
const char* kFinalizing = "Finalizing\u2026";
// kIncomplete is the error text of a failed export, not a phase.
const char* kIncomplete = "quantization incomplete (OOM/disk?)";

// The last update of a job: done is set and phase and pct stay where the job stopped.
Step ended(const std::string& phase, double pct, bool ok, const std::string& error) {
  return {phase, pct, true, ok, error};
}

// sha256sum prints the hex digest followed by a space and the file name; everything before the
// first space is the digest.
std::string sha256_hex(const std::string& path) {
  Command cmd;
  cmd.argv = {"sha256sum", path};
  std::string out = run_process(cmd).out;
  return out.substr(0, out.find(' '));
}

// Each test gets a new FakeEnv, so HOME, the models root and the hub source are new temporary
// folders.
class InstallJobTest : public ::testing::Test {
 protected:
  // HOME is a sandbox home holding the fake export script under ostrand/model; hub is the folder
  // the fake downloader copies from. FAKE_EXPORT_SIZE of 100000000 bytes is a size ExportFailures
  // shows to pass, while one byte less fails.
  void SetUp() override {
    home = env.root() / "home";
    models = env.root() / "models";
    hub = env.root() / "hub";
    fs::create_directories(home / "ostrand/model");
    fs::copy_file(fs::path(VT_FAKES_DIR) / "export_runtime.py", home / "ostrand/model/export_runtime.py");
    fs::create_directories(models);
    env.set("HOME", home.string());
    env.set("FAKE_HF_LOG", env.file("hf-log.jsonl"));
    env.set("FAKE_HF_SOURCE", hub.string());
    env.set("FAKE_EXPORT_LOG", env.file("export-log.jsonl"));
    env.set("FAKE_EXPORT_OUTPUT", env.file("export-output"));
    env.set("FAKE_EXPORT_SIZE", "100000000");
    env.set("FAKE_EXPORT_EXIT", "0");
    FakeEnv::write(hub / "tokenizer.json", R"({"model":{}})");
    FakeEnv::write(hub / "config.json", R"({"vocab_size":32000})");
    FakeEnv::write(hub / "generation_config.json", R"({"eos_token_id":2})");
    FakeEnv::write(hub / "model.safetensors", "weights");
    // The export output starts empty, so jobs see no layer lines unless a test writes some.
    FakeEnv::write(env.file("export-output"), "");
  }

  // Runs a job on this thread and returns every update it made.
  std::vector<Step> run(const InstallRequest& request, std::string models_root = {}) {
    InstallJob job;
    job.request = request;
    job.models_root = models_root.empty() ? models.string() : models_root;
    job.status = std::make_shared<Locked<InstallStatus>>();
    job.number = accept_install(*job.status, request.name).value();
    std::vector<Step> steps;
    job.observe = [&](const InstallStatus& s) {
      EXPECT_EQ(s.model, request.name);
      steps.push_back({s.phase, s.pct, s.done, s.ok, s.error});
    };
    run_install_job(job);
    EXPECT_FALSE(job.status->copy().running());
    return steps;
  }

  InstallRequest tiny(bool force = false) {
    return {"tinyllama", "TinyLlama/TinyLlama-1.1B-Chat-v1.0", "zephyr", "TinyLlama 1.1B Chat", force};
  }

  // URL of a file below the registry base.
  std::string registry(const std::string& path) {
    return std::string(endpoints::kRegistryBase) + "/" + path;
  }

  // A registry holding a good copy of tinyllama under folder.
  std::string serve_registry_copy(const std::string& folder = "tinyllama") {
    const std::string cbk = env.file("registry-model.cbk");
    FakeEnv::write(cbk, std::string("CBK3") + std::string(1000, '\x07'));
    env.route(registry(folder + "/model.cbk"), {{"body_file", cbk}});
    env.route_body(registry(folder + "/tokenizer.json"), R"({"from":"registry"})");
    env.route_body(registry(folder + "/config.json"), R"({"vocab_size":32000})");
    env.route_body(registry(folder + "/meta.json"), R"({"template":"zephyr","label":"TinyLlama"})");
    return sha256_hex(cbk);
  }

  // A model installed earlier, which a failed re-install must leave alone.
  void install_old_model(const std::string& name) {
    FakeEnv::write(models / name / "model.cbk", "OLD");
    FakeEnv::write(models / name / "tokenizer.json", R"({"old":true})");
  }
  // A failed job must leave the old files' contents as they were, with no *.download temporaries
  // and no .export folder left behind.
  void expect_old_model(const std::string& name) {
    EXPECT_EQ(FakeEnv::read(models / name / "model.cbk"), "OLD");
    EXPECT_EQ(FakeEnv::read(models / name / "tokenizer.json"), R"({"old":true})");
    for (const auto& e : fs::directory_iterator(models / name))
      EXPECT_EQ(e.path().filename().string().find(".download"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(models / name / ".export"));
  }

  FakeEnv env;
  fs::path home, models, hub;
};

// The manifest's non-object and non-matching entries are skipped; the matching entry's digest
// fits, so the copy is installed through 2, 12, 96 and 100 percent. Exactly four files remain: the
// two old ones replaced, plus config.json and meta.json.
TEST_F(InstallJobTest, RegistryCopyInstalled) {
  const std::string digest = serve_registry_copy();
  env.route_body(registry("manifest.json"),
                 json::array({"junk", {{"id", "other"}}, {{"id", "tinyllama"}, {"sha256", digest}}}).dump());
  install_old_model("tinyllama");

  EXPECT_EQ(run(tiny()), (std::vector<Step>{{kChecking, 2}, {kFound, 12}, {kVerifying, 96},
                                             ended(kVerifying, 100, true, "")}));
  const fs::path dir = models / "tinyllama";
  EXPECT_EQ(FakeEnv::read(dir / "model.cbk"), FakeEnv::read(env.file("registry-model.cbk")));
  EXPECT_EQ(FakeEnv::read(dir / "tokenizer.json"), R"({"from":"registry"})");
  EXPECT_EQ(FakeEnv::read(dir / "meta.json"), R"({"template":"zephyr","label":"TinyLlama"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);

  auto runs = env.curl_runs();
  // Five curl calls: the manifest with a 15 s limit and no --fail, model.cbk with 1800 s, then the
  // three side files with 180 s each, each written to a .download name beside its final path.
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"-sL", "--max-time", "15", registry("manifest.json")}));
  EXPECT_EQ(runs[1].argv,
            (std::vector<std::string>{"-sL", "--fail", "--max-time", "1800", "-o",
                                      (dir / "model.cbk.download").string(), registry("tinyllama/model.cbk")}));
  const char* small[] = {"tokenizer.json", "config.json", "meta.json"};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(runs[2 + k].argv,
              (std::vector<std::string>{"-sL", "--fail", "--max-time", "180", "-o",
                                        (dir / (std::string(small[k]) + ".download")).string(),
                                        registry(std::string("tinyllama/") + small[k])}));
  }
  EXPECT_FALSE(fs::exists(env.file("hf-log.jsonl")));  // the hub is not asked
}

// An entry matches by "hf" equal to the request's repo even without an id; a string id that is a
// plain folder name chooses where files are fetched from, while a path-like or non-string id falls
// back to the install name.
TEST_F(InstallJobTest, RegistryEntryChoice) {
  struct Case {
    json entry;
    std::string folder;  // where the files are fetched from
  };
  for (const Case& c : std::vector<Case>{
           {{{"hf", "TinyLlama/TinyLlama-1.1B-Chat-v1.0"}}, "tinyllama"},
           {{{"id", "tiny-v2"}, {"hf", "TinyLlama/TinyLlama-1.1B-Chat-v1.0"}}, "tiny-v2"},
           {{{"id", "../../x"}, {"hf", "TinyLlama/TinyLlama-1.1B-Chat-v1.0"}}, "tinyllama"},
           {{{"id", ".."}, {"hf", "TinyLlama/TinyLlama-1.1B-Chat-v1.0"}}, "tinyllama"},
           {{{"id", 7}, {"hf", "TinyLlama/TinyLlama-1.1B-Chat-v1.0"}}, "tinyllama"},
       }) {
    SCOPED_TRACE(c.entry.dump());
    fs::remove_all(models / "tinyllama");
    serve_registry_copy(c.folder);
    env.route_body(registry("manifest.json"), json::array({c.entry}).dump());
    EXPECT_EQ(run(tiny()).back(), ended(kVerifying, 100, true, ""));
    // The last curl call fetches meta.json, which shows the folder the copy came from.
    EXPECT_EQ(env.curl_runs().back().argv.back(), registry(c.folder + "/meta.json"));
  }
}

// Each case spoils one part of the registry copy; the job must give up on it and fall back to the
// hub, where FAKE_HF_FAIL makes the download fail, so the old model has to survive both failures.
// The percentage drops from 96 back to 3 when the fallback starts.
TEST_F(InstallJobTest, RegistryCopyRejected) {
  struct Case {
    const char* name;
    std::function<void(json& entry)> change;
  };
  const std::vector<Case> cases = {
      {"digest mismatch", [](json& e) { e["sha256"] = std::string(64, '0'); }},
      {"digest in upper case",
       [](json& e) {
         // The digest is compared exactly, so the same digest in upper-case hex counts as a
         // mismatch.
         std::string d = e["sha256"];
         for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         e["sha256"] = d;
       }},
      {"model.cbk answered 404", [this](json&) {
         env.route(registry("tinyllama/model.cbk"), {{"status", 404}, {"body", "<html>404</html>"}});
       }},
      {"error page without digest", [this](json& e) {
         e.erase("sha256");
         env.route(registry("tinyllama/model.cbk"), {{"body", "<html>gone</html>"}});
       }},
      {"download timed out", [this](json&) {
         // Exit status 28 is curl's code for a transfer that ran out of time.
         env.route(registry("tinyllama/model.cbk"), {{"exit", 28}});
       }},
      {"no tokenizer.json", [this](json&) {
         env.route(registry("tinyllama/tokenizer.json"), {{"status", 404}});
       }},
      {"tokenizer.json not JSON", [this](json&) {
         env.route_body(registry("tinyllama/tokenizer.json"), "<html>");
       }},
      {"tokenizer.json cut by a NUL byte", [this](json&) {
         // The explicit length of 8 keeps the NUL byte and the text after it, which a plain C
         // string would cut off.
         env.route_body(registry("tinyllama/tokenizer.json"), std::string("{}\0<html>", 8));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models / "tinyllama");
    install_old_model("tinyllama");
    // The entry starts from a correct copy and digest, then the case changes one thing.
    json entry = {{"id", "tinyllama"}, {"sha256", serve_registry_copy()}};
    c.change(entry);
    env.route_body(registry("manifest.json"), json::array({entry}).dump());
    env.set("FAKE_HF_FAIL", "1");
    EXPECT_EQ(run(tiny()),
              (std::vector<Step>{{kChecking, 2}, {kFound, 12}, {kVerifying, 96}, {kUnusable, 3},
                                 {kDownloading, 3}, ended(kDownloading, 3, false, "download failed")}));
    expect_old_model("tinyllama");
  }
}

// An entry without sha256 is installed unchecked when the files themselves are usable.
TEST_F(InstallJobTest, RegistryCopyWithoutDigestAccepted) {
  serve_registry_copy();
  env.route_body(registry("manifest.json"), R"([{"id":"tinyllama"}])");
  EXPECT_EQ(run(tiny()).back(), ended(kVerifying, 100, true, ""));
}

// config.json and meta.json are optional: a copy without them is installed
// all the same, and only the files that arrived are in the model directory.
TEST_F(InstallJobTest, RegistryCopyWithoutSideFilesAccepted) {
  struct Case {
    const char* name;
    std::vector<std::string> missing;
    json answer;  // how the registry answers for them
  };
  for (const Case& c : std::vector<Case>{
           {"no config.json", {"config.json"}, {{"status", 404}}},
           {"no meta.json", {"meta.json"}, {{"status", 404}}},
           {"neither, timed out", {"config.json", "meta.json"}, {{"exit", 28}}},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models / "tinyllama");
    const std::string digest = serve_registry_copy();
    // Only the listed side files get the failing answer; model.cbk and tokenizer.json stay good.
    for (const std::string& file : c.missing) env.route(registry("tinyllama/" + file), c.answer);
    env.route_body(registry("manifest.json"), json::array({{{"id", "tinyllama"}, {"sha256", digest}}}).dump());
    env.set("FAKE_HF_FAIL", "1");
    EXPECT_EQ(run(tiny()).back(), ended(kVerifying, 100, true, ""));
    const fs::path dir = models / "tinyllama";
    EXPECT_EQ(FakeEnv::read(dir / "model.cbk"), FakeEnv::read(env.file("registry-model.cbk")));
    EXPECT_EQ(FakeEnv::read(dir / "tokenizer.json"), R"({"from":"registry"})");
    for (const char* file : {"config.json", "meta.json"}) {
      const bool missing = std::find(c.missing.begin(), c.missing.end(), file) != c.missing.end();
      EXPECT_EQ(fs::exists(dir / file), !missing) << file;
    }
    // Side files that failed must leave no .download temporary behind.
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".download"), std::string::npos) << e.path();
  }
}

// Any unusable manifest, whether absent, not JSON, not an array or without a matching entry, goes
// straight from the registry check to the hub without the kUnusable phase.
TEST_F(InstallJobTest, NoRegistryEntry) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"registry unreachable", std::nullopt},
           {"not JSON", "<html>"},
           {"not an array", R"({"id":"tinyllama"})"},
           {"no matching entry", R"([{"id":"other","hf":"x/y"},{"hf":5}])"},
       }) {
    SCOPED_TRACE(c.name);
    // Writing "{}" directly clears the routes file, since env.route can only add; in the
    // unreachable case the manifest then has no route.
    FakeEnv::write(env.file("curl-routes.json"), "{}");
    if (c.manifest) env.route_body(registry("manifest.json"), *c.manifest);
    env.set("FAKE_HF_FAIL", "1");
    EXPECT_EQ(run(tiny()), (std::vector<Step>{{kChecking, 2}, {kDownloading, 3},
                                              ended(kDownloading, 3, false, "download failed")}));
  }
}

// Of the export lines, only "layer 1/4", the indented "layer 2/4" and the final "layer 4/4" count;
// the others break the line rules or are not UTF-8. By 12 + 80 * n / 4 they give 32, 52 and 92
// percent.
TEST_F(InstallJobTest, HubInstallSucceeds) {
  FakeEnv::write(env.file("export-output"),
                 "loading checkpoint\n"
                 "layer 1/4\n"
                 "  layer 2/4 (attention + mlp)\r\n"
                 "Layer 3/4\n"
                 "layer 3 / 4\n"
                 "layer 1/0\n"
                 "\xff\xfe layer 3/4\n"  // not UTF-8: skipped, the rest still read
                 "layer 4/4");
  const InstallRequest qwen{"Qwen_Qwen2.5-7B-Instruct", "Qwen/Qwen2.5-7B-Instruct", "auto",
                            "Qwen/Qwen2.5-7B-Instruct", true};
  // A re-install: every file it brings replaces the old one.
  install_old_model(qwen.name);
  // Old copies of files the hub install also brings, to show each of them is overwritten.
  FakeEnv::write(models / qwen.name / "config.json", R"({"old":"config"})");
  FakeEnv::write(models / qwen.name / "generation_config.json", R"({"old":"generation"})");
  FakeEnv::write(models / qwen.name / "meta.json", R"({"label":"old"})");
  // force_recompress skips the registry, so the run starts at kDownloading with 3 percent.
  EXPECT_EQ(run(qwen), (std::vector<Step>{{kDownloading, 3},
                                          {kLoading, 12},
                                          {"Quantizing layer 1/4 to 4-bit", 32},
                                          {"Quantizing layer 2/4 to 4-bit", 52},
                                          {"Quantizing layer 4/4 to 4-bit", 92},
                                          {kFinalizing, 95},
                                          ended(kFinalizing, 100, true, "")}));

  const fs::path dir = models / "Qwen_Qwen2.5-7B-Instruct";
  // Hub files land in $HOME/models/<name>, which must be gone after a successful install.
  const fs::path download = home / "models/Qwen_Qwen2.5-7B-Instruct";
  EXPECT_EQ(fs::file_size(dir / "model.cbk"), 100000000u);
  EXPECT_EQ(FakeEnv::read(dir / "tokenizer.json"), R"({"model":{}})");
  EXPECT_EQ(FakeEnv::read(dir / "config.json"), R"({"vocab_size":32000})");
  EXPECT_EQ(FakeEnv::read(dir / "generation_config.json"), R"({"eos_token_id":2})");
  // The template "auto" leaves the template key out of meta.json.
  EXPECT_EQ(FakeEnv::read(dir / "meta.json"), R"({"label":"Qwen/Qwen2.5-7B-Instruct"})");
  EXPECT_FALSE(fs::exists(dir / ".export"));
  EXPECT_FALSE(fs::exists(download));
  EXPECT_TRUE(env.curl_runs().empty());  // the registry was skipped

  auto hf = FakeEnv::json_lines(env.file("hf-log.jsonl"));
  ASSERT_EQ(hf.size(), 1u);
  EXPECT_EQ(hf[0]["repo_id"], "Qwen/Qwen2.5-7B-Instruct");
  EXPECT_EQ(hf[0]["local_dir"], download.string());
  EXPECT_EQ(hf[0]["allow_patterns"],
            json::array({"*.safetensors", "*.json", "tokenizer*", "*.model"}));
  // fs::canonical resolves links in the temporary root, as the working directory a process reports
  // is resolved.
  EXPECT_EQ(hf[0]["cwd"], fs::canonical(env.root()).string() + "/home/models/Qwen_Qwen2.5-7B-Instruct");
  auto exports = FakeEnv::json_lines(env.file("export-log.jsonl"));
  ASSERT_EQ(exports.size(), 1u);
  // The export reads the download folder and writes into .export inside the model directory, which
  // must be gone afterwards.
  EXPECT_EQ(exports[0]["argv"], json::array({"--model", download.string(), "--out",
                                             (dir / ".export").string(), "--gen", "16"}));
}

// A catalogue row's own template and label go into meta.json.
TEST_F(InstallJobTest, CatalogueRowWritesTemplateAndLabel) {
  EXPECT_EQ(run({"qwen25-7b", "Qwen/Qwen2.5-7B-Instruct", "chatml", "Qwen2.5 7B Instruct", true}).back(),
            ended(kFinalizing, 100, true, ""));
  EXPECT_EQ(FakeEnv::read(models / "qwen25-7b/meta.json"),
            R"({"template":"chatml","label":"Qwen2.5 7B Instruct"})");
}

// A nonzero exit, a file one byte under the size that passes, or no file at all each end the job
// at kLoading with kIncomplete; the old model stays and the hub download is kept.
TEST_F(InstallJobTest, ExportFailures) {
  struct Case {
    const char* name;
    const char* exit;
    const char* size;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"tool failed", "1", "100000000"},
           {"file too small", "0", "99999999"},
           {"no file", "0", "0"},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models / "tinyllama");
    install_old_model("tinyllama");
    env.set("FAKE_EXPORT_EXIT", c.exit);
    env.set("FAKE_EXPORT_SIZE", c.size);
    EXPECT_EQ(run(tiny(true)), (std::vector<Step>{{kDownloading, 3}, {kLoading, 12},
                                                  ended(kLoading, 12, false, kIncomplete)}));
    expect_old_model("tinyllama");
    EXPECT_TRUE(fs::exists(home / "models/tinyllama/model.safetensors"));  // the download stays
  }
}

TEST_F(InstallJobTest, ExportToolNotStarted) {
  // python3 is reachable only through a link that the download removes.
  const fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  Command which;
  which.argv = {"sh", "-c", "command -v python3"};
  std::string python = run_process(which).out;
  // Drops the trailing newline from the shell's output before the path is used as a link target.
  python.erase(python.find_last_not_of('\n') + 1);
  fs::create_symlink(python, bin / "python3");
  env.set("PATH", bin.string());
  env.set("FAKE_HF_REMOVE", (bin / "python3").string());
  EXPECT_EQ(run(tiny(true)), (std::vector<Step>{{kDownloading, 3}, {kLoading, 12},
                                                ended(kLoading, 12, false, "export failed to start")}));
}

// Without a usable tokenizer.json the model could never load: the job stops
// right after the download, before the long export.
TEST_F(InstallJobTest, HubDownloadWithoutTokenizer) {
  // Covers a download with no tokenizer.json at all and one whose tokenizer.json is not JSON.
  for (std::optional<std::string> tokenizer : {std::optional<std::string>(), std::optional<std::string>("<html>")}) {
    SCOPED_TRACE(tokenizer.value_or("(none)"));
    fs::remove_all(models / "tinyllama");
    // Each case starts with no download folder and no export log, so the log's absence afterwards
    // shows the export never ran.
    fs::remove_all(home / "models");
    fs::remove(env.file("export-log.jsonl"));
    install_old_model("tinyllama");
    fs::remove(hub / "tokenizer.json");
    if (tokenizer) FakeEnv::write(hub / "tokenizer.json", *tokenizer);
    EXPECT_EQ(run(tiny(true)),
              (std::vector<Step>{{kDownloading, 3},
                                 ended(kDownloading, 3, false, "the download holds no usable tokenizer.json")}));
    expect_old_model("tinyllama");
    EXPECT_FALSE(fs::exists(env.file("export-log.jsonl")));  // the export never ran
  }
}

// A real tokenizer's vocabulary and merges hold hundreds of thousands of
// values, more than a reply or a body may: a tokenizer.json on disk is
// checked without that count.
TEST_F(InstallJobTest, HubDownloadWithAVastTokenizer) {
  std::string tokenizer = R"({"model":{"vocab":{)";
  // i runs from 0 to kMaxJsonValues inclusive, so the vocabulary has one entry more than that
  // limit; the job must still accept the file.
  for (std::size_t i = 0; i <= kMaxJsonValues; ++i) {
    if (i > 0) tokenizer += ',';
    tokenizer += "\"t" + std::to_string(i) + "\":" + std::to_string(i);
  }
  tokenizer += "}}}";
  FakeEnv::write(hub / "tokenizer.json", tokenizer);
  EXPECT_EQ(run(tiny(true)).back(), ended(kFinalizing, 100, true, ""));
}

// What an earlier checkout left in the download folder (the downloader's
// working directory) is never imported by the downloader.
TEST_F(InstallJobTest, DownloadImportsNothingFromItsFolder) {
  // Each planted file would write the marker and exit with 9 if imported from the download folder:
  // one shadows the downloader's package, the other a standard library module.
  for (const char* module : {"huggingface_hub/__init__.py", "json.py"}) {
    SCOPED_TRACE(module);
    fs::remove_all(home / "models");
    fs::remove_all(models / "tinyllama");
    const std::string marker = env.file("planted-module-ran");
    FakeEnv::write(home / "models/tinyllama" / module,
                   "open(" + json(marker).dump() + ", 'w').write('ran')\nraise SystemExit(9)\n");
    EXPECT_EQ(run(tiny(true)).back(), ended(kFinalizing, 100, true, ""));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(FakeEnv::json_lines(env.file("hf-log.jsonl")).size(), 1u);  // the real downloader ran
    // The log is removed so the next case counts downloader calls from zero.
    fs::remove(env.file("hf-log.jsonl"));
  }
}

// The export tool's standard error is discarded; its standard input is the
// server's own.
TEST_F(InstallJobTest, ExportToolStreams) {
  // Points one of this process's standard streams at a file for a while.
  struct Redirect {
    int fd, saved;
    // saved duplicates the original descriptor so the destructor can put it back; the opened file
    // is closed once dup2 has made fd refer to it.
    Redirect(int which, const std::string& path, int flags) : fd(which), saved(::dup(which)) {
      int f = ::open(path.c_str(), flags, 0600);
      ::dup2(f, fd);
      ::close(f);
    }
    ~Redirect() {
      ::dup2(saved, fd);
      ::close(saved);
    }
  };
  FakeEnv::write(env.file("stdin"), "typed at the console\n");
  // The fake export is asked to log what it read on its standard input.
  env.set("FAKE_EXPORT_STDIN", "1");
  std::vector<Step> steps;
  {
    Redirect in(0, env.file("stdin"), O_RDONLY);
    Redirect err(2, env.file("stderr"), O_WRONLY | O_CREAT | O_TRUNC);
    // A direct write to descriptor 2 checks that the capture file receives what lands there.
    ASSERT_EQ(::write(2, "fixture\n", 8), 8);  // the capture itself works
    // The job runs inside the block, so both streams are restored before the checks below.
    steps = run(tiny(true));
  }
  EXPECT_EQ(steps.back(), ended(kFinalizing, 100, true, ""));
  auto exports = FakeEnv::json_lines(env.file("export-log.jsonl"));
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0]["stdin"], "typed at the console\n");
  EXPECT_EQ(FakeEnv::read(env.file("stderr")), "fixture\n");  // "export done" went nowhere
}

// A HOME that is unset, empty, not UTF-8 or not an absolute path names no
// usable folder; the job never falls back to another account's home.
TEST_F(InstallJobTest, HomeNotSet) {
  // Cases: unset, empty, a path ending in bytes that are not UTF-8, and three relative forms;
  // "~/x" is not expanded.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(home.string() + "/\xff\xfe"), std::optional<std::string>("home"),
        std::optional<std::string>("./home"), std::optional<std::string>("~/x")}) {
    SCOPED_TRACE(value.value_or("(unset)"));
    env.set("HOME", value);
    // The job fails on its very first update, "Starting…" at 1 percent, before any curl or
    // downloader call.
    EXPECT_EQ(run(tiny()), (std::vector<Step>{ended("Starting\u2026", 1, false, "HOME is not set")}));
    EXPECT_TRUE(env.curl_runs().empty());
    EXPECT_FALSE(fs::exists(env.file("hf-log.jsonl")));
  }
}

// A models root of $HOME/models makes the download folder the model
// directory: nothing may be copied onto itself or deleted.
TEST_F(InstallJobTest, DownloadFolderIsTheModelDirectory) {
  // With home/models as the models root, the download folder and the model directory are the same
  // path; the job must still succeed and keep the downloaded tokenizer.
  EXPECT_EQ(run(tiny(true), (home / "models").string()).back(), ended(kFinalizing, 100, true, ""));
  const fs::path dir = home / "models/tinyllama";
  EXPECT_EQ(fs::file_size(dir / "model.cbk"), 100000000u);
  EXPECT_EQ(FakeEnv::read(dir / "tokenizer.json"), R"({"model":{}})");
  EXPECT_EQ(FakeEnv::read(dir / "meta.json"), R"({"template":"zephyr","label":"TinyLlama 1.1B Chat"})");
}

// ------------------------------------------------------------ the route

TEST_F(InstallJobTest, RouteReleasesTheModelAndStartsAJob) {
  struct Case {
    const char* body;
    const char* reply;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"not json", R"({"error":"no model specified"})"},
           {R"({"model":"TinyLlama"})", R"({"error":"no model specified"})"},
           {R"({"hf":"."})", R"({"error":"no model specified"})"},
           {R"({"model":"tinyllama","force_recompress":true})", R"({"started":true})"},
       }) {
    SCOPED_TRACE(c.body);
    env.set("FAKE_HF_FAIL", "1");
    ServerCtx ctx;
    ctx.models_root = models.string();
    ctx.install = std::make_shared<Locked<InstallStatus>>();
    bool released = false;
    // dummy is static so the fake pointer stays valid; the deleter only records the release and
    // deletes nothing, since no real Loaded object exists.
    static int dummy;
    ctx.current_model = std::shared_ptr<Loaded>(reinterpret_cast<Loaded*>(&dummy),
                                                [&released](Loaded*) { released = true; });
    Request req;
    req.method = "POST";
    req.url = "/install";
    req.read_body = [&] { return std::string(c.body); };
    Reply reply = handle_install(req, ctx);
    EXPECT_EQ(reply.body, c.reply);
    // Every request, even a refused one, releases the loaded model.
    EXPECT_TRUE(released);
    EXPECT_EQ(ctx.current_model, nullptr);
    // Refused bodies answer at once and must leave the record untouched.
    if (std::string(c.reply).find("error") != std::string::npos) {
      EXPECT_EQ(ctx.install->copy().phase, "");  // the record is not touched
      continue;
    }
    // The job runs on its own thread; wait (bounded) for its end.
    InstallStatus s;
    // At most 400 polls of 50 ms, about 20 seconds.
    for (int k = 0; k < 400; ++k) {
      s = ctx.install->copy();
      if (!s.running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.model, "tinyllama");
    EXPECT_EQ(s.error, "download failed");
  }
}

// A second POST /install for a name whose job still runs starts nothing and
// leaves the record to the first job.
TEST_F(InstallJobTest, RouteRefusesASecondJobForTheSameName) {
  // FAKE_HF_WAIT holds the fake downloader until the go file exists, so the first job is still
  // running when the later posts arrive.
  env.set("FAKE_HF_WAIT", env.file("go"));
  env.set("FAKE_HF_FAIL", "1");
  ServerCtx ctx;
  ctx.models_root = models.string();
  ctx.install = std::make_shared<Locked<InstallStatus>>();
  auto post = [&](std::string body) {
    Request req;
    req.method = "POST";
    req.url = "/install";
    req.read_body = [body] { return body; };
    return handle_install(req, ctx).body;
  };
  // view combines the status reply with the job number and running names, so a refused post that
  // changed any of them shows up.
  auto view = [&] {
    Request req;
    InstallStatus s = ctx.install->copy();
    return std::tuple(handle_install_status(req, ctx).body, s.job, s.running_names);
  };
  // Bounded waits for the job's thread.
  auto wait_until = [](auto done) {
    // Up to 600 polls of 50 ms, about 30 seconds; returning one last done() makes a timeout show
    // as false.
    for (int k = 0; k < 600 && !done(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  auto hub_calls = [&] {
    // Counts downloader calls; zero while no log exists yet.
    return fs::exists(env.file("hf-log.jsonl")) ? FakeEnv::json_lines(env.file("hf-log.jsonl")).size() : 0u;
  };

  ASSERT_EQ(post(R"({"model":"tinyllama","force_recompress":true})"), R"({"started":true})");
  ASSERT_TRUE(wait_until([&] { return hub_calls() == 1; }));  // held in its download
  const auto before = view();
  EXPECT_EQ(ctx.install->copy().phase, kDownloading);
  // Both a forced and a plain request for the same name are refused while the first job runs.
  for (const char* body : {R"({"model":"tinyllama","force_recompress":true})", R"({"model":"tinyllama"})"}) {
    EXPECT_EQ(post(body), R"({"error":"an install of tinyllama is already running"})") << body;
    EXPECT_EQ(view(), before) << body;
  }

  // Creating the go file releases the held download, which then fails under FAKE_HF_FAIL.
  FakeEnv::write(env.file("go"), "");
  ASSERT_TRUE(wait_until([&] { return !ctx.install->copy().running(); }));
  EXPECT_EQ(ctx.install->copy().error, "download failed");
  EXPECT_EQ(hub_calls(), 1u);  // no second download

  // Once the job has ended the name is free again.
  ASSERT_EQ(post(R"({"model":"tinyllama","force_recompress":true})"), R"({"started":true})");
  ASSERT_TRUE(wait_until([&] { return !ctx.install->copy().running(); }));
  EXPECT_EQ(hub_calls(), 2u);
}

}  // namespace
}  // namespace vt::server
