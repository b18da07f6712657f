// Command batching, buffers and the summation settings.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "harness.hpp"

namespace vt {
namespace {

bool open_cb() { return *backend::ctx().current_cb.lock() != nullptr; }

TEST(Batching, NothingRunsUntilTheDrainAndPassesSeeEarlierWrites) {
  DevF32 a = test::dev_f32({1, 2, 3}), b = test::dev_f32({10, 20, 30});
  vadd(a, b);
  vadd(a, b);
  EXPECT_TRUE(open_cb());
  EXPECT_EQ(std::vector<float>(a.data(), a.data() + 3), (std::vector<float>{1, 2, 3}));
  backend::drain();
  EXPECT_FALSE(open_cb());
  EXPECT_EQ(std::vector<float>(a.data(), a.data() + 3), (std::vector<float>{21, 42, 63}));
}

TEST(Batching, DrainWithNothingOpenAndANewBufferAfterEachDrain) {
  backend::drain();
  backend::drain();
  EXPECT_FALSE(open_cb());
  const auto first = backend::cur_cb();
  EXPECT_EQ(backend::cur_cb(), first);
  backend::drain();
  EXPECT_NE(backend::cur_cb(), first);
  backend::drain();
}

TEST(Batching, ReleasingAVectorRunsTheQueuedPassesFirst) {
  DevF32 a = test::dev_f32({1, 2}), b = test::dev_f32({5, 5});
  {
    DevF32 c = test::dev_f32({0, 0});
    vadd(a, b);
    EXPECT_TRUE(open_cb());
  }  // c released here
  EXPECT_FALSE(open_cb());
  EXPECT_EQ(a.data()[1], 7.0f);
}

TEST(Batching, AMatrixReleasedWhileQueuedStaysAliveUntilItsPassRuns) {
  const std::vector<std::uint8_t> idx(128 * 64, 0x11);
  std::vector<float> cb(16 * 256, 0.0f);
  for (int o = 0; o < 256; ++o) cb[256 + o] = 0.5f;  // centroid 1 of every row
  DevHalf x = test::dev_half(std::vector<half_bits>(64, f32_to_f16(1.0f)));
  DevF32 y = DevF32::alloc(256);
  {
    QuantLinear q = QuantLinear::new_k(idx, cb, 64, 256, {16, 2});
    q.forward(x, y);
  }
  backend::drain();
  EXPECT_EQ(y.data()[0], 32.0f);
}

// Each step binds a matrix made and released while its pass is queued; the
// allocator tends to hand the next one the memory of the last, so the
// command buffer must not take it for a buffer it already holds.
TEST(Batching, MatricesReleasedWhileQueuedInSuccessiveStepsEachStayAlive) {
  const std::vector<std::uint8_t> idx(128 * 64, 0x11);
  DevHalf x = test::dev_half(std::vector<half_bits>(64, f32_to_f16(1.0f)));
  DevF32 y = DevF32::alloc(256), z = DevF32::alloc(256);
  // Every row's centroid 1 is `value`: each output is 64 times it.
  auto product = [&](float value, DevF32& out) {
    std::vector<float> cb(16 * 256, 0.0f);
    for (int o = 0; o < 256; ++o) cb[256 + o] = value;
    QuantLinear q = QuantLinear::new_k(idx, cb, 64, 256, {16, 2});
    q.forward(x, out);
  };
  for (int step = 1; step <= 4; ++step) {
    product(0.25f * static_cast<float>(step), y);
    product(-1.0f, z);
    backend::drain();
    EXPECT_EQ(y.data()[255], 16.0f * static_cast<float>(step)) << "step " << step;
    EXPECT_EQ(z.data()[0], -64.0f) << "step " << step;
  }
}

TEST(Batching, ScratchOnlyGrows) {
  const auto small = backend::ypart(10);
  const auto big = backend::ypart(1 << 20);
  EXPECT_EQ(backend::ypart(100), big);
  EXPECT_GE(backend::ctx().ypart_cache.lock()->capacity, 1u << 20);
  EXPECT_GE(big->length, (std::size_t{1} << 20) * 4);
  (void)small;
}

TEST(Batching, VectorsAreAlignedForVectorLoads) {
  for (std::size_t n : {1, 3, 1000, 1 << 20}) {
    DevHalf h = DevHalf::alloc(n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h.data()) % 64, 0u) << n;
  }
}

TEST(Batching, InvalidDispatchQueuesNothing) {
  backend::drain();
  DevHalf cache = DevHalf::alloc(8), src = DevHalf::alloc(4);
  test::expect_check([&] { backend::op_cache_append(cache, src, 2, 4); }, "out of bounds");
  test::expect_check([&] { backend::op_cache_append(cache, src, -1, 4); }, "at least 0");
  DevHalf q = DevHalf::alloc(64), out = DevHalf::alloc(64);
  test::expect_check([&] { op_attn(q, q, q, out, {1, 1, 64, 2, 0.0f}); }, "attn_k: argument 1");
  EXPECT_EQ(backend::cur_cb()->pass_count(), 0u);
  // The command buffer takes further work after a refused one.
  backend::op_cache_append(cache, src, 1, 4);
  EXPECT_EQ(backend::cur_cb()->pass_count(), 1u);
  backend::drain();
}

// A kernel that fails while its command buffer runs (a fault of the device),
// after the passes before it have run.
const kern::KernelCode kFailingKernel{
    .name = "fails_while_running",
    .interface_id = 0,
    .run = [](const kern::Launch&, std::uint64_t, std::uint64_t, const kern::Scratch&) {
      fail("injected failure while running");
    },
    .validate = [](const kern::Launch&) {},
    .writes = 0,
};

void queue_failing_pass() {
  auto pipeline = std::make_shared<gpu::PipelineObj>();
  pipeline->code = &kFailingKernel;
  const auto cb = backend::cur_cb();
  auto enc = cb->compute_command_encoder();
  enc.set_compute_pipeline_state(pipeline);
  enc.dispatch_threadgroups({4, 1, 1}, {1, 1, 1});
  enc.end_encoding();
}

// The step that fails is reported to whoever drains; the engine goes on:
// later steps run, and vectors can still be released (each release drains).
TEST(Batching, AFailureWhileRunningIsReportedAndLeavesTheEngineUsable) {
  backend::drain();
  const DevF32 b = test::dev_f32({10, 20});
  for (int round = 0; round < 2; ++round) {
    {
      DevF32 doomed = test::dev_f32({0, 0});
      vadd(doomed, b);
      queue_failing_pass();
      test::expect_check([] { backend::drain(); }, "injected failure while running");
      EXPECT_FALSE(open_cb());
    }  // released after the failure: its drain must work
    DevF32 a = test::dev_f32({1, 2});
    vadd(a, b);
    backend::drain();
    EXPECT_EQ(test::read(a), (std::vector<float>{11, 22})) << "round " << round;
  }
}

// A kernel that works in worker memory: its kernel-local bytes are its
// parameter (argument 0, a 64-bit count), and each item i writes
// 3 i + staged[i % 16] to argument 1 by way of its threadgroup memory (index
// 0, at least 64 words), where staged[k] = 7 k + 1 is laid out in its local
// memory once per worker and pass.
constexpr std::uint32_t kStagedWords = 16, kTgWords = 64;

std::uint32_t worker_memory_result(std::uint32_t i) { return 3 * i + 7 * (i % kStagedWords) + 1; }

const kern::KernelCode kWorkerMemoryKernel{
    .name = "uses_worker_memory",
    .interface_id = 0,
    .run =
        [](const kern::Launch& l, std::uint64_t begin, std::uint64_t end, const kern::Scratch& s) {
          check(s.tg[0] != nullptr && s.local != nullptr, "null worker memory handed to a kernel");
          auto* staged = reinterpret_cast<std::uint32_t*>(s.local);
          if (s.first)
            for (std::uint32_t k = 0; k < kStagedWords; ++k) staged[k] = 7 * k + 1;
          auto* tg = reinterpret_cast<std::uint32_t*>(s.tg[0]);
          auto* out = l.buf<std::uint32_t>(1);
          for (std::uint64_t i = begin; i < end; ++i) {
            tg[i % kTgWords] = static_cast<std::uint32_t>(3 * i);
            out[i] = tg[i % kTgWords] + staged[i % kStagedWords];
          }
        },
    .validate =
        [](const kern::Launch& l) {
          check(l.slot[0].kind == kern::SlotKind::bytes && l.slot[0].size == sizeof(std::uint64_t) &&
                    l.params<std::uint64_t>(0) >= kStagedWords * 4,
                "uses_worker_memory: argument 0");
          check(l.slot[1].kind == kern::SlotKind::buffer && l.slot[1].size >= 4 * l.groups.count(),
                "uses_worker_memory: argument 1");
          check(l.tg_len[0] >= kTgWords * 4, "uses_worker_memory: threadgroup memory");
        },
    .writes = 0b10,
    .items = nullptr,
    .local_bytes = [](const kern::Launch& l) -> std::size_t { return l.params<std::uint64_t>(0); },
};

void queue_worker_memory_pass(const gpu::Buffer& out, std::uint32_t items, std::uint64_t local_bytes) {
  auto pipeline = std::make_shared<gpu::PipelineObj>();
  pipeline->code = &kWorkerMemoryKernel;
  const auto cb = backend::cur_cb();
  auto enc = cb->compute_command_encoder();
  enc.set_compute_pipeline_state(pipeline);
  enc.set_bytes(&local_bytes, sizeof local_bytes, 0);
  enc.set_buffer(out, 0, 1);
  enc.set_threadgroup_memory_length(kTgWords * 4, 0);
  enc.dispatch_threadgroups({items, 1, 1}, {1, 1, 1});
  enc.end_encoding();
}

// Runs one pass of the kernel and returns what it wrote (nothing when it
// failed, which is a test failure).
std::vector<std::uint32_t> run_worker_memory_pass(std::uint32_t items, std::uint64_t local_bytes) {
  const gpu::Buffer out = test::upload(std::vector<std::uint32_t>(items, 0));
  try {
    queue_worker_memory_pass(out, items, local_bytes);
    backend::drain();
  } catch (const CheckFailed& e) {
    ADD_FAILURE() << "a pass with " << local_bytes << " bytes of local memory failed: " << e.what();
    return {};
  }
  return test::download<std::uint32_t>(out, items);
}

// A pass whose worker memory cannot be had fails as a whole: no item runs
// (on any worker, however many ranges of it each one takes) and the step
// reports the refusal to whoever drains. The workers keep nothing broken:
// the passes beside it in the step, and the next ones on the same device and
// workers, run with the memory they asked for and compute the right values,
// whether they need the memory the workers had or more.
TEST(Batching, ARefusedWorkerMemoryRequestLeavesTheWorkersUsable) {
  using namespace std::chrono_literals;
  backend::drain();
  // Far more than any allocator gives (the sanitizers' included, which
  // sanitizer_options.cpp lets return null), and far from overflowing.
  constexpr std::uint64_t kRefused = std::uint64_t{1} << 60;
  const std::string refusal =
      "worker memory of " + std::to_string(kRefused + kTgWords * 4) + " bytes could not be allocated";
  auto results = [](std::uint32_t items) {
    std::vector<std::uint32_t> want(items);
    for (std::uint32_t i = 0; i < items; ++i) want[i] = worker_memory_result(i);
    return want;
  };
  for (const auto& mode : test::device_modes())
    test::with_mode(mode, [&] {
      SCOPED_TRACE(mode.name());
      // Each worker gets a range reserved for it, and the items past those
      // are claimed apart. The refused pass follows one that works in worker
      // memory and fills about half the ranges, so the refused items lie in
      // the ranges of the other half and in the tail claimed apart: a worker
      // that runs its own range, then refused items, then the range of a
      // worker not yet come (workers doze off between steps, so some come
      // late) meets the first pass again after the refusal emptied its
      // memory. With two workers or more some worker meets the refused pass
      // twice.
      const std::uint32_t items = 16 * backend::ctx().device->worker_count() + 1;
      const std::vector<std::uint32_t> want = results(items), beside_want = results(items - 1);
      EXPECT_EQ(run_worker_memory_pass(items, 4096), want);
      const DevF32 b = test::dev_f32({10, 20});
      // Most rounds meet that order; forty make it sure.
      for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const gpu::Buffer out = test::upload(std::vector<std::uint32_t>(items, 0));
        const gpu::Buffer beside = test::upload(std::vector<std::uint32_t>(items - 1, 0));
        DevF32 before = test::dev_f32({1, 2});
        // Queued ahead of the refused pass in the same step.
        vadd(before, b);
        queue_worker_memory_pass(beside, items - 1, 4096);
        queue_worker_memory_pass(out, items, kRefused);
        std::this_thread::sleep_for(3ms);  // the workers doze off meanwhile
        test::expect_check([] { backend::drain(); }, refusal);
        EXPECT_EQ(test::download<std::uint32_t>(out, items), std::vector<std::uint32_t>(items, 0))
            << "items of the refused pass ran";
        EXPECT_EQ(test::download<std::uint32_t>(beside, items - 1), beside_want);
        EXPECT_FALSE(open_cb());
        EXPECT_EQ(test::read(before), (std::vector<float>{11, 22}));
        EXPECT_EQ(run_worker_memory_pass(items, 4096), want);
        EXPECT_EQ(run_worker_memory_pass(items, std::uint64_t{1} << 20), want);  // past what they held
        if (::testing::Test::HasFailure()) break;
      }
      DevF32 a = test::dev_f32({1, 2});
      vadd(a, b);
      backend::drain();
      EXPECT_EQ(test::read(a), (std::vector<float>{11, 22}));
    });
}

