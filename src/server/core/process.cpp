#include "server/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <string_view>

extern char** environ;

namespace vt::server {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

// Keeps every descriptor we hand to the child above 2, so that placing the
// child's standard streams can never overwrite another of them (the server
// may run with a standard stream closed).
int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.fd = above_std(p[0]);
  write_end.fd = above_std(p[1]);
  return read_end && write_end;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// A write into a pipe whose reader has gone raises SIGPIPE; the server
// ignores it process-wide, but the runner must not depend on that. The
// signal is blocked for this thread while the child's input is written, and
// one raised meanwhile is taken off the thread before the mask comes back.
struct SigpipeBlock {
  sigset_t pipe_set;
  sigset_t old;
  bool active = false;
  SigpipeBlock() {
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    active = pthread_sigmask(SIG_BLOCK, &pipe_set, &old) == 0;
  }
  ~SigpipeBlock() {
    if (!active) return;
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
};

// Splits the child's output into lines: a line ends at "\n", which goes
// together with a "\r" just before it; text after the last "\n" is a line too.
struct LineSplitter {
  const std::function<void(const std::string&)>& on_line;
  std::string pending;

  void feed(const char* data, size_t n) {
    pending.append(data, n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      on_line(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
  void finish() {
    if (!pending.empty()) on_line(pending);
    pending.clear();
  }
};

int wait_child(pid_t pid) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Feeds the child's standard input and drains its standard output until
// both are done; the two run together so that neither side can stall on a
// full pipe.
void pump(const Command& cmd, Fd& in_w, Fd& out_r, ProcessResult& result) {
  std::string_view to_write = cmd.stdin_text ? std::string_view(*cmd.stdin_text) : std::string_view();
  if (in_w) {
    ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
    if (to_write.empty()) in_w.reset();
  }
  SigpipeBlock sigpipe_block;
  LineSplitter splitter{cmd.on_line, {}};
  char buf[8192];
  while (in_w || out_r) {
    pollfd fds[2];
    int n = 0;
    int in_idx = -1, out_idx = -1;
    if (in_w) {
      in_idx = n;
      fds[n++] = {in_w.fd, POLLOUT, 0};
    }
    if (out_r) {
      out_idx = n;
      fds[n++] = {out_r.fd, POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      ssize_t w = ::write(in_w.fd, to_write.data(), to_write.size());
      if (w > 0) {
        to_write.remove_prefix(static_cast<size_t>(w));
        if (to_write.empty()) in_w.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        in_w.reset();  // the child closed its input: the rest is not wanted
      }
    }
    if (out_idx >= 0 && fds[out_idx].revents != 0) {
      ssize_t r = ::read(out_r.fd, buf, sizeof buf);
      if (r > 0) {
        if (cmd.on_line) {
          splitter.feed(buf, static_cast<size_t>(r));
        } else if (result.out.size() + static_cast<size_t>(r) > kMaxCapturedOutput) {
          // Stop reading: the child's next write fails and it ends.
          result.overflowed = true;
          std::string().swap(result.out);
          out_r.reset();
        } else {
          result.out.append(buf, static_cast<size_t>(r));
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_r.reset();
      }
    }
  }
  if (cmd.on_line) splitter.finish();
}

}  // namespace

ProcessResult run_process(const Command& cmd) {
  ProcessResult result;
  if (cmd.argv.empty() || cmd.argv[0].empty()) return result;

  Fd devnull(above_std(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!devnull) return result;
  Fd in_r, in_w, out_r, out_w;
  if (cmd.stdin_text && !make_pipe(in_r, in_w)) return result;
  if (cmd.output == Output::capture && !make_pipe(out_r, out_w)) return result;

  FileActions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;
  if (cmd.stdin_text)
    posix_spawn_file_actions_adddup2(fa, in_r.fd, 0);
  else if (!cmd.inherit_stdin)
    posix_spawn_file_actions_adddup2(fa, devnull.fd, 0);
  switch (cmd.output) {
    case Output::capture:
      posix_spawn_file_actions_adddup2(fa, out_w.fd, 1);
      posix_spawn_file_actions_adddup2(fa, devnull.fd, 2);
      break;
    case Output::discard:
      posix_spawn_file_actions_adddup2(fa, devnull.fd, 1);
      posix_spawn_file_actions_adddup2(fa, devnull.fd, 2);
      break;
    case Output::inherit:
      break;
  }
  // Nothing of the server (sockets, model files, other children's pipes,
  // even those opened without close-on-exec) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(fa, cmd.cwd->c_str());

  // The child starts with no blocked signals and the default broken-pipe
  // action, whatever the server chose for itself.
  SpawnAttr attr;
  sigset_t none, pipe_set;
  sigemptyset(&none);
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &pipe_set);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_set;
  std::vector<char*> envp;
  if (!cmd.env.empty()) {
    for (const auto& [name, value] : cmd.env) env_set.push_back(name + "=" + value);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : cmd.env)
        replaced = replaced || (entry.starts_with(name) && entry.size() > name.size() &&
                                entry[name.size()] == '=');
      if (!replaced) envp.push_back(*e);
    }
    for (std::string& e : env_set) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], fa, &attr.attr, argv.data(),
                     cmd.env.empty() ? environ : envp.data()) != 0)
    return result;
  result.started = true;
  in_r.reset();
  out_w.reset();
  devnull.reset();

  try {
    pump(cmd, in_w, out_r, result);
  } catch (...) {
    // A failing line handler: let the child see its pipes close, reap it,
    // and pass the failure on.
    in_w.reset();
    out_r.reset();
    wait_child(pid);
    throw;
  }
  result.exit_status = wait_child(pid);
  return result;
}

}  // namespace vt::server
