// The quantised matrix-vector kernels: gemv4_partial and gemv4 (4-bit
// indices, 16 centroids per row), gemv_reduce, and the 8-bit pair gemv8 /
// gemv8_partial.
//
// Every output row o sums, per column group g (inputs start..end-1 with
// chunk = ceil(ic/gs)), eight strands: strand s adds c*x over inputs start+s,
// start+s+8, ... in ascending order, each step one fused multiply-add
// (acc = fma(c, x, acc)). The group sum p(g) adds the strands 0..7 in order
// onto 0; gemv4_partial stores p(g) at Ypart[g*oc + o], gemv_reduce adds
// p(0), p(1), ... onto 0, and gemv4 adds each p(g) into Yacc.
#include "kernels/gemv.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernels/kernels.hpp"
#include "kernels/support.hpp"

namespace vt::kern {

Gemv4Layout gemv4_layout(std::int64_t ic, std::uint64_t gs) {
  if (gs == 0 || ic < 0) return {};
  const auto uic = static_cast<std::uint64_t>(ic);
  const std::uint64_t chunk = uic / gs + (uic % gs != 0);
  if (chunk % 8 != 0 || gs * chunk != uic) return {false, chunk, 0};
  return {true, chunk, chunk / 8};
}

namespace {

// For 32 byte columns of eight input rows (row s at in + s*stride): lo[c]
// holds the low nibbles of column c's eight bytes (row s at bits 4s..4s+3),
// hi[c] the high nibbles.
void transpose_nibbles32(const std::uint8_t* in, std::uint64_t stride, std::uint32_t* lo, std::uint32_t* hi) {
  const __m256i m = _mm256_set1_epi8(0x0F);
  __m256i l[8], h[8];
  for (int r = 0; r < 8; ++r) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + r * stride));
    l[r] = _mm256_and_si256(v, m);
    h[r] = _mm256_and_si256(_mm256_srli_epi16(v, 4), m);
  }
  auto merge = [](const __m256i* n, std::uint32_t* out) {
    // Bytes holding two rows' nibbles, then bytes interleaved into words
    // and words into dwords; the unpacks work per 128-bit half, the final
    // permutes restore column order.
    const __m256i t01 = _mm256_or_si256(n[0], _mm256_slli_epi16(n[1], 4));
    const __m256i t23 = _mm256_or_si256(n[2], _mm256_slli_epi16(n[3], 4));
    const __m256i t45 = _mm256_or_si256(n[4], _mm256_slli_epi16(n[5], 4));
    const __m256i t67 = _mm256_or_si256(n[6], _mm256_slli_epi16(n[7], 4));
    const __m256i a = _mm256_unpacklo_epi8(t01, t23), b = _mm256_unpackhi_epi8(t01, t23);
    const __m256i c = _mm256_unpacklo_epi8(t45, t67), d = _mm256_unpackhi_epi8(t45, t67);
    const __m256i e = _mm256_unpacklo_epi16(a, c), f = _mm256_unpackhi_epi16(a, c);
    const __m256i g = _mm256_unpacklo_epi16(b, d), h = _mm256_unpackhi_epi16(b, d);
    auto* o = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(o + 0, _mm256_permute2x128_si256(e, f, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(g, h, 0x20));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(e, f, 0x31));
    _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(g, h, 0x31));
  };
  merge(l, lo);
  merge(h, hi);
}

}  // namespace

// A part is 512 output rows (256 byte columns of the file's layout): each
// input row is read in runs of 256 bytes.
constexpr std::uint64_t kPackColumns = 256;

// The grouped layout goes by items of eight row pairs (pair q: rows 2q and
// 2q + 1, byte column q of the file's layout). An item holds the pairs'
// index words in runs of up to kRunSteps steps: a run holds pair 0's words
// of those steps, then pair 1's, and so on; in the first run each pair's
// codebooks (16 f32 a row) come right before its words. An item is thus one
// stream through memory, and the inputs a run needs (kRunSteps * 8 per
// group) stay in the first-level cache while the eight pairs go through
// them, however large ic is.
constexpr std::uint64_t kPairsPerItem = 8;
constexpr std::uint64_t kPairHeader = 2 * 16 * sizeof(float);
constexpr std::uint64_t kRunSteps = 32;

struct Grouped {
  std::uint64_t steps = 0;
  std::uint64_t step_bytes = 0;  // a pair's words of one step: two rows of gs
  std::uint64_t item_bytes = 0;

  std::uint64_t runs() const { return std::max<std::uint64_t>(1, (steps + kRunSteps - 1) / kRunSteps); }
  std::uint64_t run_steps(std::uint64_t r) const { return std::min(kRunSteps, steps - r * kRunSteps); }
  // A pair's bytes in the first run: its codebooks and its words.
  std::uint64_t first_pair_bytes() const { return kPairHeader + run_steps(0) * step_bytes; }
  // Byte offsets of pair q's codebooks, of row o's, and of pair q's words
  // of step k.
  std::uint64_t header(std::uint64_t q) const {
    return q / kPairsPerItem * item_bytes + q % kPairsPerItem * first_pair_bytes();
  }
  std::uint64_t codebook(std::uint64_t o) const { return header(o / 2) + o % 2 * kPairHeader / 2; }
  std::uint64_t words(std::uint64_t q, std::uint64_t k) const {
    const std::uint64_t r = k / kRunSteps, in_run = k % kRunSteps * step_bytes;
    if (r == 0) return header(q) + kPairHeader + in_run;
    return q / kPairsPerItem * item_bytes + kPairsPerItem * first_pair_bytes() +
           (r - 1) * kPairsPerItem * kRunSteps * step_bytes + q % kPairsPerItem * run_steps(r) * step_bytes + in_run;
  }
};