// A refused encoder call (a binding past the limits: the limit itself is
// taken) ends its encoder and nothing else: the command buffer takes the
// next encoder, whose pass runs, and what was queued before still runs.
TEST(Batching, ARefusedEncoderCallEndsOnlyItsEncoder) {
  const gpu::Buffer spare = test::upload(std::vector<float>(4, 0.0f));
  const std::array<std::byte, 129> raw{};
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  using Call = std::function<void(gpu::ComputeEncoder&)>;
  const struct {
    const char* what;
    Call call;
    const char* refusal;  // none: the call is taken
  } cases[] = {
      {"128 parameter bytes", [&](auto& e) { e.set_bytes(raw.data(), 128, 0); }, nullptr},
      {"129 parameter bytes", [&](auto& e) { e.set_bytes(raw.data(), 129, 0); },
       "parameter bytes of a pass exceed 128 bytes"},
      {"16 then 112 parameter bytes",
       [&](auto& e) {
         e.set_bytes(raw.data(), 16, 0);
         e.set_bytes(raw.data(), 112, 1);
       },
       nullptr},
      {"16 then 113 parameter bytes",
       [&](auto& e) {
         e.set_bytes(raw.data(), 16, 0);
         e.set_bytes(raw.data(), 113, 1);
       },
       "parameter bytes of a pass exceed 128 bytes"},
      {"16 parameter bytes then a length that wraps past them",
       [&](auto& e) {
         e.set_bytes(raw.data(), 16, 0);
         e.set_bytes(raw.data(), ~std::size_t{0} - 15, 1);
       },
       "parameter bytes of a pass exceed 128 bytes"},
      {"parameter bytes at index 7", [&](auto& e) { e.set_bytes(raw.data(), 4, 7); }, nullptr},
      {"parameter bytes at index 8", [&](auto& e) { e.set_bytes(raw.data(), 4, 8); }, "bytes index out of range"},
      {"parameter bytes at index -1", [&](auto& e) { e.set_bytes(raw.data(), 4, -1); },
       "bytes index out of range"},
      {"a buffer at index 7", [&](auto& e) { e.set_buffer(spare, 0, 7); }, nullptr},
      {"a buffer at index 8", [&](auto& e) { e.set_buffer(spare, 0, 8); }, "buffer index out of range"},
      {"a buffer at index 99", [&](auto& e) { e.set_buffer(spare, 0, 99); }, "buffer index out of range"},
      {"a buffer at index -1", [&](auto& e) { e.set_buffer(spare, 0, -1); }, "buffer index out of range"},
      {"a buffer from its end", [&](auto& e) { e.set_buffer(spare, 16, 0); }, nullptr},
      {"a buffer from past its end", [&](auto& e) { e.set_buffer(spare, 17, 0); }, "buffer binding out of range"},
      {"no buffer", [&](auto& e) { e.set_buffer(nullptr, 0, 0); }, "buffer binding out of range"},
      // The setter only records the length: nothing is allocated here, and
      // the encoder ends before any dispatch.
      {"1 GiB of threadgroup memory", [&](auto& e) { e.set_threadgroup_memory_length(kGiB, 0); }, nullptr},
      {"1 GiB and a byte of threadgroup memory", [&](auto& e) { e.set_threadgroup_memory_length(kGiB + 1, 0); },
       "threadgroup memory length too large"},
      {"threadgroup memory at index 3", [&](auto& e) { e.set_threadgroup_memory_length(64, 3); }, nullptr},
      {"threadgroup memory at index 4", [&](auto& e) { e.set_threadgroup_memory_length(64, 4); },
       "threadgroup memory index out of range"},
      {"no pipeline", [&](auto& e) { e.set_compute_pipeline_state(nullptr); }, "no compute pipeline"},
  };
  const DevF32 b = test::dev_f32({10, 20, 30});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend::drain();
    DevF32 a = test::dev_f32({1, 2, 3});
    vadd(a, b);  // queued before the encoder the call is made on
    const auto cb = backend::cur_cb();
    auto enc = cb->compute_command_encoder();
    enc.set_compute_pipeline_state(backend::ctx().pipeline("vadd_k"));
    if (c.refusal) {
      test::expect_check([&] { c.call(enc); }, c.refusal);
    } else {
      c.call(enc);
      enc.end_encoding();
    }
    EXPECT_EQ(cb->pass_count(), 1u);
    // The next encoder of the same command buffer.
    EXPECT_EQ(backend::cur_cb(), cb);
    try {
      vadd(a, b);
    } catch (const CheckFailed& e) {
      ADD_FAILURE() << "the next encoder was refused: " << e.what();
    }
    EXPECT_EQ(cb->pass_count(), 2u);
    backend::drain();
    EXPECT_EQ(test::read(a), (std::vector<float>{21, 42, 63}));
  }
}

