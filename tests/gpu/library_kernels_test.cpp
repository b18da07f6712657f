// The kernels of the library that no step dispatches, each run once against
// its plain reference.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "reference.hpp"

namespace vt {
namespace {

using test::bytes;
using test::download;
using test::run_pass;
using test::upload;

TEST(LibraryKernels, GemvFp16) {
  const int ic = 70, oc = 300;
  const auto x = test::rand_half(ic, 1), w = test::rand_half(ic * oc, 2);
  auto y = upload(std::vector<float>(oc));
  // Two threadgroups of 256 threads give 512 threads for the 300 outputs.
  run_pass("gemv_fp16", {upload(x), upload(w), y, bytes(FpParams{ic, oc})}, {2, 1, 1}, {256, 1, 1});
  EXPECT_BITS_EQ(download<float>(y, oc), ref::gemv_fp16(x, w, ic, oc));
}

TEST(LibraryKernels, GemmMtileFamily) {
  // One column group, so the atomic additions of each row come in strand order.
  const int ic = 90, oc = 512;
  // oc/2 * ic = 256 * 90 = 23040 bytes of 4-bit indices.
  const auto packed = test::rand_bytes(oc / 2 * ic, 3);
  const auto cb = test::rand_half(16 * oc, 4, -1, 1);
  const struct {
    const char* kernel;
    int rows, m;
  } cases[] = {{"gemm_mtile", 5, 5}, {"gemm_mtile_t1", 1, 7}, {"gemm_mtile_t2", 2, 0},
               {"gemm_mtile_t3", 3, 1}, {"gemm_mtile_t4", 4, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    const auto x = test::rand_half(c.rows * ic, 5);
    // y starts at zero because the kernel's atomic additions build the result onto it.
    auto y = upload(std::vector<float>(c.rows * oc, 0.0f));
    run_pass(c.kernel, {upload(x), upload(packed), upload(cb), y, bytes(GemmParams{ic, oc, c.m})},
             {oc / 256, 1, 1}, {32, 8, 1}, {8192});
    EXPECT_BITS_EQ(download<float>(y, c.rows * oc), ref::gemm_mtile(x, packed, cb, ic, oc, c.rows));
  }
}

TEST(LibraryKernels, GemmMtile2) {
  const int ic = 45, oc = 192, m = 3;
  const auto packed = test::rand_bytes(oc / 2 * ic, 6);
  const auto cb = test::rand_half(16 * oc, 7, -1, 1);
  const auto x = test::rand_half(m * ic, 8);
  auto y = upload(std::vector<float>(m * oc));
  // oc/64 gives 3 threadgroups. The second threadgroup buffer is m*8*64*4 = 3*8*64*4 = 6144 bytes.
  run_pass("gemm_mtile2", {upload(x), upload(packed), upload(cb), y, bytes(GemmParams{ic, oc, m})},
           {oc / 64, 1, 1}, {32, 8, 1}, {2048, static_cast<std::size_t>(m) * 8 * 64 * 4});
  EXPECT_BITS_EQ(download<float>(y, m * oc), ref::gemm_mtile2(x, packed, cb, ic, oc, m));
}

TEST(LibraryKernels, RmsnormM) {
  const int rows = 3, n = 300;
  const auto x = test::rand_half(rows * n, 9);
  const auto w = test::rand_float(n, 10);
  auto out = upload(std::vector<half_bits>(rows * n));
  // One threadgroup per row.
  run_pass("rmsnorm_m", {upload(x), upload(w), out, bytes(RmsParams{n, 1e-6f})}, {rows, 1, 1}, {256, 1, 1});
  EXPECT_BITS_EQ(download<half_bits>(out, rows * n), ref::rmsnorm_m(x, w, rows, n, 1e-6f));
}

TEST(LibraryKernels, RopeM) {
  const RopeMParams p{7, 4, 32, 3};
  const int total = p.m * p.n_heads * p.head_dim;
  const auto x = test::rand_half(total, 11);
  // inv holds head_dim/2 frequencies drawn from [0, 1).
  const auto inv = test::rand_float(p.head_dim / 2, 12, 0.0f, 1.0f);
  auto dx = upload(x);
  // The kernel rotates dx in place, so the same buffer is downloaded afterwards.
  run_pass("rope_m", {dx, upload(inv), bytes(p)}, {1, 1, 1}, {256, 1, 1});
  EXPECT_BITS_EQ(download<half_bits>(dx, total), ref::rope_m(x, inv, p));
}

TEST(LibraryKernels, AttnM) {
  const AttnMParams p{4, 2, 32, 5, 3};
  // The key and value caches hold base + m rows: base earlier positions plus the m new rows.
  const int rows = p.base + p.m, kvd = p.n_kv * p.head_dim, qd = p.n_heads * p.head_dim;
  const auto q = test::rand_half(p.m * qd, 13), k = test::rand_half(rows * kvd, 14), v = test::rand_half(rows * kvd, 15);
  auto out = upload(std::vector<half_bits>(p.m * qd));
  // The second threadgroup buffer holds one float per key row, rows*4 bytes.
  run_pass("attn_m", {upload(q), upload(k), upload(v), out, bytes(p)}, {4, 3, 1}, {32, 1, 1},
           {128, static_cast<std::size_t>(rows) * 4});
  EXPECT_BITS_EQ(download<half_bits>(out, p.m * qd), ref::attn_m(q, k, v, p));
}

TEST(LibraryKernels, MlaAttn) {
  const MlaParams p{3, 24, 8, 11, 0.125f};
  const auto aq = test::rand_half(p.n_heads * p.d_c, 16), qr = test::rand_half(p.n_heads * p.d_rope, 17);
  const auto ckv = test::rand_half(p.seqlen * p.d_c, 18), kr = test::rand_half(p.seqlen * p.d_rope, 19);
  auto out = upload(std::vector<half_bits>(p.n_heads * p.d_c));
  run_pass("mla_attn", {upload(aq), upload(qr), upload(ckv), upload(kr), out, bytes(p)}, {3, 1, 1}, {32, 1, 1},
           {0, static_cast<std::size_t>(p.seqlen) * 4});
  EXPECT_BITS_EQ(download<half_bits>(out, p.n_heads * p.d_c), ref::mla_attn(aq, qr, ckv, kr, p));
}

TEST(LibraryKernels, MlaAbsorb) {
  const AbsorbParams p{2, 16, 12, 3, 40, 1, 2, 1};
  const auto x = test::rand_half(p.nh * p.in_dim, 20);
  // The weight buffer carries 64 halves beyond (nh*S + roff)*dc.
  const auto w = test::rand_half((p.nh * p.S + p.roff) * p.dc + 64, 21);
  auto out = upload(std::vector<half_bits>(p.nh * p.out_dim));
  run_pass("mla_absorb", {upload(x), upload(w), out, bytes(p)}, {1, 2, 1}, {32, 1, 1});
  EXPECT_BITS_EQ(download<half_bits>(out, p.nh * p.out_dim), ref::mla_absorb(x, w, p));
}

TEST(LibraryKernels, Saxpy) {
  const int n = 1000;
  const auto acc = test::rand_float(n, 22), y = test::rand_float(n, 23);
  auto dacc = upload(acc);
  // 4 * 256 = 1024 threads cover the 1000 elements, and acc is updated in place, so dacc is
  // downloaded.
  run_pass("saxpy", {dacc, upload(y), bytes(SaxpyP{0.75f, n})}, {4, 1, 1}, {256, 1, 1});
  EXPECT_BITS_EQ(download<float>(dacc, n), ref::saxpy(acc, y, 0.75f, n));
}

TEST(LibraryKernels, GeluMul) {
  const std::uint32_t n = 777;
  // The gate values range over [-6, 6) so both tails of the activation are exercised.
  const auto g = test::rand_float(n, 24, -6, 6), u = test::rand_float(n, 25);
  auto out = upload(std::vector<half_bits>(n));
  run_pass("gelu_mul_k", {upload(g), upload(u), out, bytes(n)}, {4, 1, 1}, {256, 1, 1});
  EXPECT_BITS_EQ(download<half_bits>(out, n), ref::gelu_mul_k(g, u, n));
}

TEST(LibraryKernels, ResaddHalf) {
  const std::uint32_t n = 513;
  const auto h = test::rand_half(n, 26), d = test::rand_half(n, 27);
  auto dh = upload(h);
  // 3 * 256 = 768 threads cover the 513 elements, and dh is updated in place.
  run_pass("resadd_h_k", {dh, upload(d), bytes(n)}, {3, 1, 1}, {256, 1, 1});
  EXPECT_BITS_EQ(download<half_bits>(dh, n), ref::resadd_h_k(h, d, n));
}

TEST(LibraryKernels, ArgmaxBothStages) {
  const int n = 5000, groups = 6, threads = 64;
  auto x = test::rand_float(n, 28);
  // Both planted maxima are 2.0, above the random range [-1, 1), so they are the only candidates.
  x[4321] = 2.0f;
  x[123] = 2.0f;  // a tie: the smaller index wins
  auto val = upload(std::vector<float>(groups)), idx = upload(std::vector<std::uint32_t>(groups));
  // Stage 1 writes one value and one index per threadgroup, six in all. Stage 2 reduces those six
  // in a single threadgroup.
  run_pass("argmax_stage1", {upload(x), val, idx, bytes(n)}, {groups, 1, 1}, {threads, 1, 1});
  const auto want = ref::argmax_stage1(x, n, groups, threads);
  EXPECT_BITS_EQ(download<float>(val, groups), want.val);
  EXPECT_EQ(download<std::uint32_t>(idx, groups), want.idx);
  auto out = upload(std::vector<std::uint32_t>(1));
  run_pass("argmax_stage2", {val, idx, out, bytes(groups)}, {1, 1, 1}, {256, 1, 1});
  EXPECT_EQ(download<std::uint32_t>(out, 1)[0], 123u);
  // The scalar stage-2 reference must also pick 123, the smaller of the tied indices.
  EXPECT_EQ(ref::argmax_stage2(want.val, want.idx, groups), 123u);
}

}  // namespace
}  // namespace vt
