#include "server/core/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vt::server {
namespace {

namespace fs = std::filesystem;

ProcessResult run(std::vector<std::string> argv) {
  Command cmd;
  cmd.argv = std::move(argv);
  return run_process(cmd);
}

// Arguments reach the program byte for byte: nothing a shell would act on
// (quotes, globs, substitutions, separators, redirections) is interpreted.
TEST(RunProcess, ArgumentsArePassedExactly) {
  const std::vector<std::string> cases = {
      "plain",
      "with space",
      "",
      "'single' \"double\"",
      "$(touch /tmp/vt-process-should-not-exist) `id`",
      "a; echo injected",
      "* ? [a-z]",
      "> /tmp/vt-process-redirect",
      "$HOME ~",
      "line\nbreak",
      "\xc3\xa9t\xc3\xa9",
      "-n",
  };
  std::vector<std::string> argv = {"printf", "%s\\0"};
  argv.insert(argv.end(), cases.begin(), cases.end());
  ProcessResult r = run(argv);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 0);
  std::vector<std::string> got;
  size_t start = 0;
  for (size_t z; (z = r.out.find('\0', start)) != std::string::npos; start = z + 1)
    got.push_back(r.out.substr(start, z - start));
  EXPECT_EQ(got, cases);
  EXPECT_FALSE(fs::exists("/tmp/vt-process-should-not-exist"));
  EXPECT_FALSE(fs::exists("/tmp/vt-process-redirect"));
}

TEST(RunProcess, MissingProgramIsNotStarted) {
  for (const char* name : {"vt-no-such-program-xyz", "/nonexistent/dir/prog", ""}) {
    ProcessResult r = run({name, "arg"});
    EXPECT_FALSE(r.started) << name;
    EXPECT_EQ(r.exit_status, -1) << name;
    EXPECT_EQ(r.out, "") << name;
  }
  EXPECT_FALSE(run_process(Command{}).started);
}

TEST(RunProcess, ExitStatusAndSignal) {
  struct Case {
    const char* script;
    int status;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -1}}) {
    ProcessResult r = run({"sh", "-c", c.script});
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.exit_status, c.status) << c.script;
  }
}

// A secret given as standard input arrives whole, and then the input ends
// (cat would otherwise wait for more).
TEST(RunProcess, StdinTextIsDeliveredThenClosed) {
  const std::vector<std::string> texts = {
      "auth-token: s3cr3t-token\n",
      "no newline at end",
      std::string(3 << 20, 'x'),  // larger than any pipe buffer, both ways
  };
  for (const std::string& text : texts) {
    Command cmd;
    cmd.argv = {"cat"};
    cmd.stdin_text = text;
    ProcessResult r = run_process(cmd);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.size(), text.size());
    EXPECT_TRUE(r.out == text);
  }
}

TEST(RunProcess, StdinIsEmptyWithoutText) {
  ProcessResult r = run({"sh", "-c", "wc -c"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out, "0\n");
}

// A child that exits without reading its input must not take the runner
// down with a broken-pipe signal.
TEST(RunProcess, ChildIgnoringItsInput) {
  Command cmd;
  cmd.argv = {"sh", "-c", "exit 7"};
  cmd.stdin_text = std::string(4 << 20, 'y');
  ProcessResult r = run_process(cmd);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 7);
}

TEST(RunProcess, OutputModes) {
  const char* script = "echo out; echo err >&2";
  Command cmd;
  cmd.argv = {"sh", "-c", script};
  ProcessResult captured = run_process(cmd);
  EXPECT_EQ(captured.out, "out\n");  // standard error is not mixed in

  cmd.output = Output::discard;
  ProcessResult discarded = run_process(cmd);
  EXPECT_TRUE(discarded.started);
  EXPECT_EQ(discarded.exit_status, 0);
  EXPECT_EQ(discarded.out, "");
}