std::uint64_t gemv4_packed_bytes(std::int64_t ic, std::int64_t oc, std::uint64_t gs) {
  const std::uint64_t words = static_cast<std::uint64_t>(oc / 2) * static_cast<std::uint64_t>(ic);
  return gemv4_layout(ic, gs).grouped ? words + static_cast<std::uint64_t>(oc) * (kPairHeader / 2) : words;
}

Grouped grouped_of(std::int64_t ic, std::uint64_t gs) {
  const Gemv4Layout lay = gemv4_layout(ic, gs);
  return {lay.steps, 8 * gs, kPairsPerItem * (static_cast<std::uint64_t>(ic) + kPairHeader)};
}
std::uint64_t gemv4_pack_parts(std::int64_t oc) {
  return (static_cast<std::uint64_t>(oc / 2) + kPackColumns - 1) / kPackColumns;
}

void gemv4_pack_part(std::span<const std::uint8_t> indices, std::span<const half_bits> codebook,
                     std::int64_t ic, std::int64_t oc, std::uint64_t gs, std::uint8_t* packed, std::byte* cb,
                     std::uint64_t part) {
  const Gemv4Layout lay = gemv4_layout(ic, gs);
  const std::uint64_t half_oc = static_cast<std::uint64_t>(oc / 2);
  const std::uint64_t b0 = part * kPackColumns, b1 = std::min(half_oc, b0 + kPackColumns);
  if (!lay.grouped) {
    // The file's layout, unchanged: this part's bytes of every input row.
    for (std::int64_t i = 0; i < ic; ++i)
      std::memcpy(packed + i * half_oc + b0, indices.data() + i * half_oc + b0, b1 - b0);
    for (std::int64_t j = 0; j < 16; ++j)
      std::memcpy(reinterpret_cast<half_bits*>(cb) + j * oc + 2 * b0, codebook.data() + j * oc + 2 * b0,
                  (b1 - b0) * 2 * sizeof(half_bits));
    return;
  }
  const Grouped at = grouped_of(ic, gs);
  for (std::uint64_t o = 2 * b0; o < 2 * b1; ++o) {
    auto* cbf = reinterpret_cast<float*>(packed + at.codebook(o));
    for (std::int64_t j = 0; j < 16; ++j) cbf[j] = f16_to_f32(codebook[j * oc + o]);
  }
  // Eight input rows of one byte column give two output rows' words: the
  // low nibbles (even row) and the high nibbles (odd row), input s at 4s.
  // Per step k, every group's words of this part's columns are gathered
  // first ([g][column] below) and then written row pair by row pair, where
  // they lie together: each output line is written whole, once.
  const std::uint8_t* src = indices.data();
  const std::uint64_t cols = b1 - b0;
  std::vector<std::uint32_t> lo(gs * kPackColumns), hi(gs * kPackColumns);
  for (std::uint64_t k = 0; k < lay.steps; ++k) {
    for (std::uint64_t g = 0; g < gs; ++g) {
      const std::uint8_t* in = src + (g * lay.chunk + 8 * k) * half_oc + b0;
      std::uint32_t* l = lo.data() + g * kPackColumns;
      std::uint32_t* h = hi.data() + g * kPackColumns;
      std::uint64_t c = 0;
      for (; c + 32 <= cols; c += 32) transpose_nibbles32(in + c, half_oc, l + c, h + c);
      for (; c < cols; ++c) {
        std::uint64_t v = 0;
        for (int s = 0; s < 8; ++s) v |= std::uint64_t{in[s * half_oc + c]} << (8 * s);
        l[c] = static_cast<std::uint32_t>(_pext_u64(v, 0x0F0F0F0F0F0F0F0Full));
        h[c] = static_cast<std::uint32_t>(_pext_u64(v, 0xF0F0F0F0F0F0F0F0ull));
      }
    }
    for (std::uint64_t c = 0; c < cols; ++c) {
      auto* pair = reinterpret_cast<std::uint32_t*>(packed + at.words(b0 + c, k));
      for (std::uint64_t g = 0; g < gs; ++g) {
        pair[g] = lo[g * kPackColumns + c];
        pair[gs + g] = hi[g * kPackColumns + c];
      }
    }
  }
}

void gemv4_pack(std::span<const std::uint8_t> indices, std::span<const half_bits> codebook, std::int64_t ic,
                std::int64_t oc, std::uint64_t gs, std::uint8_t* packed, std::byte* cb) {
  for (std::uint64_t p = 0; p < gemv4_pack_parts(oc); ++p) gemv4_pack_part(indices, codebook, ic, oc, gs, packed, cb, p);
}

