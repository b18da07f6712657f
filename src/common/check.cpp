/*
 * Raises CheckFailed for failed checks and catches whatever escapes a body, writing its message to
 * stderr; run_main then exits with kCheckFailedStatus, while guard_thread just returns.
 */
#include "common/check.hpp"

#include <cstdio>
#include <cstdlib>

namespace vt {

void fail(std::string message) { throw CheckFailed(std::move(message)); }

namespace {
void report(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}
}  // namespace

int run_main(const std::function<int()>& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown failure");
  }
  // _Exit runs no atexit handlers and flushes no streams, so stdout is flushed first.
  std::fflush(stdout);
  std::_Exit(kCheckFailedStatus);
}

void guard_thread(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown failure");
  }
}

}  // namespace vt
