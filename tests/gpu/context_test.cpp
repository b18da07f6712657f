// Creating the context: every failure message, and what a good library gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "kernels/abi.hpp"

namespace vt {
namespace {

// Builds one library entry per kernel in kern::kernel_code(), keeping its name and interface id.
// The failure cases start from this complete list and then remove or alter a single entry before
// packing it.
std::vector<kern::LibraryEntry> all_entries() {
  std::vector<kern::LibraryEntry> e;
  for (const auto& k : kern::kernel_code()) e.push_back({k.name, k.interface_id});
  return e;
}

// Returns the text of the CheckFailed that GpuCtx::create throws, or an empty string when creation
// succeeds. A case that should fail but does not therefore shows as a mismatch against "".
// Exceptions of any other type leave the test.
std::string creation_error(gpu::Device device, const std::vector<std::uint8_t>& library) {
  try {
    GpuCtx::create(std::move(device), library);
  } catch (const CheckFailed& e) {
    return e.what();
  }
  return "";
}

TEST(Context, EmbeddedLibraryGivesAPipelineForEveryKernel) {
  const auto ctx = GpuCtx::create(gpu::system_default_device(), kern::embedded_library());
  // The embedded library must yield exactly 29 pipelines. The lookups below check a sample of
  // names, and an unknown name such as gemv5 must fail a check rather than return null.
  EXPECT_EQ(ctx->pipelines.size(), 29u);
  for (const char* name : {"gemv4", "saxpy", "mla_absorb", "gemv_reduce"}) EXPECT_NE(ctx->pipeline(name), nullptr);
  test::expect_check([&] { ctx->pipeline("gemv5"); }, "no entry found for key");
}

TEST(Context, FailureMessages) {
  const gpu::Device dev = gpu::system_default_device();
  const auto good = all_entries();
  auto without_saxpy = good;
  std::erase_if(without_saxpy, [](const auto& e) { return e.name == "saxpy"; });
  auto wrong_interface = good;
  // Flipping the lowest bit changes the first entry's interface id but keeps its name. The
  // expected message below names gemv4, so that is the first entry.
  wrong_interface[0].interface_id ^= 1;
  auto truncated = kern::pack_library(good);
  // Dropping the last three bytes leaves the final entry incomplete. The expected message reports
  // entry 28, which is the last of the 29 entries.
  truncated.resize(truncated.size() - 3);
  // The four magic characters are followed only by eight zero bytes, and the loader must still
  // reject this as foreign.
  const std::vector<std::uint8_t> not_a_library{'M', 'T', 'L', 'B', 0, 0, 0, 0, 0, 0, 0, 0};

  const struct {
    const char* what;
    gpu::Device device;
    std::vector<std::uint8_t> library;
    std::string message;
  } cases[] = {
      {"no device", nullptr, kern::pack_library(good), "no Metal device"},
      {"a CPU without the baseline",
       gpu::make_device({.avx2 = true, .fma = true, .f16c = false, .bmi2 = true}, 1), kern::pack_library(good),
       "no Metal device"},
      {"foreign bytes", dev, not_a_library,
       "failed to load kernels.metallib: \"Invalid library file: not a kernel library\""},
      {"cut short", dev, truncated, "failed to load kernels.metallib: \"Invalid library file: entry 28 is cut short\""},
      {"missing saxpy", dev, kern::pack_library(without_saxpy),
       "missing kernel: \"Function 'saxpy' does not exist\""},
      {"another interface", dev, kern::pack_library(wrong_interface),
       "pipeline creation failed: \"Function 'gemv4' was built for another argument list than this program's\""},
  };
  // Each mismatch is labelled with the case's description.
  for (const auto& c : cases) EXPECT_EQ(creation_error(c.device, c.library), c.message) << c.what;
}

// In a process whose context is still to come: threads that ask for it at
// once, and every later use, share one creation.
int creations_when_many_ask_at_once() {
  // These are static so the capture-free lambda can reach both the displaced maker and the
  // counter. The replacement counts each call, then calls through to whatever
  // replace_context_maker returned.
  static backend::ContextMaker system = nullptr;
  static std::atomic<int> made{0};
  system = backend::replace_context_maker([] {
    ++made;
    return system();
  });
  std::vector<std::thread> threads;
  std::vector<GpuCtx*> seen(8);
  // Eight threads ask for the context at the same moment, and each records the address it
  // received.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &backend::ctx(); });
  for (auto& t : threads) t.join();
  // Later uses, an allocation and a further ctx() call, must reuse the context rather than create
  // another.
  DevF32 v = DevF32::alloc(4);
  backend::ctx();
  // Exits with 0 only if there was exactly one creation and all eight threads saw the same
  // address.
  return made.load() == 1 && std::count(seen.begin(), seen.end(), seen[0]) == 8 ? 0 : 1;
}

TEST(Context, ProcessContextIsCreatedOnce) {
  // EXPECT_EXIT runs the body in a child process, so the context there is not yet created and the
  // replaced maker stays out of the other tests. The threadsafe style re-executes the binary
  // instead of forking a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(creations_when_many_ask_at_once()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vt