namespace {

struct Gv {
  const half_bits* x;
  const std::uint8_t* packed;
  const std::byte* cb;  // the file's layout only: the grouped one keeps them in packed
  float* y;  // Ypart (partial) or Yacc
  std::int64_t ic, oc;
  std::uint64_t gs;
  Gemv4Layout lay;
  bool partial;
  Grouped at{};
  // Fused with its reduction: group sums of the rows o_base.. go to
  // sums[g*16 + o - o_base], and y_out receives their fixed-order total.
  float* sums = nullptr;
  float* saved = nullptr;  // accumulators carried from one run to the next
  float* y_out = nullptr;
  std::int64_t o_base = 0;
};

// The reduction's output when a gemv4_partial pass took it over (argument 7).
constexpr int kFusedY = 7;

Gv gv_of(const Launch& l, bool partial) {
  const auto& p = l.params<GemvParams>(4);
  Gv a{l.buf<half_bits>(0), l.buf<std::uint8_t>(1), l.buf<std::byte>(2), l.buf<float>(3), p.ic, p.oc,
       l.groups.y, gemv4_layout(p.ic, l.groups.y), partial};
  if (partial && l.slot[kFusedY].kind == SlotKind::buffer) a.y_out = l.buf<float>(kFusedY);
  if (a.lay.grouped) a.at = grouped_of(p.ic, a.gs);
  return a;
}

// Group g's sum for row o, on the grouped paths: kept per 16-row block as
// sums[g*16 + o - o_base] until the block is written out.
inline void emit_one(const Gv& a, std::uint64_t g, std::int64_t o, float s) {
  a.sums[g * 16 + static_cast<std::uint64_t>(o - a.o_base)] = s;
}

void emit(const Gv& a, std::uint64_t g, std::int64_t o, float s) {
  if (a.partial) {
    a.y[g * static_cast<std::uint64_t>(a.oc) + o] = s;
  } else {
    std::atomic_ref<float>(a.y[o]).fetch_add(s, std::memory_order_relaxed);
  }
}

// ---- the file's layout: one threadgroup as the threads would run it --------
void gemv4_literal(const Gv& a, Dim3 tg, const Scratch& sc) {
  const std::int64_t row0 = 256 * std::int64_t{tg.x};
  const std::int64_t oc = a.oc;
  const auto* cbh = reinterpret_cast<const half_bits*>(a.cb);
  auto* s_cb = reinterpret_cast<half_bits*>(sc.tg[0]);
  auto* red = reinterpret_cast<float*>(sc.tg[1]);
  for (std::int64_t k = 0; k < 16; ++k)
    std::memcpy(s_cb + 256 * k, cbh + k * oc + row0, 256 * sizeof(half_bits));
  const auto chunk = static_cast<std::int64_t>((static_cast<std::uint64_t>(a.ic) + a.gs - 1) / a.gs);
  const std::int64_t start = std::int64_t{tg.y} * chunk;
  const std::int64_t end = std::min(a.ic, start + chunk);
  for (std::int64_t ty = 0; ty < 8; ++ty)
    for (std::int64_t tx = 0; tx < 32; ++tx) {
      float acc[8] = {};
      for (std::int64_t i = start + ty; i < end; i += 8) {
        std::uint32_t w;
        std::memcpy(&w, a.packed + i * (oc / 2) + (row0 + 8 * tx) / 2, 4);
        const float xv = f16_to_f32(a.x[i]);
        for (int e = 0; e < 8; ++e)
          acc[e] = std::fma(f16_to_f32(s_cb[256 * ((w >> (4 * e)) & 15) + 8 * tx + e]), xv, acc[e]);
      }
      for (int e = 0; e < 8; ++e) red[256 * ty + 8 * tx + e] = acc[e];
    }
  for (std::int64_t tx = 0; tx < 32; ++tx)
    for (int e = 0; e < 8; ++e) {
      float s = 0.0f;
      for (int t = 0; t < 8; ++t) s = red[256 * t + 8 * tx + e] + s;
      emit(a, tg.y, row0 + 8 * tx + e, s);
    }
}

// ---- the grouped layout ------------------------------------------------------
// A work item is 16 rows with all their groups: eight row pairs, each its
// two codebooks and then its index words. The worker first stages x as
// f32 in its local memory, once per pass:
//   - lanes by group (W = 16 or 8 groups per vector): xt[((gb*steps + k)*8 +
//     s)*W + lane] = x[(gb*W + lane)*chunk + 8k + s], so that one vector
//     holds the input that step k, strand s of W neighbouring groups needs;
//   - lanes by strand (any group count): x in its own order.
// Lanes by group: per row, eight accumulators (one per strand), lane = group;
// one load of W index words serves all eight strands (word >> 4s, the
// permute reading only the low four bits), and the group sums are the
// vertical sums of the eight accumulators. Lanes by strand: per row and
// group one accumulator whose lane s is strand s.
// Each block's group sums are gathered as sums[g*16 + row] and then written
// out together: to Ypart (gemv4_partial), added onto 0 in group order into y
// (gemv4_partial that took over its gemv_reduce), or added into Yacc in group
// order (gemv4; the block owns its rows, so no atomics are needed).

// Transposes an 8x8 block of floats: out[s][j] = in[j][s].
inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

void stage_x_by_group(const Gv& a, float* xt, int width) {
  const std::uint64_t chunk = a.lay.chunk, steps = a.lay.steps;
  const std::uint64_t blocks = a.gs / width;
  for (std::uint64_t gb = 0; gb < blocks; ++gb)
    for (std::uint64_t k = 0; k < steps; ++k)
      for (int half = 0; half < width; half += 8) {
        // Eight groups' inputs 8k..8k+7 in, strands 0..7 out.
        __m256 r[8];
        for (int j = 0; j < 8; ++j) {
          const half_bits* src = a.x + (gb * width + half + j) * chunk + 8 * k;
          r[j] = load_half8(src);
        }
        transpose8(r);
        float* dst = xt + (gb * steps + k) * 8 * width + half;
        for (int s = 0; s < 8; ++s) _mm256_store_ps(dst + s * width, r[s]);
      }
}

// Emits the group sums of row o held in lanes 0..width-1 for groups g0...
void emit_lanes(const Gv& a, std::uint64_t g0, std::int64_t o, const float* p, int width) {
  float* d = a.sums + g0 * 16 + (o - a.o_base);
  for (int lane = 0; lane < width; ++lane) d[lane * 16] = p[lane];
}

// 16-entry lookup in two 8-entry halves: bit 3 of the index picks the half.
inline __m256 lookup16(__m256 lo, __m256 hi, __m256i idx) {
  return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, idx), _mm256_permutevar8x32_ps(hi, idx),
                          _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
}