// A scratch request that is refused changes nothing: the scratch goes on
// serving later passes.
TEST(Batching, ARefusedScratchRequestLeavesTheScratchUsable) {
  const gpu::Buffer before = backend::ypart(64);
  test::expect_check([] { backend::ypart(~std::uint64_t{0} / 4 + 1); }, "partial-sum scratch too large");
  EXPECT_EQ(backend::ypart(64), before);
  EXPECT_EQ(backend::ypart(32), before);
}

struct SettingsCase {
  const char* deterministic;
  const char* gs;
  std::uint64_t want_gs, want_mode;
};

TEST(Settings, ParsedOnceFromTwoVariables) {
  const SettingsCase cases[] = {
      {nullptr, nullptr, 16, 2},
      {nullptr, "+8", 8, 2},
      {nullptr, "08", 8, 2},
      {nullptr, " 8", 16, 2},
      {nullptr, "8 ", 16, 2},
      {nullptr, "-8", 16, 2},
      {nullptr, "", 16, 2},
      {nullptr, "+", 16, 2},
      {nullptr, "0x10", 16, 2},
      {nullptr, "18446744073709551616", 16, 2},
      {nullptr, "1", 1, 2},
      {nullptr, "256", 256, 2},
      // Decided: 0 (every product all zeros) and more groups than kMaxGroups
      // (a scratch that need not fit in memory) count as unparsable.
      {nullptr, "257", 16, 2},
      {nullptr, "100000000", 16, 2},
      {nullptr, "2147483647", 16, 2},
      {nullptr, "0", 16, 2},
      {nullptr, "2147483648", 16, 2},
      {nullptr, "18446744073709551615", 16, 2},
      {"1", "64", 1, 1},
      {"1", "junk", 1, 1},
      {"3", nullptr, 16, 3},
      {"2", "4", 4, 2},
      {"x", nullptr, 16, 2},
      {"", nullptr, 16, 2},
      {"+1", "32", 1, 1},
      {"0", "5", 5, 0},
  };
  for (const auto& c : cases) {
    const GemvSettings s = backend::parse_gemv_settings(c.deterministic, c.gs);
    EXPECT_EQ(s.gs, c.want_gs) << (c.deterministic ? c.deterministic : "unset") << " / " << (c.gs ? c.gs : "unset");
    EXPECT_EQ(s.mode, c.want_mode) << (c.deterministic ? c.deterministic : "unset");
  }

  // Read once per process: later changes to the environment change nothing.
  const GemvSettings first = backend::gemv_settings();
  const char* old_gs = std::getenv("VANTOREL_GS");
  const char* old_det = std::getenv("VANTOREL_DETERMINISTIC");
  const std::string saved_gs = old_gs ? old_gs : "", saved_det = old_det ? old_det : "";
  ::setenv("VANTOREL_GS", first.gs == 4 ? "8" : "4", 1);
  ::setenv("VANTOREL_DETERMINISTIC", first.mode == 1 ? "0" : "1", 1);
  const GemvSettings later = backend::gemv_settings();
  if (old_gs) ::setenv("VANTOREL_GS", saved_gs.c_str(), 1); else ::unsetenv("VANTOREL_GS");
  if (old_det) ::setenv("VANTOREL_DETERMINISTIC", saved_det.c_str(), 1); else ::unsetenv("VANTOREL_DETERMINISTIC");
  EXPECT_EQ(later.gs, first.gs);
  EXPECT_EQ(later.mode, first.mode);
}

