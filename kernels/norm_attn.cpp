// RMS normalisation, attention and the multi-row forms of rotary and
// attention. Sums over threads keep the threadgroup's order: strided
// per-thread sums, then the pairwise tree in threadgroup memory.
#include <algorithm>
#include <bit>
#include <cmath>

#include "kernels/kernels.hpp"
#include "kernels/support.hpp"

namespace vt::kern {

// The pairwise tree of a threadgroup over red[0..len): at each level the
// lower half adds the element st places above it, st being half the live
// length rounded up, until one value is left. For a power of two this is
// st = len/2, len/4, ..., 1; for other lengths every term is still added once.
float tree_sum(float* red, std::int64_t len) {
  while (len > 1) {
    const std::int64_t lo = len / 2, st = len - lo;
    std::int64_t d = 0;
    for (; d + 8 <= lo; d += 8)
      _mm256_storeu_ps(red + d, _mm256_add_ps(_mm256_loadu_ps(red + d), _mm256_loadu_ps(red + d + st)));
    for (; d < lo; ++d) red[d] = red[d] + red[d + st];
    len = st;
  }
  return red[0];
}

namespace {

// ---- rmsnorm_k / rmsnorm_m -------------------------------------------------
// 256 threads: thread tid sums x[i]^2 over i = tid, tid+256, ... (fused
// product and add), the tree adds the 256 sums, and every element is scaled
// by r = rsqrt(sum/n + eps) and its weight.
void rmsnorm_row(const half_bits* x, const float* w, half_bits* out, std::int64_t n, float eps) {
  // In a decode step the row was just written by other cores and the weights
  // come from memory: ask for all of both at once rather than line by line.
  prefetch_lines(x, u64(n) * 2);
  prefetch_lines(w, u64(n) * 4);
  alignas(32) float red[256] = {};
  alignas(32) float row[256];
  for (std::int64_t base = 0; base < n; base += 256) {
    const std::int64_t cnt = std::min<std::int64_t>(256, n - base);
    f16_to_f32_n(x + base, row, static_cast<std::size_t>(cnt));
    // Threads past n add nothing: 0*0 + s leaves s (s is never -0).
    for (std::int64_t j = cnt; j < 256; ++j) row[j] = 0.0f;
    for (int j = 0; j < 256; j += 8) {
      const __m256 v = _mm256_load_ps(row + j);
      _mm256_store_ps(red + j, _mm256_fmadd_ps(v, v, _mm256_load_ps(red + j)));
    }
  }
  const float total = tree_sum(red, 256);
  const float r = fast::rsqrt(total / static_cast<float>(n) + eps);
  const __m256 rv = _mm256_set1_ps(r);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    store_half8(out + i, _mm256_mul_ps(_mm256_mul_ps(rv, load_half8(x + i)), _mm256_loadu_ps(w + i)));
  for (; i < n; ++i) out[i] = f32_to_f16((r * f16_to_f32(x[i])) * w[i]);
}

void rmsnorm_validate_common(const Launch& l, std::string_view k, std::int64_t rows) {
  const auto& p = need_params<RmsParams>(l, k, 3);
  need_threads(l, k, {256, 1, 1});
  need(p.n >= 0, k, "n must not be negative");
  const auto n = static_cast<std::uint64_t>(p.n);
  need_buffer(l, k, 0, n * rows * 2);
  need_buffer(l, k, 1, n * 4);
  need_buffer(l, k, 2, n * rows * 2);
}

void rmsnorm_k_validate(const Launch& l) {
  rmsnorm_validate_common(l, "rmsnorm_k", l.groups.count() > 0 ? 1 : 0);
  need(l.groups.count() <= 1, "rmsnorm_k", "runs as one threadgroup");
}
void rmsnorm_k_run(const Launch& l, std::uint64_t, std::uint64_t, const Scratch&) {
  const auto& p = l.params<RmsParams>(3);
  rmsnorm_row(l.buf<half_bits>(0), l.buf<float>(1), l.buf<half_bits>(2), p.n, p.eps);
}

// rmsnorm_m: row r = tgpig.x of rows of n values.
void rmsnorm_m_validate(const Launch& l) {
  need(l.groups.y == 1 && l.groups.z == 1, "rmsnorm_m", "one threadgroup per row along x");
  rmsnorm_validate_common(l, "rmsnorm_m", l.groups.x);
}
void rmsnorm_m_group(const Launch& l, Dim3 g, const Scratch&) {
  const auto& p = l.params<RmsParams>(3);
  const std::int64_t off = std::int64_t{g.x} * p.n;
  rmsnorm_row(l.buf<half_bits>(0) + off, l.buf<float>(1), l.buf<half_bits>(2) + off, p.n, p.eps);
}

// ---- attention ---------------------------------------------------------------
// One query head over cache rows 0..seqlen-1 (the work of one threadgroup of
// head_dim threads): per row, red[d] = k[d]*q[d] and the tree gives the
// score; thread 0 takes the running maximum, the exponentials and their sum
// in ascending order and divides; then every d sums p(t)*v[t][d] over t
// ascending (fused product and add).
struct Head {
  const half_bits* q;   // head_dim values
  const half_bits* ck;  // row t at t*kvd
  const half_bits* cv;
  half_bits* out;
  std::int64_t kvd, head_dim, seqlen;
  float softcap;
};

// One score's tree in registers for a power-of-two width HD >= 8: the levels
// st >= 8 add whole vectors (d and d + st), the last three add within one.
template <int HD>
inline float score_tree(const half_bits* k, const __m256* q) {
  constexpr int V = HD / 8;
  __m256 p[V];
  for (int j = 0; j < V; ++j) p[j] = _mm256_mul_ps(load_half8(k + 8 * j), q[j]);
  for (int n = V; n > 1; n /= 2)
    for (int j = 0; j < n / 2; ++j) p[j] = _mm256_add_ps(p[j], p[j + n / 2]);
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(p[0]), _mm256_extractf128_ps(p[0], 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
}

// A head's cache rows of both caches, HD halves each.
template <int HD>
inline void prefetch_rows(const Head& a, std::int64_t t) {
  prefetch_lines(a.ck + t * a.kvd, HD * 2);
  prefetch_lines(a.cv + t * a.kvd, HD * 2);
}

// The rows come from memory (a step's weights push them out of every cache)
// and each is a stride apart: they are asked for kRowsAhead rows ahead of
// use, keys and values alike, rather than one miss at a time.
constexpr std::int64_t kRowsAhead = 16;

template <int HD>
void score_rows(const Head& a, float* scores, const float* qv) {
  __m256 q[HD / 8];
  for (int j = 0; j < HD / 8; ++j) q[j] = _mm256_loadu_ps(qv + 8 * j);
  const float scale = fast::rsqrt(static_cast<float>(HD));
  for (std::int64_t t = 0; t < std::min(a.seqlen, kRowsAhead); ++t) prefetch_rows<HD>(a, t);
  for (std::int64_t t = 0; t < a.seqlen; ++t) {
    if (t + kRowsAhead < a.seqlen) prefetch_rows<HD>(a, t + kRowsAhead);
    float sc = score_tree<HD>(a.ck + t * a.kvd, q) * scale;
    if (a.softcap > 0.0f) sc = fast::tanh(sc / a.softcap) * a.softcap;
    scores[t] = sc;
  }
}

// acc[d] for V*8 value columns from c0, over every row, in registers.
template <int V>
void accumulate_values(const Head& a, const float* scores, std::int64_t c0, float* acc) {
  __m256 r[V];
  for (auto& v : r) v = _mm256_setzero_ps();
  for (std::int64_t t = 0; t < a.seqlen; ++t) {
    const __m256 p = _mm256_set1_ps(scores[t]);
    const half_bits* v = a.cv + t * a.kvd + c0;
    for (int j = 0; j < V; ++j) r[j] = _mm256_fmadd_ps(p, load_half8(v + 8 * j), r[j]);
  }
  for (int j = 0; j < V; ++j) _mm256_storeu_ps(acc + c0 + 8 * j, r[j]);
}

void attend(const Head& a, float* scores, float* red, float* qv, float* acc) {
  const std::int64_t hd = a.head_dim;
  if (a.seqlen <= 0) {
    for (std::int64_t d = 0; d < hd; ++d) a.out[d] = f32_to_f16(0.0f);
    return;
  }
  f16_to_f32_n(a.q, qv, static_cast<std::size_t>(hd));
  const float scale = fast::rsqrt(static_cast<float>(hd));
  const bool fast_width = hd == 8 || hd == 16 || hd == 32 || hd == 64 || hd == 128;
  switch (hd) {
    case 8: score_rows<8>(a, scores, qv); break;
    case 16: score_rows<16>(a, scores, qv); break;
    case 32: score_rows<32>(a, scores, qv); break;
    case 64: score_rows<64>(a, scores, qv); break;
    case 128: score_rows<128>(a, scores, qv); break;
    default: break;
  }
  for (std::int64_t t = 0; t < a.seqlen && !fast_width; ++t) {
    const half_bits* k = a.ck + t * a.kvd;
    std::int64_t d = 0;
    for (; d + 8 <= hd; d += 8) _mm256_storeu_ps(red + d, _mm256_mul_ps(load_half8(k + d), _mm256_loadu_ps(qv + d)));
    for (; d < hd; ++d) red[d] = f16_to_f32(k[d]) * qv[d];
    float sc = tree_sum(red, hd) * scale;
    if (a.softcap > 0.0f) sc = fast::tanh(sc / a.softcap) * a.softcap;
    scores[t] = sc;
  }
  float m = -1e30f;
  for (std::int64_t t = 0; t < a.seqlen; ++t) m = fast::max(m, scores[t]);
  std::int64_t t = 0;
  const __m256 mv = _mm256_set1_ps(m);
  for (; t + 8 <= a.seqlen; t += 8)
    _mm256_storeu_ps(scores + t, fast::exp8(_mm256_sub_ps(_mm256_loadu_ps(scores + t), mv)));
  for (; t < a.seqlen; ++t) scores[t] = fast::exp(scores[t] - m);
  float sum = 0.0f;
  for (t = 0; t < a.seqlen; ++t) sum = scores[t] + sum;
  const __m256 sv = _mm256_set1_ps(sum);
  for (t = 0; t + 8 <= a.seqlen; t += 8)
    _mm256_storeu_ps(scores + t, _mm256_div_ps(_mm256_loadu_ps(scores + t), sv));
  for (; t < a.seqlen; ++t) scores[t] = scores[t] / sum;
  std::fill(acc, acc + hd, 0.0f);
  if (fast_width) {
    if (hd <= 64) {
      switch (hd) {
        case 8: accumulate_values<1>(a, scores, 0, acc); break;
        case 16: accumulate_values<2>(a, scores, 0, acc); break;
        case 32: accumulate_values<4>(a, scores, 0, acc); break;
        default: accumulate_values<8>(a, scores, 0, acc); break;
      }
    } else {
      accumulate_values<8>(a, scores, 0, acc);
      accumulate_values<8>(a, scores, 64, acc);
    }
  }
  for (t = 0; t < a.seqlen && !fast_width; ++t) {
    const half_bits* v = a.cv + t * a.kvd;
    const __m256 p = _mm256_set1_ps(scores[t]);
    std::int64_t d = 0;
    for (; d + 8 <= hd; d += 8) _mm256_storeu_ps(acc + d, _mm256_fmadd_ps(p, load_half8(v + d), _mm256_loadu_ps(acc + d)));
    for (; d < hd; ++d) acc[d] = std::fma(scores[t], f16_to_f32(v[d]), acc[d]);
  }
  f32_to_f16_n(acc, a.out, static_cast<std::size_t>(hd));
}

// Worker memory for one head: qv, red and acc of head_dim floats each (the
// scores live in threadgroup memory 1).
std::size_t head_local(std::int64_t head_dim) {
  return static_cast<std::size_t>(3 * std::max<std::int64_t>(head_dim, 1) + 48) * 4;
}

struct HeadMem {
  float *qv, *red, *acc;
};
HeadMem head_mem(const Scratch& s, std::int64_t hd) {
  float* base = reinterpret_cast<float*>(s.local);
  const std::int64_t stride = (hd + 15) / 16 * 16;
  return {base, base + stride, base + 2 * stride};
}

void attn_validate_common(const Launch& l, std::string_view k, std::int32_t n_heads, std::int32_t n_kv,
                          std::int32_t head_dim, std::int64_t max_seqlen, std::int64_t q_rows) {
  need(n_heads >= 1 && n_kv >= 1 && n_heads % n_kv == 0, k,
       "n_kv must divide n_heads, both positive");
  need(head_dim >= 1, k, "head_dim must be positive");
  need(l.threads.x == static_cast<std::uint32_t>(head_dim) && l.threads.y == 1 && l.threads.z == 1,
       k, "runs head_dim threads per threadgroup");
  need(l.groups.x <= static_cast<std::uint32_t>(n_heads), k, "one threadgroup per query head");
  const std::uint64_t qd = std::uint64_t(n_heads) * head_dim, kvd = std::uint64_t(n_kv) * head_dim;
  if (l.groups.count() == 0) return;
  need_buffer(l, k, 0, q_rows * qd * 2);
  need_buffer(l, k, 1, u64(max_seqlen) * kvd * 2);
  need_buffer(l, k, 2, u64(max_seqlen) * kvd * 2);
  need_buffer(l, k, 3, q_rows * qd * 2);
  need_tg(l, k, 0, std::uint64_t(head_dim) * 4);
  need_tg(l, k, 1, u64(max_seqlen) * 4);
}

void attn_k_validate(const Launch& l) {
  const auto& p = need_params<AttnParams>(l, "attn_k", 4);
  need(l.groups.y == 1 && l.groups.z == 1, "attn_k", "one row of threadgroups");
  attn_validate_common(l, "attn_k", p.n_heads, p.n_kv, p.head_dim, p.seqlen, 1);
}
std::size_t attn_k_local(const Launch& l) { return head_local(l.params<AttnParams>(4).head_dim); }
void attn_k_group(const Launch& l, Dim3 g, const Scratch& s) {
  const auto& p = l.params<AttnParams>(4);
  const std::int64_t hd = p.head_dim, kvd = std::int64_t{p.n_kv} * hd;
  const std::int64_t kvh = g.x / (p.n_heads / p.n_kv);
  const HeadMem m = head_mem(s, hd);
  attend({l.buf<half_bits>(0) + g.x * hd, l.buf<half_bits>(1) + kvh * hd, l.buf<half_bits>(2) + kvh * hd,
          l.buf<half_bits>(3) + g.x * hd, kvd, hd, p.seqlen, p.softcap},
         reinterpret_cast<float*>(s.tg[1]), m.red, m.qv, m.acc);
}

// attn_m: query row r = tgpig.y at position base + r attends over cache rows
// 0..base+r; rows of n_heads*head_dim values in q and out.
void attn_m_validate(const Launch& l) {
  const auto& p = need_params<AttnMParams>(l, "attn_m", 4);
  need(p.m >= 0 && p.base >= 0, "attn_m", "base and m must not be negative");
  need(l.groups.y <= static_cast<std::uint32_t>(p.m) && l.groups.z == 1, "attn_m",
       "one threadgroup row per query row");
  attn_validate_common(l, "attn_m", p.n_heads, p.n_kv, p.head_dim, std::int64_t{p.base} + l.groups.y,
                       l.groups.y);
}
std::size_t attn_m_local(const Launch& l) { return head_local(l.params<AttnMParams>(4).head_dim); }
void attn_m_group(const Launch& l, Dim3 g, const Scratch& s) {
  const auto& p = l.params<AttnMParams>(4);
  const std::int64_t hd = p.head_dim, kvd = std::int64_t{p.n_kv} * hd, qd = std::int64_t{p.n_heads} * hd;
  const std::int64_t kvh = g.x / (p.n_heads / p.n_kv);
  const HeadMem m = head_mem(s, hd);
  attend({l.buf<half_bits>(0) + g.y * qd + g.x * hd, l.buf<half_bits>(1) + kvh * hd,
          l.buf<half_bits>(2) + kvh * hd, l.buf<half_bits>(3) + g.y * qd + g.x * hd, kvd, hd,
          std::int64_t{p.base} + g.y + 1, 0.0f},
         reinterpret_cast<float*>(s.tg[1]), m.red, m.qv, m.acc);
}

// ---- rope_m: rope_k over m rows, row r at position base + r -----------------
// Thread t of the grid: row t / (n_heads*hd/2), then head and pair as rope_k.
void rope_m_validate(const Launch& l) {
  const auto& p = need_params<RopeMParams>(l, "rope_m", 2);
  need_1d(l, "rope_m");
  need(p.head_dim >= 0 && p.n_heads >= 0 && p.m >= 0, "rope_m", "sizes must not be negative");
  const std::int64_t half = p.head_dim / 2, per_row = std::int64_t{p.n_heads} * half;
  const std::int64_t t = std::min<std::int64_t>(per_row * p.m, grid_x(l));
  if (t <= 0) return;
  need_buffer(l, "rope_m", 0, u64((t - 1) / half * p.head_dim + 2 * half) * 2);
  need_buffer(l, "rope_m", 1, u64(std::min(half, t)) * 4);
}
void rope_m_group(const Launch& l, Dim3 g, const Scratch&) {
  const auto& p = l.params<RopeMParams>(2);
  const std::int64_t half = p.head_dim / 2, per_row = std::int64_t{p.n_heads} * half;
  half_bits* x = l.buf<half_bits>(0);
  const float* inv_freq = l.buf<float>(1);
  for (std::int64_t t = std::int64_t{g.x} * l.threads.x; t < std::int64_t{g.x + 1} * l.threads.x; ++t) {
    if (t >= per_row * p.m) break;
    const std::int64_t r = t / per_row, h = (t % per_row) / half, j = (t % per_row) % half;
    const float a = inv_freq[j] * static_cast<float>(p.base + r);
    const float c = fast::cos(a), s = fast::sin(a);
    half_bits* row = x + r * std::int64_t{p.n_heads} * p.head_dim + h * p.head_dim;
    const float u = f16_to_f32(row[j]), v = f16_to_f32(row[j + half]);
    row[j] = f32_to_f16(c * u - s * v);
    row[j + half] = f32_to_f16(c * v + s * u);
  }
}

// ---- mla_attn: attention in a compressed key/value space --------------------
// Buffers: aq (n_heads rows of d_c halves), qr (n_heads rows of d_rope), ckv
// (seqlen rows of d_c), kr (seqlen rows of d_rope), outl (n_heads rows of
// d_c), MlaParams at 5; threadgroup memory 1 holds the seqlen scores. Head h
// = tgpig.x. Score of row t = (sum over c of aq*ckv + sum over r of qr*kr) *
// scale, each sum ascending from 0 with fused steps; softmax as attn_k;
// outl[c] = sum over t of p(t)*ckv[t][c], ascending t.
void mla_attn_validate(const Launch& l) {
  const auto& p = need_params<MlaParams>(l, "mla_attn", 5);
  need(p.n_heads >= 0 && p.d_c >= 0 && p.d_rope >= 0 && p.seqlen >= 0, "mla_attn",
       "sizes must not be negative");
  need(l.groups.x <= u64(p.n_heads) && l.groups.y == 1 && l.groups.z == 1, "mla_attn",
       "one threadgroup per head");
  if (l.groups.x == 0) return;
  const std::uint64_t h = l.groups.x;
  need_buffer(l, "mla_attn", 0, h * u64(p.d_c) * 2);
  need_buffer(l, "mla_attn", 1, h * u64(p.d_rope) * 2);
  need_buffer(l, "mla_attn", 2, u64(p.seqlen) * u64(p.d_c) * 2);
  need_buffer(l, "mla_attn", 3, u64(p.seqlen) * u64(p.d_rope) * 2);
  need_buffer(l, "mla_attn", 4, h * u64(p.d_c) * 2);
  need_tg(l, "mla_attn", 1, u64(p.seqlen) * 4);
}
std::size_t mla_attn_local(const Launch& l) {
  return u64(l.params<MlaParams>(5).d_c) * 4 + 64;
}
void mla_attn_group(const Launch& l, Dim3 g, const Scratch& s) {
  const auto& p = l.params<MlaParams>(5);
  const half_bits* aq = l.buf<half_bits>(0) + std::int64_t{g.x} * p.d_c;
  const half_bits* qr = l.buf<half_bits>(1) + std::int64_t{g.x} * p.d_rope;
  const half_bits* ckv = l.buf<half_bits>(2);
  const half_bits* kr = l.buf<half_bits>(3);
  half_bits* out = l.buf<half_bits>(4) + std::int64_t{g.x} * p.d_c;
  float* scores = reinterpret_cast<float*>(s.tg[1]);
  float* acc = reinterpret_cast<float*>(s.local);
  if (p.seqlen <= 0) {
    for (std::int32_t c = 0; c < p.d_c; ++c) out[c] = f32_to_f16(0.0f);
    return;
  }
  for (std::int64_t t = 0; t < p.seqlen; ++t) {
    float a = 0.0f, b = 0.0f;
    for (std::int64_t c = 0; c < p.d_c; ++c)
      a = std::fma(f16_to_f32(aq[c]), f16_to_f32(ckv[t * p.d_c + c]), a);
    for (std::int64_t r = 0; r < p.d_rope; ++r)
      b = std::fma(f16_to_f32(qr[r]), f16_to_f32(kr[t * p.d_rope + r]), b);
    scores[t] = (a + b) * p.scale;
  }
  float m = -1e30f;
  for (std::int64_t t = 0; t < p.seqlen; ++t) m = fast::max(m, scores[t]);
  float sum = 0.0f;
  for (std::int64_t t = 0; t < p.seqlen; ++t) {
    scores[t] = fast::exp(scores[t] - m);
    sum = scores[t] + sum;
  }
  for (std::int64_t t = 0; t < p.seqlen; ++t) scores[t] = scores[t] / sum;
  std::fill(acc, acc + p.d_c, 0.0f);
  for (std::int64_t t = 0; t < p.seqlen; ++t)
    for (std::int64_t c = 0; c < p.d_c; ++c)
      acc[c] = std::fma(scores[t], f16_to_f32(ckv[t * p.d_c + c]), acc[c]);
  for (std::int64_t c = 0; c < p.d_c; ++c) out[c] = f32_to_f16(acc[c]);
}

// ---- mla_absorb --------------------------------------------------------------
// Buffers x (f16), W (f16), out (f16), AbsorbParams at 3; thread (j, h) of the
// grid (x: j < out_dim, y: h < nh): out[h*out_dim + j] = f16(sum over k <
// in_dim of x[h*in_dim + k] * W[(h*S + roff)*dc + j*co + k*ci]), ascending
// k with fused steps.
std::int64_t absorb_index(const AbsorbParams& p, std::int64_t h, std::int64_t j, std::int64_t k) {
  return (h * p.S + p.roff) * std::int64_t{p.dc} + j * p.co + k * p.ci;
}
void mla_absorb_validate(const Launch& l) {
  const auto& p = need_params<AbsorbParams>(l, "mla_absorb", 3);
  need(p.nh >= 0 && p.in_dim >= 0 && p.out_dim >= 0, "mla_absorb", "sizes must not be negative");
  need(l.groups.z == 1 && l.threads.y == 1 && l.threads.z == 1 &&
           std::uint64_t{l.groups.y} <= u64(p.nh),
       "mla_absorb", "grid x runs over outputs, y over heads");
  const std::int64_t jn = std::min<std::int64_t>(p.out_dim, grid_x(l));
  const std::int64_t hn = l.groups.y;
  if (jn <= 0 || hn <= 0 || p.in_dim == 0) {
    if (jn > 0 && hn > 0) need_buffer(l, "mla_absorb", 2, u64((hn - 1) * p.out_dim + jn) * 2);
    return;
  }
  need_buffer(l, "mla_absorb", 0, u64(hn * std::int64_t{p.in_dim}) * 2);
  need_buffer(l, "mla_absorb", 2, u64((hn - 1) * p.out_dim + jn) * 2);
  // The W index is affine in h, j and k: its extremes lie at the corners.
  std::int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (std::int64_t h : {std::int64_t{0}, hn - 1})
    for (std::int64_t j : {std::int64_t{0}, jn - 1})
      for (std::int64_t k : {std::int64_t{0}, std::int64_t{p.in_dim} - 1}) {
        lo = std::min(lo, absorb_index(p, h, j, k));
        hi = std::max(hi, absorb_index(p, h, j, k));
      }
  need(lo >= 0, "mla_absorb", "W index must not be negative");
  need_buffer(l, "mla_absorb", 1, u64(hi + 1) * 2);
}
void mla_absorb_group(const Launch& l, Dim3 g, const Scratch&) {
  const auto& p = l.params<AbsorbParams>(3);
  const half_bits* x = l.buf<half_bits>(0);
  const half_bits* w = l.buf<half_bits>(1);
  half_bits* out = l.buf<half_bits>(2);
  const std::int64_t h = g.y;
  for (std::int64_t j = std::int64_t{g.x} * l.threads.x;
       j < std::min<std::int64_t>(std::int64_t{g.x + 1} * l.threads.x, p.out_dim); ++j) {
    float s = 0.0f;
    for (std::int64_t k = 0; k < p.in_dim; ++k)
      s = std::fma(f16_to_f32(x[h * p.in_dim + k]), f16_to_f32(w[absorb_index(p, h, j, k)]), s);
    out[h * p.out_dim + j] = f32_to_f16(s);
  }
}

}  // namespace

const KernelCode kRmsnormK{"rmsnorm_k", 0, rmsnorm_k_run, rmsnorm_k_validate, 0b100};
const KernelCode kRmsnormM{"rmsnorm_m", 0, per_group<rmsnorm_m_group>, rmsnorm_m_validate, 0b100};
const KernelCode kAttnK{"attn_k", 0, per_group<attn_k_group>, attn_k_validate, 0b1000, nullptr,
                        attn_k_local};
const KernelCode kAttnM{"attn_m", 0, per_group<attn_m_group>, attn_m_validate, 0b1000, nullptr,
                        attn_m_local};
const KernelCode kRopeM{"rope_m", 0, per_group<rope_m_group>, rope_m_validate, 0b1};
const KernelCode kMlaAttn{"mla_attn", 0, per_group<mla_attn_group>, mla_attn_validate, 0b10000,
                          nullptr, mla_attn_local};
const KernelCode kMlaAbsorb{"mla_absorb", 0, per_group<mla_absorb_group>, mla_absorb_validate, 0b100};

}  // namespace vt::kern