// Row o's 16 codebook values.
inline const float* row_codebook(const Gv& a, std::int64_t o) {
  return reinterpret_cast<const float*>(a.packed + a.at.codebook(static_cast<std::uint64_t>(o)));
}

// Row o's words from step k to the end of k's run: step k + j, group g at
// [2*j*gs + g] (the pair's two rows interleave step by step).
inline const std::uint32_t* row_words(const Gv& a, std::int64_t o, std::uint64_t k) {
  return reinterpret_cast<const std::uint32_t*>(a.packed + a.at.words(static_cast<std::uint64_t>(o >> 1), k)) +
         (o & 1) * a.gs;
}

// Software prefetch distance along the stream of index words: the loops do
// enough arithmetic per line that the hardware prefetcher alone falls behind.
constexpr std::int64_t kAhead = 4096;

template <int S>
inline __m256i nibble_shift8(__m256i w) {
  if constexpr (S == 0) return w;
  else return _mm256_srli_epi32(w, 4 * S);
}

template <int... S>
inline void v8_step(const __m256i w, __m256 lo, __m256 hi, const float* xs, __m256* acc,
                    std::integer_sequence<int, S...>) {
  ((acc[S] = _mm256_fmadd_ps(lookup16(lo, hi, nibble_shift8<S>(w)), _mm256_load_ps(xs + 8 * S), acc[S])),
   ...);
}

void gemv_by_group8(const Gv& a, std::int64_t o0, std::int64_t o1, const float* xt) {
  const std::uint64_t steps = a.lay.steps, gs = a.gs;
  for (std::int64_t o = o0; o < o1; ++o) {
    const float* cbf = row_codebook(a, o);
    const __m256 lo = _mm256_loadu_ps(cbf), hi = _mm256_loadu_ps(cbf + 8);
    for (std::uint64_t gb = 0; gb < gs / 8; ++gb) {
      __m256 acc[8];
      for (auto& v : acc) v = _mm256_setzero_ps();
      for (std::uint64_t r = 0; r < a.at.runs(); ++r) {
        const std::uint64_t k0 = r * kRunSteps;
        const std::uint32_t* w = row_words(a, o, k0) + gb * 8;
        const float* xs = xt + (gb * steps + k0) * 64;
        for (std::uint64_t k = 0; k < a.at.run_steps(r); ++k) {
          _mm_prefetch(reinterpret_cast<const char*>(w + 2 * k * gs) + kAhead, _MM_HINT_T0);
          v8_step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * k * gs)), lo, hi, xs + k * 64,
                  acc, std::make_integer_sequence<int, 8>{});
        }
      }
      __m256 p = _mm256_add_ps(acc[0], _mm256_setzero_ps());
      for (int s = 1; s < 8; ++s) p = _mm256_add_ps(acc[s], p);
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, p);
      emit_lanes(a, gb * 8, o, lanes, 8);
    }
  }
}

// GCC 12 warns about the intrinsics' own undefined-vector helpers here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#define VT_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

template <int S>
VT_AVX512 inline __m512i nibble_shift16(__m512i w) {
  if constexpr (S == 0) return w;
  else return _mm512_srli_epi32(w, 4 * S);
}

VT_AVX512 inline void in_register(__m512& v) { asm("" : "+v"(v)); }

// One step k for two rows: the eight x vectors are loaded once into
// registers and serve both rows; each strand's indices come from one shift of
// the row's word vector (the permute reads only the low four bits of a lane).
template <int... S>
VT_AVX512 inline void v16_step(const std::uint32_t* w, std::uint64_t gs, __m512 ta, __m512 tb, const float* xs,
                               __m512* acca, __m512* accb, std::integer_sequence<int, S...>) {
  __m512 x[8] = {_mm512_load_ps(xs + 16 * S)...};
  // Keep them in registers rather than folding a load into each use.
  (in_register(x[S]), ...);
  const __m512i wa = _mm512_loadu_si512(w), wb = _mm512_loadu_si512(w + gs);
  ((acca[S] = _mm512_fmadd_ps(_mm512_permutexvar_ps(nibble_shift16<S>(wa), ta), x[S], acca[S]),
    accb[S] = _mm512_fmadd_ps(_mm512_permutexvar_ps(nibble_shift16<S>(wb), tb), x[S], accb[S])),
   ...);
}