void set_or_unset(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

// In a process whose first product is still to come: the settings read from
// the environment are `want`, and a matrix uploaded with them computes the
// bits of one uploaded with `want` named explicitly, which differ from the
// default settings' bits exactly when `differs`.
int product_follows_the_environment(GemvSettings want, bool differs) {
  constexpr int ic = 1024, oc = 256;
  const auto idx = test::rand_bytes(ic * oc / 2, 3);
  const auto cb = test::rand_float(16 * oc, 4);
  const DevHalf x = test::dev_half(test::rand_half(ic, 5));
  auto product = [&](const QuantLinear& w) {
    DevF32 y = DevF32::alloc(oc);
    w.forward(x, y);
    return test::read(y);
  };
  const std::vector<float> from_env = product(QuantLinear::new_k(idx, cb, ic, oc));
  const GemvSettings& got = backend::gemv_settings();
  int wrong = 0;
  if (got.gs != want.gs || got.mode != want.mode) {
    std::fprintf(stderr, "settings %llu/%llu\n", static_cast<unsigned long long>(got.gs),
                 static_cast<unsigned long long>(got.mode));
    ++wrong;
  }
  if (test::first_difference(from_env, product(QuantLinear::new_k(idx, cb, ic, oc, want))) != -1) {
    std::fprintf(stderr, "differs from the explicit settings\n");
    ++wrong;
  }
  if ((test::first_difference(from_env, product(QuantLinear::new_k(idx, cb, ic, oc, GemvSettings{}))) != -1) != differs) {
    std::fprintf(stderr, "the default settings give %s bits\n", differs ? "the same" : "other");
    ++wrong;
  }
  return wrong;
}

TEST(Settings, TheEnvironmentReachesTheProduct) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* deterministic;
    const char* gs;
    GemvSettings want;
    bool differs;
  } cases[] = {
      {nullptr, "4", {4, 2}, true},
      {"1", "4", {1, 1}, true},
      {"0", "1", {1, 0}, true},
      {nullptr, "100000000", {16, 2}, false},
      {"2", "+16", {16, 2}, false},
  };
  for (const auto& c : cases) {
    set_or_unset("VANTOREL_DETERMINISTIC", c.deterministic);
    set_or_unset("VANTOREL_GS", c.gs);
    EXPECT_EXIT(std::exit(product_follows_the_environment(c.want, c.differs)), ::testing::ExitedWithCode(0), "")
        << (c.deterministic ? c.deterministic : "unset") << " / " << (c.gs ? c.gs : "unset");
  }
  ::unsetenv("VANTOREL_DETERMINISTIC");
  ::unsetenv("VANTOREL_GS");
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// The device may merge passes (a product with its reduction and with the
// element-wise passes after it, independent passes into one phase, two
// products of one input into one pass, a one-item pass onto the pass it
// waits for); none of that may change a bit against running the same
// operations one by one. `run(drain_each)` queues a sequence and returns a
// tuple of what it computed.
template <class Run>
void expect_merging_changes_nothing(Run run) {
  const auto separate = run(true);
  for (const auto& mode : test::device_modes())
    test::with_mode(mode, [&] {
      SCOPED_TRACE(mode.name());
      const auto merged = run(false);
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto same = [&](const auto& m, const auto& s, std::size_t i) {
          SCOPED_TRACE(i);
          EXPECT_BITS_EQ(m, s);
        };
        (same(std::get<I>(merged), std::get<I>(separate), I), ...);
      }(std::make_index_sequence<std::tuple_size_v<decltype(merged)>>{});
    });
}

