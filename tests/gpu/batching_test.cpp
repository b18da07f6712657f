// Command batching, buffers and the summation settings.
#include <gtest/gtest.h>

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
  EXPECT_EQ(backend::cur_cb()->pass_count(), 0u);
  backend::drain();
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
      {nullptr, "2147483647", 2147483647, 2},
      // Decided: 0 (every product all zeros) and 2^31 or more count as unparsable.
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
  EXPECT_EQ(&backend::gemv_settings(), &backend::gemv_settings());
}

}  // namespace
}  // namespace vt
