// Failed checks: one exception type for every broken internal invariant.
//
// A failed check on the main thread ends the process with the message on the
// error stream and status 101 (run_main); the model loader catches it and
// answers with the corrupt-model reply; every other thread catches it at its
// top (guard_thread) so that nothing reaches std::terminate.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vt {

struct CheckFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Exit status of a process stopped by a failed check.
inline constexpr int kCheckFailedStatus = 101;

[[noreturn]] void fail(std::string message);

inline void check(bool condition, std::string_view message) {
  if (!condition) fail(std::string(message));
}

// For messages that cost something to build: make_message runs only on failure.
template <class MakeMessage>
  requires std::is_invocable_r_v<std::string, MakeMessage>
inline void check(bool condition, MakeMessage&& make_message) {
  if (!condition) fail(std::forward<MakeMessage>(make_message)());
}

// Runs the main thread's body; a failed check (or any other escaping
// exception) writes its message to the error stream and exits with 101.
int run_main(const std::function<int()>& body) noexcept;

// The top of every thread other than the main one: whatever escapes body is
// written to the error stream and the thread ends quietly.
void guard_thread(const std::function<void()>& body) noexcept;

// A value behind its own mutex. A thread that fails while holding the lock
// leaves it broken, and every later use is a failed check: the value may be
// half-updated and must not be trusted.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    explicit Guard(Locked& owner)
        : owner_(owner), lock_(owner.mutex_), uncaught_(std::uncaught_exceptions()) {
      check(!owner_.broken_, "lock broken by a thread that failed while holding it");
    }
    ~Guard() {
      if (std::uncaught_exceptions() > uncaught_) owner_.broken_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    Locked& owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  Guard lock() { return Guard(*this); }
  // For an update that leaves the value whole when it fails (an allocation
  // made before anything is assigned): the failure is passed on and the lock
  // stays usable.
  template <class F>
  decltype(auto) update_whole_or_not(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    check(!broken_, "lock broken by a thread that failed while holding it");
    return fn(value_);
  }
  T copy() { return *lock(); }
  void replace(T value) { *lock() = std::move(value); }

 private:
  std::mutex mutex_;
  T value_{};
  bool broken_ = false;
};

}  // namespace vt