TEST(Batching, MergedPassesGiveTheResultsOfSeparateOnes) {
  const int n = 512;
  std::vector<std::uint8_t> idx(n / 2 * n);
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const auto cb = test::rand_float(16 * n, 3);
  const auto bias = test::rand_float(n, 4), xs = test::rand_float(n, 5);
  const QuantLinear w = QuantLinear::new_k(idx, cb, n, n, {16, 2});

  expect_merging_changes_nothing([&](bool drain_each) {
    auto step = [&] {
      if (drain_each) backend::drain();
    };
    DevHalf x = DevHalf::alloc(n), xh = DevHalf::alloc(n), r = DevHalf::alloc(n);
    DevF32 y = DevF32::alloc(n), b = test::dev_f32(bias), y2 = DevF32::alloc(n);
    copy_from_host(x, xs);
    copy_from_host(r, xs);
    w.forward(x, y);  // product, bias, cast: one block-wise pass when merged
    step();
    vadd(y, b);
    step();
    copy_cast_from(xh, y);
    step();
    w.forward(xh, y2);  // product, then a residual addition into its own input
    step();
    resadd(xh, y2);
    step();
    w.forward(x, y);  // product, then a residual addition elsewhere
    step();
    resadd(r, y);
    backend::drain();
    return std::tuple{test::read(xh), test::read(y2), test::read(r)};
  });
}

