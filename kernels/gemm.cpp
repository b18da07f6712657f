// Kernels of the library that the forward pass does not dispatch: the f16
// matrix-vector product, the multi-row 4-bit products and the two-stage
// argmax. They follow their threadgroup layouts literally.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "kernels/kernels.hpp"
#include "kernels/support.hpp"

namespace vt::kern {
namespace {

// ---- gemv_fp16(X, W, Y, FpParams) ----------------------------------------------
// Thread o < oc: Y[o] = sum over i < ic of W[o*ic + i]*X[i], ascending, fused.
void fp16_validate(const Launch& l) {
  const auto& p = need_params<FpParams>(l, "gemv_fp16", 3);
  need_1d(l, "gemv_fp16");
  need(p.ic >= 0 && p.oc >= 0, "gemv_fp16", "sizes must not be negative");
  // `rows` sets how much each buffer must hold: W needs ic halves (2 bytes) per row and Y one
  // float per row. For ic = 4096 and rows = 256, W must hold 256*4096*2 = 2,097,152 bytes. When
  // rows is 0, no buffer is checked.
  const std::uint64_t rows = reached(l, p.oc);
  if (rows == 0) return;
  need_buffer(l, "gemv_fp16", 0, u64(p.ic) * 2);
  need_buffer(l, "gemv_fp16", 1, rows * u64(p.ic) * 2);
  need_buffer(l, "gemv_fp16", 2, rows * 4);
}
void fp16_group(const Launch& l, Dim3 g, const Scratch&) {
  const auto& p = l.params<FpParams>(3);
  const half_bits* x = l.buf<half_bits>(0);
  const half_bits* w = l.buf<half_bits>(1);
  float* y = l.buf<float>(2);
  // Group g covers rows lo..hi-1, clipped at oc: with 64 threads and oc = 200, group 3 gets rows
  // 192..199.
  const std::int64_t lo = std::int64_t{g.x} * l.threads.x;
  const std::int64_t hi = std::min<std::int64_t>(lo + l.threads.x, p.oc);
  for (std::int64_t o = lo; o < hi; ++o) {
    float s = 0.0f;
    for (std::int64_t i = 0; i < p.ic; ++i) s = std::fma(f16_to_f32(w[o * p.ic + i]), f16_to_f32(x[i]), s);
    y[o] = s;
  }
}

// ---- gemm_mtile and gemm_mtile_t1..t4 ------------------------------------------
// gemv4's threadgroup (256 rows, column group tgpig.y, codebooks staged in
// threadgroup memory 0) for `rows` input rows X[j*ic + i]; every thread adds
// each of its eight strand sums atomically into Y[j*oc + o].
template <int FixedRows>
std::int64_t mtile_rows(const Launch& l) {
  // The t1..t4 variants fix the row count at compile time and never read m; variant 0 takes m from
  // argument 4.
  if constexpr (FixedRows > 0) return FixedRows;
  else return l.params<GemmParams>(4).m;
}

template <int FixedRows>
void mtile_validate_t(const Launch& l, std::string_view k) {
  const auto& p = need_params<GemmParams>(l, k, 4);
  need_threads(l, k, {32, 8, 1});
  // Each threadgroup owns 256 whole rows, so oc must split into 256-row tiles.
  need(p.ic >= 0 && p.oc >= 0 && p.oc % 256 == 0, k, "ic >= 0 and oc a multiple of 256 are required");
  const std::int64_t rows = mtile_rows<FixedRows>(l);
  need(rows >= 0 && rows <= 8, k, "m must lie in 0..8");
  // This keeps row0 + 255 below oc, so the codebook copies and the Y indices of every tile stay in
  // bounds.
  need(l.groups.z == 1 && std::uint64_t{l.groups.x} * 256 <= u64(p.oc), k, "row tiles must lie inside oc");
  if (l.groups.count() == 0 || rows == 0) return;
  need_buffer(l, k, 0, u64(rows) * u64(p.ic) * 2);
  // Two 4-bit indices share a byte, so each input row is oc/2 bytes. The codebook is 16 entries of
  // oc halves, and tg memory 0 holds 16*256 halves = 8192 bytes.
  need_buffer(l, k, 1, u64(p.oc / 2) * u64(p.ic));
  need_buffer(l, k, 2, 16 * u64(p.oc) * 2);
  need_buffer(l, k, 3, u64(rows) * u64(p.oc) * 4);
  need_tg(l, k, 0, 8192);
}

template <int FixedRows>
void mtile_group(const Launch& l, Dim3 tg, const Scratch& sc) {
  const auto& p = l.params<GemmParams>(4);
  const std::int64_t rows = mtile_rows<FixedRows>(l);
  const std::int64_t oc = p.oc, ic = p.ic, row0 = 256 * std::int64_t{tg.x};
  const half_bits* x = l.buf<half_bits>(0);
  const std::uint8_t* packed = l.buf<std::uint8_t>(1);
  const half_bits* cb = l.buf<half_bits>(2);
  float* y = l.buf<float>(3);
  auto* s_cb = reinterpret_cast<half_bits*>(sc.tg[0]);
  // s_cb[256*k + r] becomes centroid k of row row0 + r; 512 bytes are 256 halves.
  for (std::int64_t k = 0; k < 16; ++k) std::memcpy(s_cb + 256 * k, cb + k * oc + row0, 512);
  const std::uint64_t gs = l.groups.y;
  // chunk = ceil(ic/gs): ic = 1000, gs = 3 gives 334, so the groups cover 0..333, 334..667 and
  // 668..999 (end clipped). A group starting past ic runs no inputs.
  const auto chunk = static_cast<std::int64_t>((u64(ic) + gs - 1) / gs);
  const std::int64_t start = std::int64_t{tg.y} * chunk, end = std::min(ic, start + chunk);
  // The loops play the 32x8 threads in turn: thread (tx, ty) owns rows row0+8tx..+7 and inputs
  // start+ty, start+ty+8, and so on.
  for (std::int64_t ty = 0; ty < 8; ++ty)
    for (std::int64_t tx = 0; tx < 32; ++tx)
      for (std::int64_t j = 0; j < rows; ++j) {
        float acc[8] = {};
        for (std::int64_t i = start + ty; i < end; i += 8) {
          std::uint32_t w;
          // On this little-endian target, nibble e of the word is row row0 + 8tx + e. With row0 =
          // 256 and tx = 2, byte offset 136 in input row i gives rows 272..279.
          std::memcpy(&w, packed + i * (oc / 2) + (row0 + 8 * tx) / 2, 4);
          const float xv = f16_to_f32(x[j * ic + i]);
          for (int e = 0; e < 8; ++e)
            acc[e] = std::fma(f16_to_f32(s_cb[256 * ((w >> (4 * e)) & 15) + 8 * tx + e]), xv, acc[e]);
        }
        // Every strand and every column group adds into the same Y element, so the kernel only
        // adds: Y's prior contents are part of the result. The total's rounding follows the order
        // in which groups reach the add.
        for (int e = 0; e < 8; ++e)
          std::atomic_ref<float>(y[j * oc + row0 + 8 * tx + e]).fetch_add(acc[e], std::memory_order_relaxed);
      }
}

// Each wrapper fixes the row count and the name used in error messages.
void mtile_validate(const Launch& l) { mtile_validate_t<0>(l, "gemm_mtile"); }
void mtile_t1_validate(const Launch& l) { mtile_validate_t<1>(l, "gemm_mtile_t1"); }
void mtile_t2_validate(const Launch& l) { mtile_validate_t<2>(l, "gemm_mtile_t2"); }
void mtile_t3_validate(const Launch& l) { mtile_validate_t<3>(l, "gemm_mtile_t3"); }
void mtile_t4_validate(const Launch& l) { mtile_validate_t<4>(l, "gemm_mtile_t4"); }

// ---- gemm_mtile2 ---------------------------------------------------------------
// 64 rows per threadgroup over all inputs (one column group): thread tx owns
// rows row0 + 2tx (low nibble) and row0 + 2tx + 1 (high nibble) of one index
// byte, ty is its strand; strand sums meet in threadgroup memory 1 (red,
// [row j][strand][64 rows]) and thread ty = 0 adds strands 0..7 onto 0 and
// stores Y[j*oc + o]. Codebooks staged in threadgroup memory 0 as [k][64].
void mtile2_validate(const Launch& l) {
  const auto& p = need_params<GemmParams>(l, "gemm_mtile2", 4);
  need_threads(l, "gemm_mtile2", {32, 8, 1});
  // Each threadgroup covers 64 rows here, so oc must split into 64-row tiles.
  need(p.ic >= 0 && p.oc >= 0 && p.oc % 64 == 0, "gemm_mtile2", "ic >= 0 and oc a multiple of 64 are required");
  need(p.m >= 0 && p.m <= 8, "gemm_mtile2", "m must lie in 0..8");
  need(l.groups.y == 1 && l.groups.z == 1 && std::uint64_t{l.groups.x} * 64 <= u64(p.oc), "gemm_mtile2",
       "one column group; row tiles must lie inside oc");
  if (l.groups.count() == 0 || p.m == 0) return;
  need_buffer(l, "gemm_mtile2", 0, u64(p.m) * u64(p.ic) * 2);
  need_buffer(l, "gemm_mtile2", 1, u64(p.oc / 2) * u64(p.ic));
  need_buffer(l, "gemm_mtile2", 2, 16 * u64(p.oc) * 2);
  need_buffer(l, "gemm_mtile2", 3, u64(p.m) * u64(p.oc) * 4);
  // Memory 0 holds 16 centroids of 64 halves; memory 1 holds m*8*64 floats for `red`.
  need_tg(l, "gemm_mtile2", 0, 16 * 64 * 2);
  need_tg(l, "gemm_mtile2", 1, u64(p.m) * 8 * 64 * 4);
}
void mtile2_group(const Launch& l, Dim3 tg, const Scratch& sc) {
  const auto& p = l.params<GemmParams>(4);
  const std::int64_t oc = p.oc, ic = p.ic, row0 = 64 * std::int64_t{tg.x};
  const half_bits* x = l.buf<half_bits>(0);
  const std::uint8_t* packed = l.buf<std::uint8_t>(1);
  const half_bits* cb = l.buf<half_bits>(2);
  float* y = l.buf<float>(3);
  auto* s_cb = reinterpret_cast<half_bits*>(sc.tg[0]);
  auto* red = reinterpret_cast<float*>(sc.tg[1]);
  // Each copy is 64 halves (128 bytes), one centroid for the tile's 64 rows.
  for (std::int64_t k = 0; k < 16; ++k) std::memcpy(s_cb + 64 * k, cb + k * oc + row0, 128);
  for (std::int64_t ty = 0; ty < 8; ++ty)
    for (std::int64_t tx = 0; tx < 32; ++tx)
      for (std::int64_t j = 0; j < p.m; ++j) {
        float a0 = 0.0f, a1 = 0.0f;
        // With one column group, strand ty walks every eighth input over all of ic.
        for (std::int64_t i = ty; i < ic; i += 8) {
          // Byte (row0+2tx)/2 holds rows row0+2tx (low nibble) and row0+2tx+1 (high nibble); with
          // row0 = 64 and tx = 5 that is byte 37, rows 74 and 75.
          const std::uint8_t b = packed[i * (oc / 2) + (row0 + 2 * tx) / 2];
          const float xv = f16_to_f32(x[j * ic + i]);
          a0 = std::fma(f16_to_f32(s_cb[64 * (b & 15) + 2 * tx]), xv, a0);
          a1 = std::fma(f16_to_f32(s_cb[64 * (b >> 4) + 2 * tx + 1]), xv, a1);
        }
        // The layout is red[j][ty][64]; one row's eight strand sums lie 64 floats apart.
        red[(j * 8 + ty) * 64 + 2 * tx] = a0;
        red[(j * 8 + ty) * 64 + 2 * tx + 1] = a1;
      }
  for (std::int64_t j = 0; j < p.m; ++j)
    for (std::int64_t r = 0; r < 64; ++r) {
      float s = 0.0f;
      for (int t = 0; t < 8; ++t) s = red[(j * 8 + t) * 64 + r] + s;
      // This is a plain store, so Y's earlier contents are replaced, unlike in gemm_mtile.
      y[j * oc + row0 + r] = s;
    }
}

// ---- argmax --------------------------------------------------------------------
// A candidate beats the best so far when it is larger, or equal with a
// smaller index; NaN never wins. With no candidate the result is (-inf,
// 0xFFFFFFFF).
struct Best {
  float v = -std::numeric_limits<float>::infinity();
  std::uint32_t i = 0xFFFFFFFFu;
  void offer(float cv, std::uint32_t ci) {
    // Both comparisons are false for NaN, which is why NaN never wins. Since -inf == v holds at
    // the start, an input of only -inf returns its smallest index, not 0xFFFFFFFF. The tie rule
    // makes the result independent of the order of offers.
    if (cv > v || (cv == v && ci < i)) {
      v = cv;
      i = ci;
    }
  }
};

void argmax1_validate(const Launch& l) {
  const auto n = need_params<std::int32_t>(l, "argmax_stage1", 3);
  need_1d(l, "argmax_stage1");
  if (l.groups.x == 0) return;
  need(u64(n) <= 0xFFFFFFFFull, "argmax_stage1", "n must fit 32 bits");
  need_buffer(l, "argmax_stage1", 0, u64(n) * 4);
  // Each threadgroup leaves one (value, index) pair, in buffers 1 and 2.
  need_buffer(l, "argmax_stage1", 1, std::uint64_t{l.groups.x} * 4);
  need_buffer(l, "argmax_stage1", 2, std::uint64_t{l.groups.x} * 4);
}
void argmax1_group(const Launch& l, Dim3 g, const Scratch&) {
  const std::int64_t n = l.params<std::int32_t>(3);
  const float* x = l.buf<float>(0);
  const auto grid = static_cast<std::int64_t>(grid_x(l));
  Best best;
  // Grid-stride walk: with 256 threads and grid = 1024, group 1's thread 3 visits 259, 1283, 2307,
  // and so on. Walking threads one after another matches the parallel reduction, since Best
  // ignores order.
  for (std::int64_t t = 0; t < l.threads.x; ++t)
    for (std::int64_t i = std::int64_t{g.x} * l.threads.x + t; i < n; i += grid)
      best.offer(x[i], static_cast<std::uint32_t>(i));
  // A group that saw no element writes (-inf, 0xFFFFFFFF), which stage 2 passes over unless
  // nothing better exists.
  l.buf<float>(1)[g.x] = best.v;
  l.buf<std::uint32_t>(2)[g.x] = best.i;
}

void argmax2_validate(const Launch& l) {
  const auto np = need_params<std::int32_t>(l, "argmax_stage2", 3);
  need(l.groups.count() <= 1, "argmax_stage2", "runs as one threadgroup");
  if (l.groups.count() == 0) return;
  need_buffer(l, "argmax_stage2", 0, u64(np) * 4);
  need_buffer(l, "argmax_stage2", 1, u64(np) * 4);
  need_buffer(l, "argmax_stage2", 2, 4);
}
// This kernel has no per-group split: it ignores the item range and scans all np pairs.
void argmax2_run(const Launch& l, std::uint64_t, std::uint64_t, const Scratch&) {
  const std::int64_t np = l.params<std::int32_t>(3);
  const float* v = l.buf<float>(0);
  const std::uint32_t* idx = l.buf<std::uint32_t>(1);
  Best best;
  // The indices carry stage 1's element positions, so ties still go to the smallest position over
  // the whole input.
  for (std::int64_t k = 0; k < np; ++k) best.offer(v[k], idx[k]);
  // Only the index is stored; with np = 0 or all NaN it is 0xFFFFFFFF.
  l.buf<std::uint32_t>(2)[0] = best.i;
}

}  // namespace

// The last field is the mask of arguments each kernel writes: bit k means argument k (0b100 is Y
// in argument 2, 0b110 is arguments 1 and 2).
const KernelCode kGemvFp16{"gemv_fp16", 0, per_group<fp16_group>, fp16_validate, 0b100};
const KernelCode kGemmMtile{"gemm_mtile", 0, per_group<mtile_group<0>>, mtile_validate, 0b1000};
const KernelCode kGemmMtile2{"gemm_mtile2", 0, per_group<mtile2_group>, mtile2_validate, 0b1000};
const KernelCode kGemmMtileT1{"gemm_mtile_t1", 0, per_group<mtile_group<1>>, mtile_t1_validate, 0b1000};
const KernelCode kGemmMtileT2{"gemm_mtile_t2", 0, per_group<mtile_group<2>>, mtile_t2_validate, 0b1000};
const KernelCode kGemmMtileT3{"gemm_mtile_t3", 0, per_group<mtile_group<3>>, mtile_t3_validate, 0b1000};
const KernelCode kGemmMtileT4{"gemm_mtile_t4", 0, per_group<mtile_group<4>>, mtile_t4_validate, 0b1000};
const KernelCode kArgmaxStage1{"argmax_stage1", 0, per_group<argmax1_group>, argmax1_validate, 0b110};
// argmax2_run is given directly rather than through per_group, since it takes no threadgroup
// coordinates.
const KernelCode kArgmaxStage2{"argmax_stage2", 0, argmax2_run, argmax2_validate, 0b100};

}  // namespace vt::kern
