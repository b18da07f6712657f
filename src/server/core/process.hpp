// Running outside programs: always from an argument list, found on the
// executable search path, never through a shell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt::server {

enum class Output {
  capture,  // standard output collected, standard error discarded
  inherit,  // the server's own streams
  discard,  // both to /dev/null
};

struct Command {
  std::vector<std::string> argv;        // argv[0] is looked up on PATH
  Output output = Output::capture;
  std::optional<std::string> stdin_text;  // written then closed; none: stdin closed (/dev/null)
  bool inherit_stdin = false;             // without stdin_text: the server's own standard input
  std::optional<std::string> cwd;         // working directory of the child
  // Variables set (or replaced) in the child's environment, which is
  // otherwise the server's own.
  std::vector<std::pair<std::string, std::string>> env;
  // With Output::capture: called with each line of standard output (without
  // its newline) as it arrives; `out` then stays empty.
  std::function<void(const std::string&)> on_line;
};

// The most standard output a captured run keeps. No reply the server reads
// comes near it; more is taken for a hostile or broken peer, and the run
// then counts as having printed nothing.
inline constexpr size_t kMaxCapturedOutput = size_t{16} << 20;

struct ProcessResult {
  bool started = false;         // false: the program could not be started
  int exit_status = -1;         // exit code, or -1 when killed by a signal
  std::string out;              // captured standard output
  bool overflowed = false;      // it printed more than kMaxCapturedOutput; out is empty
};

ProcessResult run_process(const Command& cmd);

}  // namespace vt::server