TEST(Batching, GatedUnitAndKeyRotationMergedGiveTheResultsOfSeparateOnes) {
  // A decode step's feed-forward unit (the gate and up products of one
  // normalised input, their combination, the down product and the residual
  // addition) and its key rotation followed by the cache append.
  const int n = 512, ffn = 768, heads = 2, hd = 64, pos = 5;
  const QuantLinear gate = QuantLinear::new_k(test::rand_bytes(ffn / 2 * n, 21), test::rand_float(16 * ffn, 22),
                                              n, ffn, {16, 2});
  const QuantLinear up = QuantLinear::new_k(test::rand_bytes(ffn / 2 * n, 23), test::rand_float(16 * ffn, 24),
                                            n, ffn, {16, 2});
  const QuantLinear down = QuantLinear::new_k(test::rand_bytes(n / 2 * ffn, 25), test::rand_float(16 * n, 26),
                                              ffn, n, {16, 2});
  const auto xs = test::rand_float(n, 27), norm = test::rand_float(n, 28, 0.5f, 1.5f);
  const auto key = test::rand_half(heads * hd, 29);
  std::vector<float> inv(hd / 2);
  for (int j = 0; j < hd / 2; ++j) inv[j] = std::pow(10000.0f, -2.0f * j / hd);

  expect_merging_changes_nothing([&](bool drain_each) {
    auto step = [&] {
      if (drain_each) backend::drain();
    };
    DevHalf h = DevHalf::alloc(n), hn = DevHalf::alloc(n), act = DevHalf::alloc(ffn);
    DevF32 nw = test::dev_f32(norm), g = DevF32::alloc(ffn), u = DevF32::alloc(ffn), d = DevF32::alloc(n);
    copy_from_host(h, xs);
    rmsnorm(h, nw, hn, 1e-5f);
    step();
    gate.forward(hn, g);
    step();
    up.forward(hn, u);
    step();
    silu_mul(g, u, act);
    step();
    down.forward(act, d);
    step();
    resadd(h, d);
    step();
    DevHalf k = test::dev_half(key), cache = test::dev_half(std::vector<half_bits>(8 * heads * hd, 0));
    DevF32 freqs = test::dev_f32(inv);
    rope(k, freqs, pos, heads, hd);
    step();
    backend::op_cache_append(cache, k, pos, heads * hd);
    backend::drain();
    return std::tuple{test::read(h), test::read(act), test::read(cache)};
  });
}

