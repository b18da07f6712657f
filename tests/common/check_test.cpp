/*
 * Tests check, which throws CheckFailed with its message and builds a callable message only on
 * failure. It also covers run_main, which exits with 101 and prints the message, guard_thread,
 * which keeps a failure on a worker thread from ending the process, and Locked, which refuses all
 * later access once a check fails while its lock is held.
 */
#include "common/check.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vt {
namespace {

TEST(Check, PassingCheckDoesNothingAndFailingOneCarriesItsMessage) {
  EXPECT_NO_THROW(check(true, "unused"));
  try {
    check(false, "gs must be positive");
    FAIL() << "check did not throw";
  } catch (const CheckFailed& e) {
    EXPECT_STREQ(e.what(), "gs must be positive");
  }
}

// The callable runs exactly once, and only when the condition is false.
TEST(Check, LazyMessageIsBuiltOnlyOnFailure) {
  int built = 0;
  auto make = [&] { ++built; return std::string("built"); };
  check(true, make);
  EXPECT_EQ(built, 0);
  EXPECT_THROW(check(false, make), CheckFailed);
  EXPECT_EQ(built, 1);
}

TEST(RunMain, ReturnsTheBodysStatus) {
  EXPECT_EQ(run_main([] { return 7; }), 7);
}

// The death test runs in a child process and matches the message against its stderr.
TEST(RunMainDeathTest, FailedCheckExitsWith101AndWritesTheMessage) {
  EXPECT_EXIT(run_main([]() -> int { check(false, "failed to bind port: in use"); return 0; }),
              testing::ExitedWithCode(101), "failed to bind port: in use");
}

TEST(GuardThread, AFailedCheckOnAnotherThreadDoesNotEndTheProcess) {
  std::thread t([] { guard_thread([] { check(false, "worker failed"); }); });
  t.join();
  SUCCEED();
}

// Once the check fails inside the guard's scope, copy() throws as well, so the 2 written half-way
// is never returned.
TEST(Locked, AFailureWhileHoldingTheLockBreaksIt) {
  Locked<int> value(1);
  EXPECT_EQ(value.copy(), 1);
  EXPECT_THROW(
      {
        auto guard = value.lock();
        *guard = 2;
        check(false, "half-way");
      },
      CheckFailed);
  EXPECT_THROW(value.copy(), CheckFailed);
}

TEST(Locked, NormalUseKeepsTheLockSound) {
  Locked<std::string> value;
  value.replace("a");
  { auto guard = value.lock(); *guard += "b"; }
  EXPECT_EQ(value.copy(), "ab");
}

}  // namespace
}  // namespace vt
