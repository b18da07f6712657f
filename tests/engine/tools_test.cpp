// The developer tools as programs: make-test-model writes a model and its
// config.json, forward prints exactly the logits, bench-decode reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reference.hpp"

namespace {

namespace fs = std::filesystem;

// status holds the child's exit code, or -1 when it did not exit normally (for example, killed by
// a signal); out and err hold the bytes it wrote to stdout and stderr.
struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Runs the program directly (no shell) with its output streams in files.
Outcome run(const fs::path& dir, std::vector<std::string> args) {
  // Both capture files sit in the test's own directory and are truncated on open, so each run
  // reads back only its own output.
  const fs::path out = dir / "stdout", err = dir / "stderr";
  pid_t pid = ::fork();
  // In the child, fds 1 and 2 are redirected to the files and args[0] is run as a path with no
  // PATH search; if execv fails, _exit(127) keeps the child from returning into the test
  // framework.
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The pointers come from args' own buffers; args is this call's by-value copy, so they stay
    // valid up to execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Outcome r;
  // Any abnormal end maps to -1, so it never matches the 0, 1 or 101 that the tests expect.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

struct Tools : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable buffer; it creates
    // the directory and returns its path.
    std::string tmpl = (fs::temp_directory_path() / "vt-tools-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  // Removes the directory with the model, config.json and capture files in it.
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Tools, ForwardPrintsExactlyTheLogitsOfEveryPosition) {
  const std::string model = (dir / "model.cbk").string();
  Outcome made = run(dir, {VT_MAKE_TEST_MODEL, model, "--version", "3", "--biases", "--n_layers", "1",
                       "--vocab", "512", "--seed", "5"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The tool writes config.json beside the model, in dir.
  auto config = nlohmann::json::parse(slurp(dir / "config.json"));
  EXPECT_EQ(config["vocab_size"], 512);
  EXPECT_EQ(config["num_hidden_layers"], 1);

  // Tokens 3, 511, 3 go in at positions 0, 1 and 2; 511 is the last id a 512-entry vocabulary has.
  Outcome fwd = run(dir, {VT_FORWARD, model, "3", "511", "3"});
  ASSERT_EQ(fwd.status, 0) << fwd.err;
  // stdout is raw 4-byte floats, position-major: 3 positions × 512 logits × 4 bytes = 6144 bytes.
  ASSERT_EQ(fwd.out.size(), 3u * 512u * 4u);
  vt::ref::Model reference = vt::ref::load(model);
  const std::size_t toks[] = {3, 511, 3};
  for (std::size_t pos = 0; pos < 3; ++pos) {
    // Positions are fed in order because each reference step adds a row to the layer caches that
    // later steps read.
    std::vector<float> want = vt::ref::forward(reference, toks[pos], pos);
    float scale = 0, diff = 0;
    for (std::size_t i = 0; i < 512; ++i) {
      float got;
      // Offset 4 × (pos × 512 + i); memcpy reads the float without assuming the string's bytes are
      // aligned.
      std::memcpy(&got, fwd.out.data() + 4 * (pos * 512 + i), 4);
      scale = std::max(scale, std::fabs(want[i]));
      diff = std::max(diff, std::fabs(got - want[i]));
    }
    // The bound is relative to the largest reference logit: 16 × 2^-11 = 2^-7, so a scale of 10
    // allows a difference of about 0.078.
    EXPECT_LE(diff, 16.0f * 0x1.0p-11f * scale) << "position " << pos;
  }
}

// The summation settings reach a whole forward pass from the environment:
// settings that name the same summation give the same bits, other ones other
// bits, and a group count too large to fit (once the end of serve at its
// first chat) is the default.
TEST_F(Tools, ForwardFollowsTheSummationSettings) {
  const std::string model = (dir / "model.cbk").string();
  ASSERT_EQ(run(dir, {VT_MAKE_TEST_MODEL, model, "--n_layers", "2", "--hidden", "1024", "--seed", "8"}).status, 0);
  // Each variable is set only when given and both are unset after the run, so the next call starts
  // clean; the forked child inherits the environment through execv.
  auto logits = [&](const char* deterministic, const char* gs) {
    if (deterministic) ::setenv("VANTOREL_DETERMINISTIC", deterministic, 1);
    if (gs) ::setenv("VANTOREL_GS", gs, 1);
    Outcome r = run(dir, {VT_FORWARD, model, "3", "9", "3"});
    ::unsetenv("VANTOREL_DETERMINISTIC");
    ::unsetenv("VANTOREL_GS");
    EXPECT_EQ(r.status, 0) << r.err;
    // 256 logits per position, the vocabulary the model gets when --vocab is not passed.
    EXPECT_EQ(r.out.size(), 3u * 256u * 4u);
    return r.out;
  };
  const std::string by_default = logits(nullptr, nullptr);
  EXPECT_EQ(logits(nullptr, "100000000"), by_default);
  EXPECT_EQ(logits("2", "16"), by_default);
  // With deterministic 1 the group count is 1 whatever gs says, so the next check expects gs 1
  // alone to give the same bits.
  const std::string one_group = logits("1", "8");
  EXPECT_NE(one_group, by_default);
  EXPECT_EQ(logits(nullptr, "1"), one_group);
  EXPECT_NE(logits(nullptr, "4"), by_default);
}

TEST_F(Tools, RefusalsUseTheirExitStatus) {
  const std::string model = (dir / "model.cbk").string();
  ASSERT_EQ(run(dir, {VT_MAKE_TEST_MODEL, model, "--n_layers", "1"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // Token 256 is one past the rows of the default 256-entry vocabulary and exits with 101; bad
  // arguments, a missing file and bad options exit with 1.
  const Case cases[] = {
      {{VT_FORWARD, model, "256"}, 101, "has no embedding row"},
      {{VT_FORWARD, model, "x1"}, 1, "not a token id"},
      {{VT_FORWARD, (dir / "none.cbk").string(), "1"}, 1, "No such file"},
      {{VT_MAKE_TEST_MODEL, model, "--version", "4"}, 1, "bad value for --version"},
      {{VT_MAKE_TEST_MODEL, model, "--biases", "--version", "2"}, 1, "needs --version 3"},
      // A version 1 file cannot hold the scale its config.json would claim.
      {{VT_MAKE_TEST_MODEL, model, "--version", "1", "--rope_scale", "2"}, 1, "needs --version 2 or 3"},
      {{VT_BENCH_DECODE, "--shape", "3b"}, 1, "unknown shape"},
  };
  for (const Case& c : cases) {
    Outcome r = run(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(Tools, BenchDecodeReportsItsFigures) {
  const std::string model = (dir / "model.cbk").string();
  ASSERT_EQ(run(dir, {VT_MAKE_TEST_MODEL, model}).status, 0);
  // Only the labels of the report are checked, not the figures beside them.
  Outcome r = run(dir, {VT_BENCH_DECODE, model, "--tokens", "3", "--runs", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {"load time", "ms/token", "tokens/s", "products", "outside products", "peak RSS"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
}

}  // namespace