TEST(Batching, OneItemPassesAfterAProductGiveTheResultsOfSeparateOnes) {
  // The front of an attention block (three products of one normalised
  // input, the rotations of two outputs, both cache appends), a residual
  // addition followed by its norm, and a norm that reads the outputs of two
  // independent products: a one-item pass may wait for the one pass it
  // depends on, never for only one of two.
  const int n = 512, kvd = 256, hd = 64, pos = 3;
  auto matrix = [](int ic, int oc, std::uint64_t seed) {
    return QuantLinear::new_k(test::rand_bytes(oc / 2 * ic, seed), test::rand_float(16 * oc, seed + 1), ic, oc,
                              {16, 2});
  };
  const QuantLinear wq = matrix(n, n, 41), wk = matrix(n, kvd, 43), wv = matrix(n, kvd, 45), wo = matrix(n, n, 47),
                    wn = matrix(n, n, 49), wide = matrix(8 * n, n, 53);
  const auto xs = test::rand_float(n, 51), norm = test::rand_float(n, 52, 0.5f, 1.5f);
  std::vector<float> inv(hd / 2);
  for (int j = 0; j < hd / 2; ++j) inv[j] = std::pow(10000.0f, -2.0f * j / hd);

  expect_merging_changes_nothing([&](bool drain_each) {
    auto step = [&] {
      if (drain_each) backend::drain();
    };
    DevHalf x = DevHalf::alloc(n), xn = DevHalf::alloc(n), qh = DevHalf::alloc(n), kh = DevHalf::alloc(kvd),
            vh = DevHalf::alloc(kvd), out = DevHalf::alloc(n), out2 = DevHalf::alloc(n);
    DevHalf kc = test::dev_half(std::vector<half_bits>(8 * kvd, 0)),
            vc = test::dev_half(std::vector<half_bits>(8 * kvd, 0));
    DevF32 nw = test::dev_f32(norm), freqs = test::dev_f32(inv), q = DevF32::alloc(n), k = DevF32::alloc(kvd),
           v = DevF32::alloc(kvd), d = DevF32::alloc(n), w2 = DevF32::alloc(n);
    DevHalf xw = test::dev_half(test::rand_half(8 * n, 55));
    copy_from_host(x, xs);
    rmsnorm(x, nw, xn, 1e-5f);
    step();
    for (auto [w, y, h] : {std::tuple{&wq, &q, &qh}, std::tuple{&wk, &k, &kh}, std::tuple{&wv, &v, &vh}}) {
      w->forward(xn, *y);
      step();
      copy_cast_from(*h, *y);
      step();
    }
    rope(qh, freqs, pos, n / hd, hd);
    step();
    rope(kh, freqs, pos, kvd / hd, hd);
    step();
    backend::op_cache_append(kc, kh, pos, kvd);
    step();
    backend::op_cache_append(vc, vh, pos, kvd);
    step();
    wo.forward(qh, d);
    step();
    resadd(x, d);
    step();
    rmsnorm(x, nw, out, 1e-5f);
    step();
    wn.forward(qh, d);
    step();
    resadd(x, d);
    step();
    wide.forward(xw, w2);  // eight times the work of wn, queued after it
    step();
    rmsnorm(x, w2, out2, 1e-5f);
    backend::drain();
    return std::tuple{test::read(qh), test::read(kc), test::read(vc), test::read(out), test::read(out2)};
  });
}