// Transposes a 16x16 block of floats in place.
VT_AVX512 void transpose16(float* m) {
  __m512 r[16], t[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_load_ps(m + 16 * i);
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
    r[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
    r[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
    r[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
  }
  // r[4q + c] now holds, per 128-bit quarter k, element c of rows 4k.. of
  // the 4-row group q: swap quarters across groups.
  for (int c = 0; c < 4; ++c) {
    const __m512 a0 = _mm512_shuffle_f32x4(r[c], r[4 + c], 0x88), a1 = _mm512_shuffle_f32x4(r[c], r[4 + c], 0xDD);
    const __m512 b0 = _mm512_shuffle_f32x4(r[8 + c], r[12 + c], 0x88),
                 b1 = _mm512_shuffle_f32x4(r[8 + c], r[12 + c], 0xDD);
    t[c] = _mm512_shuffle_f32x4(a0, b0, 0x88);
    t[8 + c] = _mm512_shuffle_f32x4(a0, b0, 0xDD);
    t[4 + c] = _mm512_shuffle_f32x4(a1, b1, 0x88);
    t[12 + c] = _mm512_shuffle_f32x4(a1, b1, 0xDD);
  }
  for (int i = 0; i < 16; ++i) _mm512_store_ps(m + 16 * i, t[i]);
}

VT_AVX512 void gemv_by_group16(const Gv& a, std::int64_t o0, std::int64_t o1, const float* xt) {
  const std::uint64_t steps = a.lay.steps, gs = a.gs, blocks = gs / 16;
  // Run by run, the eight row pairs one after the other, two rows at a time
  // (sixteen accumulators): the order the item lies in memory. A pair's
  // accumulators wait in `saved` from one run to its next.
  const std::uint64_t runs = a.at.runs();
  for (std::uint64_t r = 0; r < runs; ++r) {
    const std::uint64_t k0 = r * kRunSteps, n = a.at.run_steps(r);
    for (std::int64_t o = o0; o < o1; o += 2) {
      const float* cbf = row_codebook(a, o);
      const __m512 ta = _mm512_loadu_ps(cbf), tb = _mm512_loadu_ps(cbf + 16);
      const std::uint32_t* pair = row_words(a, o, k0);
      for (std::uint64_t gb = 0; gb < blocks; ++gb) {
        __m512 acca[8], accb[8];
        float* keep = a.saved + ((static_cast<std::uint64_t>(o - o0) / 2) * blocks + gb) * 256;
        for (int s = 0; s < 8; ++s) {
          acca[s] = r == 0 ? _mm512_setzero_ps() : _mm512_load_ps(keep + 16 * s);
          accb[s] = r == 0 ? _mm512_setzero_ps() : _mm512_load_ps(keep + 128 + 16 * s);
        }
        const std::uint32_t* w = pair + gb * 16;
        const float* xs = xt + (gb * steps + k0) * 128;
        for (std::uint64_t k = 0; k < n; ++k) {
          const char* next = reinterpret_cast<const char*>(w + 2 * k * gs) + kAhead;
          _mm_prefetch(next, _MM_HINT_T0);
          _mm_prefetch(next + 4 * gs, _MM_HINT_T0);
          v16_step(w + 2 * k * gs, gs, ta, tb, xs + k * 128, acca, accb, std::make_integer_sequence<int, 8>{});
        }
        if (r + 1 < runs) {
          for (int s = 0; s < 8; ++s) {
            _mm512_store_ps(keep + 16 * s, acca[s]);
            _mm512_store_ps(keep + 128 + 16 * s, accb[s]);
          }
          continue;
        }
        __m512 pa = _mm512_add_ps(acca[0], _mm512_setzero_ps());
        __m512 pb = _mm512_add_ps(accb[0], _mm512_setzero_ps());
        for (int s = 1; s < 8; ++s) {
          pa = _mm512_add_ps(acca[s], pa);
          pb = _mm512_add_ps(accb[s], pb);
        }
        // Row-major for now ([gb][row][group]); turned around below.
        float* rows = a.sums + (gb * 16 + (o - o0)) * 16;
        _mm512_store_ps(rows, pa);
        _mm512_store_ps(rows + 16, pb);
      }
    }
  }
  for (std::uint64_t gb = 0; gb < blocks; ++gb) transpose16(a.sums + gb * 256);
}

void gemv_by_strand(const Gv& a, std::int64_t o0, std::int64_t o1, const float* xf) {
  const std::uint64_t gs = a.gs, chunk = a.lay.chunk;
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  for (std::int64_t o = o0; o < o1; ++o) {
    const float* cbf = row_codebook(a, o);
    const __m256 lo = _mm256_loadu_ps(cbf), hi = _mm256_loadu_ps(cbf + 8);
    for (std::uint64_t g = 0; g < gs; ++g) {
      __m256 acc = _mm256_setzero_ps();
      for (std::uint64_t r = 0; r < a.at.runs(); ++r) {
        const std::uint64_t k0 = r * kRunSteps;
        const std::uint32_t* w = row_words(a, o, k0);
        const float* xs = xf + g * chunk + 8 * k0;
        for (std::uint64_t k = 0; k < a.at.run_steps(r); ++k) {
          const __m256i idx = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(w[2 * k * gs + g])), shifts);
          acc = _mm256_fmadd_ps(lookup16(lo, hi, idx), _mm256_loadu_ps(xs + 8 * k), acc);
        }
      }
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, acc);
      float s = 0.0f;
      for (int t = 0; t < 8; ++t) s = lanes[t] + s;
      emit_one(a, g, o, s);
    }
  }
}

enum class Path { literal, by_group16, by_group8, by_strand };