TEST(RunProcess, LinesAreDeliveredOneByOne) {
  struct Case {
    std::string printed;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"last without newline", {"last without newline"}},
      {"x\n\ny", {"x", "", "y"}},
      {"cr\rinside\n", {"cr\rinside"}},
      {"", {}},
      {std::string(20000, 'L') + "\nshort\n", {std::string(20000, 'L'), "short"}},
      {"bad \xff\xfe utf8\nnext\n", {"bad \xff\xfe utf8", "next"}},
  };
  for (const Case& c : cases) {
    Command cmd;
    cmd.argv = {"cat"};
    cmd.stdin_text = c.printed;
    std::vector<std::string> got;
    cmd.on_line = [&](const std::string& line) { got.push_back(line); };
    ProcessResult r = run_process(cmd);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(got, c.lines) << c.printed.substr(0, 40);
  }
}

TEST(RunProcess, WorkingDirectory) {
  fs::path dir = fs::temp_directory_path() / ("vt-process-cwd-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Command cmd;
  cmd.argv = {"pwd", "-P"};
  cmd.cwd = dir.string();
  ProcessResult r = run_process(cmd);
  EXPECT_EQ(r.out, fs::canonical(dir).string() + "\n");

  cmd.cwd = (dir / "missing").string();
  EXPECT_FALSE(run_process(cmd).started);
  fs::remove_all(dir);
}

// A captured run keeps at most kMaxCapturedOutput bytes; a child that
// prints more (a hostile peer through curl) counts as having printed
// nothing, and is not read to its end.
TEST(RunProcess, CapturedOutputIsCapped) {
  struct Case {
    std::string count;  // bytes printed
    size_t kept;
    bool overflowed;
  };
  const size_t cap = kMaxCapturedOutput;
  ASSERT_EQ(cap, size_t{16} << 20);
  for (const Case& c : std::vector<Case>{
           {std::to_string(cap - 1), cap - 1, false},
           {std::to_string(cap), cap, false},
           {std::to_string(cap + 1), 0, true},
           {std::to_string(cap * 4), 0, true},
       }) {
    ProcessResult r = run({"head", "-c", c.count, "/dev/zero"});
    ASSERT_TRUE(r.started) << c.count;
    EXPECT_EQ(r.out.size(), c.kept) << c.count;
    EXPECT_EQ(r.overflowed, c.overflowed) << c.count;
  }
  // Once over the cap the pipe is closed: a long writer ends early, by the
  // broken pipe, instead of running to its end.
  ProcessResult long_writer = run({"head", "-c", std::to_string(cap * 16), "/dev/zero"});
  EXPECT_TRUE(long_writer.overflowed);
  EXPECT_EQ(long_writer.exit_status, -1);
}

// Variables the command sets reach the child, replacing the server's own
// value; every other variable is passed on unchanged.
TEST(RunProcess, EnvironmentAdditions) {
  ::setenv("VT_PROCESS_KEPT", "kept", 1);
  ::setenv("VT_PROCESS_REPLACED", "old", 1);
  ::setenv("VT_PROCESS_REPLACED_X", "prefix", 1);
  Command cmd;
  cmd.argv = {"sh", "-c",
              "printf '%s|%s|%s|%s' \"$VT_PROCESS_KEPT\" \"$VT_PROCESS_REPLACED\" "
              "\"$VT_PROCESS_REPLACED_X\" \"$VT_PROCESS_NEW\""};
  cmd.env = {{"VT_PROCESS_REPLACED", "new"}, {"VT_PROCESS_NEW", "added"}};
  EXPECT_EQ(run_process(cmd).out, "kept|new|prefix|added");
  cmd.argv = {"sh", "-c", "env | grep -c '^VT_PROCESS_REPLACED='"};
  EXPECT_EQ(run_process(cmd).out, "1\n");  // one value, not two
  cmd.env.clear();
  cmd.argv = {"sh", "-c", "printf %s \"$VT_PROCESS_REPLACED\""};
  EXPECT_EQ(run_process(cmd).out, "old");
  ::unsetenv("VT_PROCESS_KEPT");
  ::unsetenv("VT_PROCESS_REPLACED");
  ::unsetenv("VT_PROCESS_REPLACED_X");
}

// Descriptors the server holds, even ones opened without close-on-exec,
// never reach the child.
TEST(RunProcess, ServerDescriptorsDoNotLeak) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  ProcessResult r = run({"sh", "-c", "ls /proc/self/fd/57 >/dev/null 2>&1 && echo leaked || echo closed"});
  EXPECT_EQ(r.out, "closed\n");
  ::close(57);
  ::close(fd);
}

}  // namespace
}  // namespace vt::server