TEST(Batching, LongAndTinyPhasesAlternateWithoutLosingWorkers) {
  // Workers that sleep through a long phase must still be there for the
  // ones after it, however short: many rounds of a large product followed
  // by single-item passes and an attention, on every worker count.
  const int ic = 4096, oc = 2048, rounds = 12;
  const auto idx = test::rand_bytes(oc / 2 * ic, 8);
  const auto cb = test::rand_float(16 * oc, 9);
  const QuantLinear w = QuantLinear::new_k(idx, cb, ic, oc, {16, 2});
  const auto xs = test::rand_float(ic, 10);
  const auto norm = test::rand_float(oc, 11);
  auto run = [&] {
    DevHalf x = DevHalf::alloc(ic), h = DevHalf::alloc(oc), hn = DevHalf::alloc(oc), att = DevHalf::alloc(oc);
    DevF32 y = DevF32::alloc(oc), nw = test::dev_f32(norm);
    copy_from_host(x, xs);
    for (int r = 0; r < rounds; ++r) {
      w.forward(x, y);
      copy_cast_from(h, y);
      rmsnorm(h, nw, hn, 1e-5f);
      // 32 heads over x as 16 rows of keys and values.
      op_attn(hn, x, x, att, {32, 4, 64, ic / 256, 0.0f});
      backend::op_cache_append(x, att, r % (ic / oc), oc);
    }
    return test::read(x);
  };
  const auto want = run();
  // Each product phase starts with a range of items reserved for each worker,
  // and the attention's heads are all split among the workers in advance;
  // with more workers than cores some always come late, and their ranges
  // must still run, once.
  for (const auto& mode : {test::DeviceMode{false, 8}, test::DeviceMode{true, 8}, test::DeviceMode{true, 2},
                           test::DeviceMode{true, 24}})
    if (mode.avx512 <= backend::ctx().device->cpu.avx512)
      test::with_mode(mode, [&] {
        SCOPED_TRACE(mode.name());
        EXPECT_BITS_EQ(run(), want);
      });
}

TEST(Batching, TheDeviceReportsHowLongItsProductsRan) {
  const int n = 1024;
  const QuantLinear w = QuantLinear::new_k(test::rand_bytes(n / 2 * n, 31), test::rand_float(16 * n, 32), n, n,
                                           {16, 2});
  DevHalf x = test::dev_half(test::rand_half(n, 33)), xn = DevHalf::alloc(n);
  DevF32 y = DevF32::alloc(n), norm = test::dev_f32(test::rand_float(n, 34, 0.5f, 1.5f));
  const auto& device = *backend::ctx().device;
  for (const auto& mode : test::device_modes())
    test::with_mode(mode, [&] {
      SCOPED_TRACE(mode.name());
      rmsnorm(x, norm, xn, 1e-5f);
      w.forward(xn, y);
      backend::drain();
      const auto both = device.last_job_timing();
      EXPECT_GT(both.streaming_ns, 0u);
      EXPECT_LT(both.streaming_ns, both.run_ns);

      rmsnorm(x, norm, xn, 1e-5f);
      backend::drain();
      const auto norm_only = device.last_job_timing();
      EXPECT_EQ(norm_only.streaming_ns, 0u);
      EXPECT_GT(norm_only.run_ns, 0u);
    });
}

}  // namespace
}  // namespace vt