Path path_of(const Launch& l, const Gv& a) {
  if (!a.lay.grouped) return Path::literal;
  if (l.avx512 && a.gs % 16 == 0) return Path::by_group16;
  if (a.gs % 8 == 0) return Path::by_group8;
  return Path::by_strand;
}

constexpr std::int64_t kRowsPerItem = 2 * kPairsPerItem;  // an item of the layout

std::uint64_t gemv4_items(const Launch& l) {
  if (!gemv4_layout(l.params<GemvParams>(4).ic, l.groups.y).grouped) return l.groups.count();
  return std::uint64_t{l.groups.x} * (256 / kRowsPerItem);
}

// Staged x, one block's group sums, and the accumulators carried between
// runs (sixteen vectors of sixteen per pair and block of sixteen groups).
std::size_t gemv4_local(const Launch& l) {
  const auto& p = l.params<GemvParams>(4);
  if (!gemv4_layout(p.ic, l.groups.y).grouped) return 0;
  return (static_cast<std::size_t>(p.ic) + 16) / 16 * 64 + std::size_t{l.groups.y} * 16 * 4 +
         kPairsPerItem * (std::size_t{l.groups.y} / 16) * 256 * 4;
}

// One block of 16 rows from o0 on: its group sums, then written out.
void gemv4_block(Gv& a, Path path, std::int64_t o0, const float* xt) {
  const std::int64_t o1 = o0 + kRowsPerItem;
  a.o_base = o0;
  switch (path) {
    case Path::by_group16: gemv_by_group16(a, o0, o1, xt); break;
    case Path::by_group8: gemv_by_group8(a, o0, o1, xt); break;
    default: gemv_by_strand(a, o0, o1, xt); break;
  }
  const float* sums = a.sums;
  if (a.y_out || !a.partial) {
    // Fused with the reduction: the group sums added onto 0 in group order;
    // gemv4: added into Yacc in group order (the block owns these rows).
    float* y = a.y_out ? a.y_out : a.y;
    __m256 lo = a.y_out ? _mm256_setzero_ps() : _mm256_loadu_ps(y + o0);
    __m256 hi = a.y_out ? _mm256_setzero_ps() : _mm256_loadu_ps(y + o0 + 8);
    for (std::uint64_t g = 0; g < a.gs; ++g) {
      lo = a.y_out ? _mm256_add_ps(_mm256_loadu_ps(sums + g * 16), lo) : _mm256_add_ps(lo, _mm256_loadu_ps(sums + g * 16));
      hi = a.y_out ? _mm256_add_ps(_mm256_loadu_ps(sums + g * 16 + 8), hi)
                   : _mm256_add_ps(hi, _mm256_loadu_ps(sums + g * 16 + 8));
    }
    _mm256_storeu_ps(y + o0, lo);
    _mm256_storeu_ps(y + o0 + 8, hi);
  } else {
    for (std::uint64_t g = 0; g < a.gs; ++g) {
      float* dst = a.y + g * static_cast<std::uint64_t>(a.oc) + o0;
      _mm256_storeu_ps(dst, _mm256_loadu_ps(sums + g * 16));
      _mm256_storeu_ps(dst + 8, _mm256_loadu_ps(sums + g * 16 + 8));
    }
  }
}

// Where items from `begin` on keep their weights (codebooks and index
// words, one row pair after the other), and how many bytes `items` items
// take.
WarmRange item_bytes(const Gv& a, std::uint64_t begin, std::uint64_t items) {
  return {reinterpret_cast<const std::byte*>(a.packed) + begin * a.at.item_bytes, items * a.at.item_bytes};
}

// A claim starts a new stream through memory: ask for its first lines at
// once rather than one demand miss at a time.
void prefetch_claim(const Gv& a, std::uint64_t begin, std::uint64_t end) {
  const WarmRange b = item_bytes(a, begin, end - begin);
  prefetch_lines(b.from, std::min<std::uint64_t>(b.bytes, kAhead));
}

// The items' weights on the grouped layout, and the partner's. The file's
// layout is not warmed (its items gather from every input row).
int gemv4_warm_ranges(const Launch& l, std::uint64_t begin, std::uint64_t end, WarmRange out[2]) {
  const Gv a = gv_of(l, false);
  if (!a.lay.grouped) return 0;
  int n = 0;
  out[n++] = item_bytes(a, begin, end - begin);
  if (l.partner) out[n++] = item_bytes(gv_of(*l.partner, false), begin, end - begin);
  return n;
}

void gemv4_run_common(const Launch& l, std::uint64_t begin, std::uint64_t end, const Scratch& sc, bool partial) {
  const Gv a = gv_of(l, partial);
  const Path path = path_of(l, a);
  if (path == Path::literal) {
    for (std::uint64_t i = begin; i < end; ++i) gemv4_literal(a, group_of(l, i), sc);
    return;
  }
  Gv mine = a, theirs = l.partner ? gv_of(*l.partner, partial) : Gv{};
  prefetch_claim(a, begin, end);
  if (l.partner) prefetch_claim(theirs, begin, end);
  auto* xt = reinterpret_cast<float*>(sc.local);
  if (sc.first) {
    if (path == Path::by_strand) f16_to_f32_n(a.x, xt, static_cast<std::size_t>(a.ic));
    else stage_x_by_group(a, xt, path == Path::by_group16 ? 16 : 8);
  }
  float* sums = xt + (a.ic + 16) / 16 * 16;
  mine.sums = theirs.sums = sums;
  mine.saved = theirs.saved = sums + a.gs * 16;
  for (std::uint64_t item = begin; item < end; ++item) {
    const std::int64_t o0 = static_cast<std::int64_t>(item) * kRowsPerItem, o1 = o0 + kRowsPerItem;
    gemv4_block(mine, path, o0, xt);
    if (l.partner) gemv4_block(theirs, path, o0, xt);
    if (a.y_out || !a.partial)
      for (int e = 0; e < 2 && l.epilogue[e]; ++e) l.epilogue_run[e](*l.epilogue[e], o0, o1);
  }
}

