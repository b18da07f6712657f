// The operations of a decode step against the scalar reference, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "harness.hpp"
#include "kernels/fastmath.hpp"
#include "reference.hpp"

namespace vt {
namespace {

using test::read;

TEST(Ops, ElementWiseKernelsEqualReference) {
  for (int n : {1, 7, 256, 1000, 5632}) {
    SCOPED_TRACE(n);
    const auto a = test::rand_float(n, 1, -8, 8), b = test::rand_float(n, 2, -8, 8);
    const auto hx = test::rand_half(n, 3, -4, 4);
    for (const auto& mode : test::device_modes())
      test::with_mode(mode, [&] {
        DevF32 da = test::dev_f32(a), db = test::dev_f32(b);
        vadd(da, db);
        EXPECT_BITS_EQ(read(da), ref::vadd_k(a, b, n));

        DevHalf dh = DevHalf::alloc(n);
        copy_cast_from(dh, db);
        EXPECT_BITS_EQ(read(dh), ref::cast_f2h(b, n));

        DevHalf dx = test::dev_half(hx);
        resadd(dx, db);
        EXPECT_BITS_EQ(read(dx), ref::resadd_k(hx, b, n));

        DevF32 dg = test::dev_f32(a);
        silu_mul(dg, db, dh);
        EXPECT_BITS_EQ(read(dh), ref::silu_mul_k(a, b, n));
      });
  }
}

TEST(Ops, ElementWiseKernelsWriteNothingPastN) {
  // Every buffer runs 300 elements past n, more than a threadgroup; the
  // outputs hold sentinels there. A grid of n threads ends in a partial
  // threadgroup, one of the whole length has a thread for every sentinel:
  // either way only the first n elements may change.
  constexpr float kFloat = -1234.5f;
  constexpr half_bits kHalf = 0x3555;  // about 1/3
  for (int n : {1, 7, 255, 256, 1000}) {
    const int len = n + 300;
    auto a = test::rand_float(len, 1, -8, 8);
    const auto b = test::rand_float(len, 2, 0.5f, 8);  // nonzero: an addition past n shows
    auto x = test::rand_half(len, 3, -4, 4);
    std::fill(a.begin() + n, a.end(), kFloat);
    std::fill(x.begin() + n, x.end(), kHalf);
    const auto guarded = [&](std::vector<half_bits> v) {
      v.resize(len, kHalf);
      return v;
    };
    const auto params = std::as_bytes(std::span(&n, 1));
    for (int count : {n, len}) {
      SCOPED_TRACE("n " + std::to_string(n) + ", threads " + std::to_string(count));
      DevF32 da = test::dev_f32(a), db = test::dev_f32(b), dg = test::dev_f32(a);
      DevHalf dx = test::dev_half(x), cast = test::dev_half(guarded({})), silu = test::dev_half(guarded({}));
      backend::dispatch1d("vadd_k", {da.buf.get(), db.buf.get()}, params, count);
      backend::dispatch1d("cast_f2h", {db.buf.get(), cast.buf.get()}, params, count);
      backend::dispatch1d("resadd_k", {dx.buf.get(), db.buf.get()}, params, count);
      backend::dispatch1d("silu_mul_k", {dg.buf.get(), db.buf.get(), silu.buf.get()}, params, count);
      EXPECT_BITS_EQ(read(da), ref::vadd_k(a, b, n));
      EXPECT_BITS_EQ(read(cast), guarded(ref::cast_f2h(b, n)));
      EXPECT_BITS_EQ(read(dx), ref::resadd_k(x, b, n));
      EXPECT_BITS_EQ(read(silu), guarded(ref::silu_mul_k(a, b, n)));
    }
  }
}

TEST(Ops, SiluOfZeroGateIsZeroAndLargeGatesStayFinite) {
  const std::vector<float> gate{0.0f, -0.0f, 100.0f, -100.0f, 88.5f, -88.5f};
  const std::vector<float> up(gate.size(), 1.0f);
  DevF32 g = test::dev_f32(gate), u = test::dev_f32(up);
  DevHalf h = DevHalf::alloc(gate.size());
  silu_mul(g, u, h);
  const auto out = read(h);
  EXPECT_EQ(f16_to_f32(out[0]), 0.0f);
  EXPECT_EQ(f16_to_f32(out[1]), 0.0f);
  EXPECT_EQ(f16_to_f32(out[2]), 100.0f);
  EXPECT_EQ(f16_to_f32(out[3]), -0.0f);
  EXPECT_BITS_EQ(out, ref::silu_mul_k(gate, up, 6));
}

TEST(Ops, FastExpMatchesTheLibraryClosely) {
  for (float x = -90.0f; x < 90.0f; x += 0.37f) {
    const float want = std::exp(x), got = fast::exp(x);
    if (want < 1e-37f) EXPECT_LT(got, 1e-37f) << x;
    else if (std::isinf(want)) EXPECT_TRUE(std::isinf(got)) << x;
    else EXPECT_NEAR(got / want, 1.0f, 4e-7f) << x;
  }
  EXPECT_TRUE(std::isnan(fast::exp(NAN)));
}

TEST(Ops, VectorExpGivesTheScalarBits) {
  std::vector<float> xs{0.0f, -0.0f, INFINITY, -INFINITY, NAN, 88.72f, 88.73f, -87.33f, -87.34f, -103.0f, 1e-30f};
  for (float x = -100.0f; x < 100.0f; x += 0.0137f) xs.push_back(x);
  while (xs.size() % 8) xs.push_back(1.0f);
  for (std::size_t i = 0; i < xs.size(); i += 8) {
    alignas(32) float out[8];
    _mm256_store_ps(out, fast::exp8(_mm256_loadu_ps(&xs[i])));
    for (int j = 0; j < 8; ++j) {
      const float want = fast::exp(xs[i + j]);
      EXPECT_TRUE(std::memcmp(&out[j], &want, 4) == 0) << xs[i + j] << ": " << out[j] << " vs " << want;
    }
  }
}

TEST(Ops, RmsnormEqualsReference) {
  for (int n : {1, 100, 256, 300, 2048, 4096}) {
    SCOPED_TRACE(n);
    const auto x = test::rand_half(n, 5), w8 = test::rand_half(n, 6);
    std::vector<float> w(n);
    for (int i = 0; i < n; ++i) w[i] = f16_to_f32(w8[i]);
    DevHalf dx = test::dev_half(x), out = DevHalf::alloc(n);
    DevF32 dw = test::dev_f32(w);
    rmsnorm(dx, dw, out, 1e-5f);
    EXPECT_BITS_EQ(read(out), ref::rmsnorm_k(x, w, n, 1e-5f));
  }
}

TEST(Ops, RmsnormBelowOneThreadgroupWritesOnlyItsOutputs) {
  const auto x = test::rand_half(100, 8);
  DevHalf dx = test::dev_half(x), out = test::dev_half(std::vector<half_bits>(100, 0x7C01));
  DevF32 dw = test::dev_f32(std::vector<float>(100, 1.0f));
  rmsnorm(dx, dw, out, 1e-6f);
  for (half_bits v : read(out)) EXPECT_FALSE(std::isnan(f16_to_f32(v)));

  // Over the first n of longer buffers: the values past n take no part in
  // the sum, and the sentinels past n stay.
  for (int n : {1, 100, 255}) {
    SCOPED_TRACE(n);
    const auto xl = test::rand_half(300, 9);
    std::vector<float> w(300, 0.75f);
    DevHalf dxl = test::dev_half(xl), outl = test::dev_half(std::vector<half_bits>(300, 0x7C01));
    DevF32 dwl = test::dev_f32(w);
    backend::op_rmsnorm(dxl, dwl, outl, n, 1e-6f);
    auto want = ref::rmsnorm_k({xl.begin(), xl.begin() + n}, w, n, 1e-6f);
    want.resize(300, 0x7C01);
    EXPECT_BITS_EQ(read(outl), want);
  }
}

TEST(Ops, RopeEqualsReference) {
  // Half widths that are multiples of eight (rotated eight pairs at a time)
  // and ones that are not (a pair at a time).
  for (const auto& [heads, hd, pos] : {std::tuple{32, 64, 0}, std::tuple{4, 64, 17}, std::tuple{8, 128, 1019},
                                       std::tuple{2, 48, 300}, std::tuple{2, 20, 300}, std::tuple{3, 6, 5}}) {
    SCOPED_TRACE(hd);
    const auto x = test::rand_half(heads * hd, 9);
    std::vector<float> inv(hd / 2);
    for (int j = 0; j < hd / 2; ++j) inv[j] = std::pow(10000.0f, -2.0f * j / hd);
    DevHalf dx = test::dev_half(x);
    DevF32 di = test::dev_f32(inv);
    rope(dx, di, pos, heads, hd);
    EXPECT_BITS_EQ(read(dx), ref::rope_k(x, inv, {pos, heads, hd}));
  }
}

TEST(Ops, RopeAtOnePositionWithTwoFrequencyTables) {
  // Angles may be reused between rotations only when position and
  // frequencies both match.
  const auto x = test::rand_half(4 * 64, 31);
  const auto f1 = test::rand_float(32, 32, 0.0f, 1.0f), f2 = test::rand_float(32, 33, 0.0f, 1.0f);
  for (const auto* inv : {&f1, &f2, &f1}) {
    DevHalf dx = test::dev_half(x);
    DevF32 di = test::dev_f32(*inv);
    rope(dx, di, 9, 4, 64);
    EXPECT_BITS_EQ(read(dx), ref::rope_k(x, *inv, {9, 4, 64}));
  }
}

TEST(Ops, CacheAppendCopiesOneRowAndRefusesRowsPastTheEnd) {
  DevHalf cache = test::dev_half(std::vector<half_bits>(4 * 8, 0));
  const auto row = test::rand_half(8, 10);
  DevHalf src = test::dev_half(row);
  backend::op_cache_append(cache, src, 2, 8);
  const auto got = read(cache);
  EXPECT_EQ(std::vector<half_bits>(got.begin() + 16, got.begin() + 24), row);
  EXPECT_EQ(std::count(got.begin(), got.end(), 0), 24);
  test::expect_check([&] { backend::op_cache_append(cache, src, 4, 8); }, "copy destination range out of bounds");
}

struct AttnCase {
  int n_heads, n_kv, head_dim, seqlen;
  // Keys drawn around this value. Around 1024 every score is a large sum
  // whose last bits depend on the order of its additions, while the softmax
  // sees only the small differences between rows: a tree that adds in
  // another order changes the output.
  float keys_at = 0.0f;
};

TEST(Ops, AttentionEqualsReference) {
  // Widths that are not powers of two leave an odd live count at some level
  // of the score's tree: 96 and 24 at 3, 80 at 5, 100 at 25, 3 at once.
  for (const AttnCase c : {AttnCase{32, 4, 64, 1}, AttnCase{32, 4, 64, 37}, AttnCase{8, 8, 128, 300},
                           AttnCase{4, 1, 16, 1020}, AttnCase{2, 2, 1, 5}, AttnCase{8, 2, 64, 41, 1024},
                           AttnCase{8, 2, 96, 41}, AttnCase{8, 2, 96, 41, 1024}, AttnCase{4, 4, 80, 300, 1024},
                           AttnCase{2, 1, 100, 23, 1024}, AttnCase{6, 3, 24, 17, 1024},
                           AttnCase{4, 1, 3, 9, 1024}}) {
    SCOPED_TRACE("head_dim " + std::to_string(c.head_dim) + ", seqlen " + std::to_string(c.seqlen) +
                 ", keys at " + std::to_string(c.keys_at));
    const int qd = c.n_heads * c.head_dim, kvd = c.n_kv * c.head_dim, rows = c.seqlen + 3;
    const auto q = test::rand_half(qd, 11), k = test::rand_half(rows * kvd, 12, c.keys_at - 2, c.keys_at + 2),
               v = test::rand_half(rows * kvd, 13);
    DevHalf dq = test::dev_half(q), dk = test::dev_half(k), dv = test::dev_half(v), out = DevHalf::alloc(qd);
    const AttnParams p{c.n_heads, c.n_kv, c.head_dim, c.seqlen, 0.0f};
    op_attn(dq, dk, dv, out, p);
    EXPECT_BITS_EQ(read(out), ref::attn_k(q, k, v, p));
  }
}

TEST(Ops, AttentionAtPositionZeroReturnsTheValueRow) {
  // Four query heads share each key/value head.
  const int hd = 64, n_heads = 8, n_kv = 2, kvd = n_kv * hd;
  const auto q = test::rand_half(n_heads * hd, 14), k = test::rand_half(kvd, 15), v = test::rand_half(kvd, 16);
  DevHalf dq = test::dev_half(q), dk = test::dev_half(k), dv = test::dev_half(v), out = DevHalf::alloc(n_heads * hd);
  op_attn(dq, dk, dv, out, {n_heads, n_kv, hd, 1, 0.0f});
  const auto got = read(out);
  for (int h = 0; h < n_heads; ++h)
    for (int d = 0; d < hd; ++d) EXPECT_EQ(got[h * hd + d], v[(h / 4) * hd + d]) << h << " " << d;
}

TEST(Ops, AttentionSumsEveryTermForAnyHeadWidth) {
  // head_dim 80 is not a power of two: the score still adds all 80 products.
  const int hd = 80;
  std::vector<half_bits> q(hd, f32_to_f16(1.0f)), k(2 * hd, f32_to_f16(0.0f)), v(2 * hd);
  k[hd + 79] = f32_to_f16(8.0f);  // row 1 scores higher only through its last term
  for (int d = 0; d < hd; ++d) {
    v[d] = f32_to_f16(0.0f);
    v[hd + d] = f32_to_f16(1.0f);
  }
  DevHalf dq = test::dev_half(q), dk = test::dev_half(k), dv = test::dev_half(v), out = DevHalf::alloc(hd);
  op_attn(dq, dk, dv, out, {1, 1, hd, 2, 0.0f});
  const float scale = 1.0f / std::sqrt(80.0f);
  const float p1 = 1.0f / (1.0f + std::exp(-8.0f * scale));
  EXPECT_NEAR(f16_to_f32(read(out)[0]), p1, 1e-3f);
}

TEST(Ops, AttentionRefusesRowsBeyondTheCache) {
  DevHalf q = DevHalf::alloc(64), k = DevHalf::alloc(64 * 4), v = DevHalf::alloc(64 * 4), out = DevHalf::alloc(64);
  test::expect_check([&] { op_attn(q, k, v, out, {1, 1, 64, 5, 0.0f}); }, "attn_k: argument 1 holds 512 bytes");
  backend::drain();
}

TEST(Ops, LengthChecks) {
  DevF32 a = DevF32::alloc(4), b = DevF32::alloc(5);
  DevHalf h4 = DevHalf::alloc(4), h5 = DevHalf::alloc(5);
  test::expect_check([&] { copy_cast_from(h4, b); }, "length mismatch in copy_cast_from");
  test::expect_check([&] { vadd(a, b); }, "length mismatch in vadd");
  test::expect_check([&] { resadd(h4, b); }, "length mismatch in resadd");
  test::expect_check([&] { silu_mul(a, b, h4); }, "length mismatch in silu_mul");
  test::expect_check([&] { silu_mul(a, a, h5); }, "length mismatch in silu_mul");
  test::expect_check([&] { rmsnorm(h4, a, h5, 1e-5f); }, "length mismatch in rmsnorm");
  test::expect_check([&] { rmsnorm(h5, a, h5, 1e-5f); }, "length mismatch in rmsnorm");
  test::expect_check([&] { rope(h5, a, 0, 2, 2); }, "length mismatch in rope");
  test::expect_check([&] { copy_from_host(h4, std::vector<float>(5)); }, "length mismatch in copy_from_host");
  backend::drain();
}

TEST(Ops, CopyFromHostRoundsToNearestEven) {
  // 1 + 2^-11 lies halfway between two halves: ties go to the even one (1.0).
  const std::vector<float> row{1.0f + std::ldexp(1.0f, -11), 1.0f + 3 * std::ldexp(1.0f, -11), 65520.0f};
  DevHalf x = DevHalf::alloc(3);
  copy_from_host(x, row);
  const auto got = read(x);
  EXPECT_EQ(got[0], 0x3C00);
  EXPECT_EQ(got[1], 0x3C02);
  EXPECT_EQ(got[2], 0x7C00);
}

}  // namespace
}  // namespace vt
