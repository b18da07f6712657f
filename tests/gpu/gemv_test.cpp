// The quantised product against the scalar reference, bit for bit on the
// default summation path, across layouts, vector paths and worker counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "harness.hpp"
#include "kernels/gemv.hpp"
#include "reference.hpp"

namespace vt {
namespace {

using test::DeviceMode;

// random draws the index bytes at random; all15 sets every byte to 0xFF, so every 4-bit index is
// 15.
enum class Indices { random, all15 };

// The matrix has ic inputs and oc outputs. packed holds oc/2 * ic bytes, two 4-bit indices per
// byte. codebook holds 16 floats per output, with centroid c of output o at c*oc + o. cb16 is
// codebook rounded to half, and x is the half-precision input.
struct Matrix {
  int ic, oc;
  std::vector<std::uint8_t> packed;
  std::vector<float> codebook;
  std::vector<half_bits> cb16;
  std::vector<half_bits> x;
};

Matrix make_matrix(int ic, int oc, Indices kind, std::uint32_t seed) {
  // The inputs, index bytes and codebook use the seeds seed+1, seed, and seed+2, so they are
  // separate streams. For ic 2048 and oc 256 the packed data is 128 * 2048 = 262144 bytes.
  Matrix m{ic, oc, test::rand_bytes(static_cast<std::size_t>(oc / 2) * ic, seed), {}, {}, test::rand_half(ic, seed + 1)};
  if (kind == Indices::all15) std::fill(m.packed.begin(), m.packed.end(), 0xFF);
  m.codebook = test::rand_float(16 * static_cast<std::size_t>(oc), seed + 2);
  if (kind == Indices::all15)  // the last centroid stands apart from the others
    for (int o = 0; o < oc; ++o) m.codebook[15 * static_cast<std::size_t>(oc) + o] = 4.0f + o % 7;
  // The references take cb16, the rounded halves, so device and reference start from the same
  // values.
  for (float c : m.codebook) m.cb16.push_back(f32_to_f16(c));
  return m;
}

// Builds the layer with the given settings {gs, mode}, uploads x and runs one forward pass. read
// drains the queue before copying y back.
std::vector<float> device_product(const Matrix& m, const GemvSettings& s) {
  const QuantLinear q = QuantLinear::new_k(m.packed, m.codebook, m.ic, m.oc, s);
  DevHalf x = test::dev_half(m.x);
  DevF32 y = DevF32::alloc(m.oc);
  q.forward(x, y);
  return test::read(y);
}

struct Shape {
  const char* what;
  int ic, oc, gs;
  Indices indices;
};

// Grouped layouts (ic = gs * chunk, chunk a multiple of 8) take the vector
// paths; every other shape takes the literal threadgroup path.
const Shape kShapes[] = {
    {"grouped, 16 groups", 2048, 512, 16, Indices::random},
    {"grouped, 32 groups", 512, 256, 32, Indices::random},
    {"grouped, 8 groups", 256, 256, 8, Indices::random},
    {"grouped, 24 groups", 384, 256, 24, Indices::random},
    {"grouped, 3 groups", 384, 768, 3, Indices::random},
    {"grouped, 2 groups", 1024, 256, 2, Indices::random},
    // More than 32 steps per group: the words lie in runs of steps.
    {"grouped, 16 groups, a run and a part", 5632, 256, 16, Indices::random},
    {"grouped, 32 groups, two runs", 16384, 256, 32, Indices::random},
    {"grouped, 8 groups, three runs", 5120, 256, 8, Indices::random},
    {"grouped, index 15", 2048, 256, 16, Indices::all15},
    {"literal, gs below ic, ic not a multiple of 8", 130, 256, 16, Indices::random},
    {"literal, gs equal to ic", 16, 512, 16, Indices::random},
    {"literal, gs above ic", 10, 256, 16, Indices::random},
    {"literal, chunk not a multiple of 8", 1000, 768, 7, Indices::random},
    {"literal, index 15", 130, 256, 16, Indices::all15},
    {"no inputs", 0, 256, 16, Indices::random},
};

TEST(GemvDefaultPath, EqualsScalarReferenceBitForBit) {
  std::uint32_t seed = 1;
  for (const Shape& s : kShapes) {
    // seed += 10 gives each shape its own seeds: 11 for the first shape, 21 for the second, and so
    // on.
    const Matrix m = make_matrix(s.ic, s.oc, s.indices, seed += 10);
    // The expected result is the two-pass scalar reference: partial sums per group, then the
    // reduction over groups.
    const auto want = ref::gemv_reduce(ref::gemv4_partial(m.x, m.packed, m.cb16, s.ic, s.oc, s.gs), s.oc, s.gs);
    for (const DeviceMode& mode : test::device_modes()) {
      SCOPED_TRACE(std::string(s.what) + " on " + mode.name());
      // Mode 2 is the default summation path, the only one compared bit for bit across every
      // device mode.
      test::with_mode(mode, [&] { EXPECT_BITS_EQ(device_product(m, {static_cast<std::uint64_t>(s.gs), 2}), want); });
    }
  }
}

TEST(GemvDefaultPath, PartialSumsAloneEqualReference) {
  // A partial-sum pass that no reduction follows keeps its scratch rows.
  for (const auto& [ic, gs] : {std::pair{2048, 16}, std::pair{384, 3}, std::pair{130, 16}}) {
    const int oc = 512;
    const Matrix m = make_matrix(ic, oc, Indices::random, 77);
    // Repacks the indices and codebook into the kernel's layout, using the sizes from
    // gemv4_packed_bytes and gemv4_cb_bytes.
    std::vector<std::uint8_t> packed(kern::gemv4_packed_bytes(ic, oc, gs));
    std::vector<std::byte> cb(kern::gemv4_cb_bytes(ic, oc, gs));
    kern::gemv4_pack(m.packed, m.cb16, ic, oc, gs, packed.data(), cb.data());
    // The scratch holds gs rows of oc floats, one row per group, and starts at zero.
    auto yp = test::upload(std::vector<float>(static_cast<std::size_t>(gs) * oc));
    // The grid is oc/256 threadgroups by gs groups, with 32x8 threads and two threadgroup buffers
    // of 8192 bytes. For ic 2048 and gs 16 that is 2 by 16 threadgroups.
    test::run_pass("gemv4_partial",
                   {test::upload(m.x), test::upload(packed), test::upload(cb), yp, test::bytes(GemvParams{ic, oc})},
                   {oc / 256, static_cast<std::uint32_t>(gs), 1}, {32, 8, 1}, {8192, 8192});
    EXPECT_BITS_EQ(test::download<float>(yp, static_cast<std::size_t>(gs) * oc),
                   ref::gemv4_partial(m.x, m.packed, m.cb16, ic, oc, gs));
  }
}

TEST(GemvDefaultPath, GroupsBeyondIcChangeNothing) {
  // gs above ic: the groups from ic on contribute zeros, so the result is the
  // one with gs = ic.
  const Matrix m = make_matrix(12, 256, Indices::random, 7);
  // With ic 12, gs 40 must give exactly the same bits as gs 12.
  EXPECT_BITS_EQ(device_product(m, {40, 2}), device_product(m, {12, 2}));
}

TEST(GemvDefaultPath, RepeatedProductIsBitIdentical) {
  const Matrix m = make_matrix(2048, 1024, Indices::random, 99);
  const auto first = device_product(m, {16, 2});
  // Three reruns must each match the first run's bits, so the result cannot depend on how the work
  // happens to be scheduled.
  for (int i = 0; i < 3; ++i) EXPECT_BITS_EQ(device_product(m, {16, 2}), first);
}

TEST(GemvAtomicPath, OneGroupEqualsReference) {
  // Mode 1: one group, one addition onto zero per output: reproducible.
  for (const auto& [ic, oc] : {std::pair{2048, 512}, std::pair{130, 256}}) {
    const Matrix m = make_matrix(ic, oc, Indices::random, 5);
    // ref::gemv4 with one group is the single-pass reference that mode 1 is compared against.
    const auto want = ref::gemv4(m.x, m.packed, m.cb16, ic, oc, 1);
    for (const DeviceMode& mode : test::device_modes()) {
      SCOPED_TRACE(std::to_string(ic) + " on " + mode.name());
      test::with_mode(mode, [&] { EXPECT_BITS_EQ(device_product(m, {1, 1}), want); });
    }
  }
}

TEST(GemvAtomicPath, ManyGroupsAgreeWithinRounding) {
  for (const auto& [ic, gs] : {std::pair{2048, 16}, std::pair{130, 16}}) {
    const Matrix m = make_matrix(ic, 512, Indices::random, 11);
    const auto want = ref::gemv4(m.x, m.packed, m.cb16, ic, 512, gs);
    // Mode 3 with many groups adds the group results in an order that is not fixed, so only
    // closeness is checked.
    const auto got = device_product(m, {static_cast<std::uint64_t>(gs), 3});
    ASSERT_EQ(got.size(), want.size());
    // The tolerance is relative with an absolute floor: for want 2.0 the allowed gap is 1e-4 * 3 =
    // 3e-4.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4f * (1 + std::abs(want[i])));
  }
}

TEST(GemvEdges, ZeroGroupsAndZeroInputsGiveZeros) {
  const Matrix m = make_matrix(2048, 256, Indices::random, 3);
  // Counting values equal to 0.0f also accepts -0, so the sign is not checked here, unlike the bit
  // check below.
  for (std::uint64_t mode : {0u, 2u, 3u}) {  // gs 0 computes nothing on every path
    const auto y = device_product(m, {0, mode});
    EXPECT_EQ(std::count(y.begin(), y.end(), 0.0f), 256) << "mode " << mode;
  }
  Matrix zero = m;
  std::fill(zero.x.begin(), zero.x.end(), f32_to_f16(0.0f));
  for (const GemvSettings s : {GemvSettings{16, 2}, GemvSettings{16, 3}, GemvSettings{1, 1}}) {
    const auto y = device_product(zero, s);
    // Comparing bits accepts only +0, not -0.
    for (float v : y) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
  }
}

TEST(GemvEdges, ReduceOfNoGroupsWritesZeros) {
  // gs <= 0 adds no rows: every output is overwritten with +0, and the
  // threads of the last threadgroup from oc on leave their sentinels.
  const int oc = 300, len = 512;
  // Negative gs values, down to INT32_MIN, must act like zero.
  for (int gs : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(gs);
    // The output buffer is filled with NaN sentinels across 512 slots. Two threadgroups of 256
    // threads span those 512 slots, but oc is 300, so slots 300 to 511 must stay NaN. NaN compares
    // equal here because EXPECT_BITS_EQ compares bits.
    auto y = test::upload(std::vector<float>(len, NAN));
    // The input holds 2*oc floats in [1, 2), so any row that was actually summed would leave a
    // nonzero output.
    test::run_pass("gemv_reduce",
                   {test::upload(test::rand_float(2 * oc, 4, 1.0f, 2.0f)), y, test::bytes(ReduceParams{oc, gs})},
                   {(oc + 255) / 256, 1, 1}, {256, 1, 1});
    std::vector<float> want(len, NAN);
    std::fill(want.begin(), want.begin() + oc, 0.0f);
    EXPECT_BITS_EQ(test::download<float>(y, len), want);
  }
}

TEST(GemvEdges, TwoShapesInOneStepShareTheGrowingScratch) {
  // Layer b needs 16 * 1024 scratch floats against 16 * 256 for layer a, so the shared scratch has
  // to grow between the two queued layers.
  const Matrix a = make_matrix(2048, 256, Indices::random, 21), b = make_matrix(512, 1024, Indices::random, 22);
  const QuantLinear qa = QuantLinear::new_k(a.packed, a.codebook, 2048, 256, {16, 2});
  const QuantLinear qb = QuantLinear::new_k(b.packed, b.codebook, 512, 1024, {16, 2});
  DevHalf xa = test::dev_half(a.x), xb = test::dev_half(b.x);
  DevF32 ya = DevF32::alloc(256), yb = DevF32::alloc(1024);
  qa.forward(xa, ya);
  qb.forward(xb, yb);
  // Drains so both layers have run before the cache is inspected and the results read.
  backend::drain();
  // Both results must still match the references, so growing the scratch must not disturb the
  // first layer.
  EXPECT_GE(backend::ctx().ypart_cache.lock()->capacity, 16u * 1024);
  EXPECT_BITS_EQ(test::read(ya), ref::gemv_reduce(ref::gemv4_partial(a.x, a.packed, a.cb16, 2048, 256, 16), 256, 16));
  EXPECT_BITS_EQ(test::read(yb), ref::gemv_reduce(ref::gemv4_partial(b.x, b.packed, b.cb16, 512, 1024, 16), 1024, 16));
}

TEST(GemvChecks, ShapeAndLengthRules) {
  const auto bytes = [](std::size_t n) { return std::vector<std::uint8_t>(n); };
  const auto floats = [](std::size_t n) { return std::vector<float>(n); };
  // With ic 8 and oc 256 the packed data must be oc/2 * ic = 128 * 8 = 1024 bytes, and 100 is
  // rejected.
  test::expect_check([&] { QuantLinear::new_k(bytes(100), floats(16 * 256), 8, 256); },
                     "data must be 1024 bytes for K=16");
  test::expect_check([&] { QuantLinear::new_k(bytes(1024), floats(10), 8, 256); }, "codebook must be k*oc floats");
  // 384 % 256 = 128, which is the actual value the message reports.
  test::expect_check([&] { QuantLinear::new_k(bytes(192 * 8), floats(16 * 384), 8, 384); },
                     "oc must be a multiple of 256 (kernel tiling for K=16) (actual 128, expected 0)");
  // 7 % 2 = 1, so an odd ic is rejected.
  test::expect_check([&] { QuantLinear::new_k(bytes(128 * 7), floats(16 * 256), 7, 256); },
                     "ic must be even (packed nibbles / uint32 index read) (actual 1, expected 0)");
  const QuantLinear q = QuantLinear::new_k(bytes(1024), floats(16 * 256), 8, 256);
  DevHalf x6 = DevHalf::alloc(6), x8 = DevHalf::alloc(8);
  DevF32 y = DevF32::alloc(256), y2 = DevF32::alloc(512);
  // q was built for ic 8 and oc 256, so a 6-long x and a 512-long y each fail.
  test::expect_check([&] { q.forward(x6, y); }, "x must have length ic (actual 6, expected 8)");
  test::expect_check([&] { q.forward(x8, y2); }, "y must have length oc (actual 512, expected 256)");
}

// The 8-bit pair, dispatched directly (no matrix uses 256 centroids).
TEST(Gemv8, BothFormsEqualReference) {
  // The shapes include an odd ic (37) and a single group (gs 1).
  for (const auto& [ic, oc, gs] : {std::tuple{64, 64, 4}, std::tuple{37, 96, 16}, std::tuple{200, 32, 1}}) {
    const auto x = test::rand_half(ic, 1), cb = test::rand_half(256 * static_cast<std::size_t>(oc), 2);
    // The 8-bit form stores one whole byte index per weight, so ic*oc bytes.
    const auto idx = test::rand_bytes(static_cast<std::size_t>(ic) * oc, 3);
    const GemvParams p{ic, oc};
    auto yp = test::upload(std::vector<float>(static_cast<std::size_t>(gs) * oc));
    // The grid is oc/32 threadgroups by gs groups, with threadgroup buffers of 16384 and 1024
    // bytes.
    test::run_pass("gemv8_partial", {test::upload(x), test::upload(idx), test::upload(cb), yp, test::bytes(p)},
                   {static_cast<std::uint32_t>(oc / 32), static_cast<std::uint32_t>(gs), 1}, {32, 8, 1}, {16384, 1024});
    // length/4 is the buffer's float count, gs*oc.
    EXPECT_BITS_EQ(test::download<float>(yp, yp->length / 4), ref::gemv8_partial(x, idx, cb, ic, oc, gs));
    auto y = test::upload(std::vector<float>(oc, 0.0f));
    // The non-partial form runs a single group along y and writes into a zeroed y.
    test::run_pass("gemv8", {test::upload(x), test::upload(idx), test::upload(cb), y, test::bytes(p)},
                   {static_cast<std::uint32_t>(oc / 32), 1, 1}, {32, 8, 1}, {16384, 1024});
    EXPECT_BITS_EQ(test::download<float>(y, oc), ref::gemv8(x, idx, cb, ic, oc, 1));
  }
}

}  // namespace
}  // namespace vt