// gemv4_partial takes over the gemv_reduce of its own partial sums when it
// computes whole rows (the grouped layout): the fixed-order total then comes
// straight from the group sums, and the scratch is not written at all.
std::uint8_t gemv4_partial_fuse(Launch& self, const KernelCode& next_code, const Launch& next) {
  if (next_code.run != kGemvReduce.run) return 0;
  const auto& p = self.params<GemvParams>(4);
  if (!gemv4_layout(p.ic, self.groups.y).grouped) return 0;
  const auto& rp = next.params<ReduceParams>(2);
  if (next.slot[0].data != self.slot[3].data || rp.oc != p.oc || u64(rp.gs) != self.groups.y) return 0;
  if (grid_x(next) < u64(p.oc) || std::uint64_t{self.groups.x} * 256 != u64(p.oc)) return 0;
  self.slot[kFusedY] = next.slot[1];
  return 1u << kFusedY;
}

// Two fused products over the same input with the same shape (a gated
// unit's gate and up) run as one pass: each item computes both blocks of its
// rows, so an element-wise pass over both outputs can follow block by block.
void gemv4_partial_run(const Launch& l, std::uint64_t b, std::uint64_t e, const Scratch& s);
bool gemv4_partial_pairs(const Launch& self, const KernelCode& other_code, const Launch& other) {
  if (other_code.run != gemv4_partial_run || self.partner || other.partner) return false;
  if (self.slot[kFusedY].kind != SlotKind::buffer || other.slot[kFusedY].kind != SlotKind::buffer) return false;
  const auto& p = self.params<GemvParams>(4);
  const auto& q = other.params<GemvParams>(4);
  return p.ic == q.ic && p.oc == q.oc && self.groups == other.groups && self.slot[0].data == other.slot[0].data &&
         self.epilogue[0] == nullptr && other.epilogue[0] == nullptr;
}

void gemv4_partial_run(const Launch& l, std::uint64_t b, std::uint64_t e, const Scratch& s) {
  gemv4_run_common(l, b, e, s, true);
}
void gemv4_run(const Launch& l, std::uint64_t b, std::uint64_t e, const Scratch& s) {
  gemv4_run_common(l, b, e, s, false);
}

void gemv4_validate_common(const Launch& l, std::string_view k, bool partial) {
  const auto& p = need_params<GemvParams>(l, k, 4);
  need_threads(l, k, {32, 8, 1});
  need(p.ic >= 0 && p.oc >= 0 && p.oc % 256 == 0, k, "ic >= 0 and oc a multiple of 256 are required");
  need(l.groups.z == 1 && std::uint64_t{l.groups.x} * 256 <= u64(p.oc), k, "row tiles must lie inside oc");
  if (l.groups.count() == 0) return;
  need_buffer(l, k, 0, u64(p.ic) * 2);
  need_buffer(l, k, 1, gemv4_packed_bytes(p.ic, p.oc, l.groups.y));
  need_buffer(l, k, 2, gemv4_cb_bytes(p.ic, p.oc, l.groups.y));
  need_buffer(l, k, 3, (partial ? std::uint64_t{l.groups.y} : 1) * u64(p.oc) * 4);
  need_tg(l, k, 0, 8192);
  need_tg(l, k, 1, 8192);
  need(l.slot[7].kind == SlotKind::none, k, "argument 7 is not part of its interface");
}
void gemv4_partial_validate(const Launch& l) { gemv4_validate_common(l, "gemv4_partial", true); }
void gemv4_validate(const Launch& l) { gemv4_validate_common(l, "gemv4", false); }

// ---- gemv_reduce ---------------------------------------------------------------
// Thread i < oc: Y[i] = Ypart[0*oc + i] + ... added onto 0 in group order,
// eight neighbouring threads per vector.
void reduce_validate(const Launch& l) {
  const auto& p = need_params<ReduceParams>(l, "gemv_reduce", 2);
  need_1d(l, "gemv_reduce");
  const std::uint64_t n = reached(l, p.oc);
  if (n == 0) return;
  need_buffer(l, "gemv_reduce", 1, n * 4);
  if (p.gs > 0) need_buffer(l, "gemv_reduce", 0, ((u64(p.gs) - 1) * u64(p.oc) + n) * 4);
}
void reduce_run(const Launch& l, std::uint64_t b, std::uint64_t e, const Scratch&) {
  const auto& p = l.params<ReduceParams>(2);
  const auto r = elements(l, b, e, p.oc);
  const float* yp = l.buf<float>(0);
  float* y = l.buf<float>(1);
  std::int64_t i = r.lo;
  for (; i + 8 <= r.hi; i += 8) {
    __m256 s = _mm256_setzero_ps();
    for (std::int64_t g = 0; g < p.gs; ++g) s = _mm256_add_ps(_mm256_loadu_ps(yp + g * p.oc + i), s);
    _mm256_storeu_ps(y + i, s);
  }
  for (; i < r.hi; ++i) {
    float s = 0.0f;
    for (std::int64_t g = 0; g < p.gs; ++g) s = yp[g * p.oc + i] + s;
    y[i] = s;
  }
}

// ---- gemv8 / gemv8_partial: one index byte per (input, row), 256 centroids --
void gemv8_group(const Launch& l, Dim3 tg, const Scratch& sc, bool partial) {
  const auto& p = l.params<GemvParams>(4);
  const std::int64_t oc = p.oc, row0 = 32 * std::int64_t{tg.x};
  const half_bits* x = l.buf<half_bits>(0);
  const std::uint8_t* idx = l.buf<std::uint8_t>(1);
  const half_bits* cb = l.buf<half_bits>(2);
  float* y = l.buf<float>(3);
  auto* s_cb = reinterpret_cast<half_bits*>(sc.tg[0]);
  auto* red = reinterpret_cast<float*>(sc.tg[1]);
  for (std::int64_t k = 0; k < 256; ++k) std::memcpy(s_cb + 32 * k, cb + k * oc + row0, 32 * sizeof(half_bits));
  const std::uint64_t gs = l.groups.y;
  const auto chunk = static_cast<std::int64_t>((u64(p.ic) + gs - 1) / gs);
  const std::int64_t start = std::int64_t{tg.y} * chunk, end = std::min<std::int64_t>(p.ic, start + chunk);
  for (std::int64_t ty = 0; ty < 8; ++ty)
    for (std::int64_t tx = 0; tx < 32; ++tx) {
      float acc = 0.0f;
      for (std::int64_t i = start + ty; i < end; i += 8)
        acc = std::fma(f16_to_f32(s_cb[32 * idx[i * oc + row0 + tx] + tx]), f16_to_f32(x[i]), acc);
      red[32 * ty + tx] = acc;
    }
  for (std::int64_t tx = 0; tx < 32; ++tx) {
    float s = 0.0f;
    for (int t = 0; t < 8; ++t) s = red[32 * t + tx] + s;
    if (partial) y[std::int64_t{tg.y} * oc + row0 + tx] = s;
    else std::atomic_ref<float>(y[row0 + tx]).fetch_add(s, std::memory_order_relaxed);
  }
}
void gemv8_partial_group(const Launch& l, Dim3 tg, const Scratch& s) { gemv8_group(l, tg, s, true); }
void gemv8_plain_group(const Launch& l, Dim3 tg, const Scratch& s) { gemv8_group(l, tg, s, false); }

void gemv8_validate_common(const Launch& l, std::string_view k, bool partial) {
  const auto& p = need_params<GemvParams>(l, k, 4);
  need_threads(l, k, {32, 8, 1});
  need(p.ic >= 0 && p.oc >= 0 && p.oc % 32 == 0, k, "ic >= 0 and oc a multiple of 32 are required");
  need(l.groups.z == 1 && std::uint64_t{l.groups.x} * 32 <= u64(p.oc), k, "row tiles must lie inside oc");
  if (l.groups.count() == 0) return;
  need_buffer(l, k, 0, u64(p.ic) * 2);
  need_buffer(l, k, 1, u64(p.ic) * u64(p.oc));
  need_buffer(l, k, 2, 256 * u64(p.oc) * 2);
  need_buffer(l, k, 3, (partial ? std::uint64_t{l.groups.y} : 1) * u64(p.oc) * 4);
  need_tg(l, k, 0, 16384);
  need_tg(l, k, 1, 1024);
}
void gemv8_partial_validate(const Launch& l) { gemv8_validate_common(l, "gemv8_partial", true); }
void gemv8_validate(const Launch& l) { gemv8_validate_common(l, "gemv8", false); }

}  // namespace

// What both 4-bit products share: work items, local memory and warming.
constexpr KernelCode gemv4_code(std::string_view name, KernelFn run, ValidateFn validate) {
  return {.name = name,
          .interface_id = 0,
          .run = run,
          .validate = validate,
          .writes = 0b1000,
          .items = gemv4_items,
          .local_bytes = gemv4_local,
          .warm_ranges = gemv4_warm_ranges};
}

constinit const KernelCode kGemv4 = gemv4_code("gemv4", gemv4_run, gemv4_validate);
// Fused with its reduction, every item completes 16 rows of the output.
std::int64_t gemv4_partial_elements_per_item(const Launch& l) {
  return l.slot[kFusedY].kind == SlotKind::buffer ? kRowsPerItem : 0;
}

constinit const KernelCode kGemv4Partial = [] {
  KernelCode k = gemv4_code("gemv4_partial", gemv4_partial_run, gemv4_partial_validate);
  k.fuse = gemv4_partial_fuse;
  k.elements_per_item = gemv4_partial_elements_per_item;
  k.pairs_with = gemv4_partial_pairs;
  return k;
}();
const KernelCode kGemvReduce{"gemv_reduce", 0, reduce_run, reduce_validate, 0b10};
const KernelCode kGemv8{"gemv8", 0, per_group<gemv8_plain_group>, gemv8_validate, 0b1000};
const KernelCode kGemv8Partial{"gemv8_partial", 0, per_group<gemv8_partial_group>, gemv8_partial_validate,
                               0b1000};

}  // namespace vt::kern
