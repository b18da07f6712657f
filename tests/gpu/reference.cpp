/*
 * Scalar forms of the device kernels that repeat each kernel's order of additions and fused
 * multiply-adds, so the tests can compare device output bit for bit. The `tree` helper copies a
 * threadgroup's pairwise reduction and is used for attention scores and the rmsnorm sum.
 * `gemv4_tile` and `gemv8_tile` compute one threadgroup's strand sums, which the public gemv
 * functions either store per column group or add onto zero in group order. The multi-row forms run
 * the single-row forms once per row, and `attn_k` hands each head to `attend`.
 */
#include "reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernels/fastmath.hpp"

namespace vt::ref {
namespace {

float f(half_bits h) { return f16_to_f32(h); }
half_bits h(float v) { return f32_to_f16(v); }

// The threadgroup tree over len live values: thread d below len/2 (rounded
// down) adds the value st = len/2 (rounded up) places above it, and the live
// count becomes st, until one value is left. For a power of two that is
// st = len/2, len/4, ..., 1; for any other length the middle value of an odd
// count waits a level, so every term is still added exactly once.
float tree(std::vector<float> red) {
  for (std::size_t len = red.size(); len > 1;) {
    // For len 5: st 3, so d 0 and 1 add elements 3 and 4; then len 3 gives st 2 and d 0 adds
    // element 2; then len 2 folds element 1 into element 0.
    const std::size_t st = len - len / 2;
    for (std::size_t d = 0; d < len / 2; ++d) red[d] = red[d] + red[d + st];
    len = st;
  }
  return red[0];
}

// One threadgroup of the 4-bit product: the eight strand sums of each of its
// 256 rows for column group g, added in strand order.
void gemv4_tile(const H& x, const U8& packed, const H& cb, int ic, int oc, int gs, int tile, int g,
                float out[256]) {
  const int row0 = 256 * tile;
  // Stages this tile's codebook slice so that s_cb[256 * entry + r] holds cb[entry * oc + row0 +
  // r]. For example, j 130 gives entry 1 and rows 4 and 5, written to s_cb[260] and s_cb[261].
  std::vector<half_bits> s_cb(4096);
  for (int tid = 0; tid < 256; ++tid)
    for (int m = 0; m < 8; ++m) {
      const int j = tid + 256 * m;
      s_cb[2 * j] = cb[(j / 128) * oc + row0 + 2 * (j % 128)];
      s_cb[2 * j + 1] = cb[(j / 128) * oc + row0 + 2 * (j % 128) + 1];
    }
  // The input rows are split into gs chunks of ceil(ic / gs). For ic 1000 and gs 3 the chunk is
  // 334, and the last group covers rows 668 to 999. A start at or past ic leaves every sum of that
  // group zero.
  const long chunk = (long{ic} + gs - 1) / gs;
  const long start = g * chunk, end = std::min<long>(ic, start + chunk);
  std::vector<float> red(2048);
  // Strand ty walks rows start + ty, start + ty + 8, and so on, while lane tx owns the eight
  // output rows row0 + 8 * tx to row0 + 8 * tx + 7.
  for (int ty = 0; ty < 8; ++ty)
    for (int tx = 0; tx < 32; ++tx) {
      float acc[8] = {};
      for (long i = start + ty; i < end; i += 8) {
        std::uint32_t w;
        // Each input row holds oc / 2 bytes with two 4-bit indices per byte. This 4-byte load
        // brings the eight nibbles of lane tx's rows, and nibble e is bits 4e to 4e + 3.
        std::memcpy(&w, &packed[i * (oc / 2) + (row0 + 8 * tx) / 2], 4);
        const float xv = f(x[i]);
        for (int e = 0; e < 8; ++e) acc[e] = std::fma(f(s_cb[256 * ((w >> (4 * e)) & 15) + 8 * tx + e]), xv, acc[e]);
      }
      for (int e = 0; e < 8; ++e) red[256 * ty + 8 * tx + e] = acc[e];
    }
  for (int tx = 0; tx < 32; ++tx)
    for (int e = 0; e < 8; ++e) {
      float s = 0.0f;
      // The eight strand sums are added onto zero in strand order, each as red + s, which is the
      // order the device kernel is checked against.
      for (int t = 0; t < 8; ++t) s = red[256 * t + 8 * tx + e] + s;
      out[8 * tx + e] = s;
    }
}

void gemv8_tile(const H& x, const U8& idx, const H& cb, int ic, int oc, int gs, int tile, int g, float out[32]) {
  // A tile covers 32 output rows. idx holds one byte per input row and output row, and it selects
  // codebook entry cb[idx * oc + row].
  const int row0 = 32 * tile;
  const long chunk = (long{ic} + gs - 1) / gs;
  const long start = g * chunk, end = std::min<long>(ic, start + chunk);
  float red[256];
  for (int ty = 0; ty < 8; ++ty)
    for (int tx = 0; tx < 32; ++tx) {
      float acc = 0.0f;
      for (long i = start + ty; i < end; i += 8)
        acc = std::fma(f(cb[long{idx[i * oc + row0 + tx]} * oc + row0 + tx]), f(x[i]), acc);
      red[32 * ty + tx] = acc;
    }
  for (int tx = 0; tx < 32; ++tx) {
    float s = 0.0f;
    for (int t = 0; t < 8; ++t) s = red[32 * t + tx] + s;
    out[tx] = s;
  }
}

// One head's view: its query row, the first key and value of its key/value head (consecutive
// positions are kvd apart), its output row, and a softcap that takes effect only above zero.
struct Head {
  const half_bits* q;
  const half_bits* ck;
  const half_bits* cv;
  half_bits* out;
  int kvd, head_dim, seqlen;
  float softcap;
};

void attend(const Head& a) {
  const int hd = a.head_dim;
  // With no positions the output is all zeros, and no softmax runs.
  if (a.seqlen <= 0) {
    for (int d = 0; d < hd; ++d) a.out[d] = h(0.0f);
    return;
  }
  std::vector<float> scores(a.seqlen), red(hd);
  const float scale = fast::rsqrt(static_cast<float>(hd));
  for (int t = 0; t < a.seqlen; ++t) {
    // The dot product goes through the same tree as the kernel, not a running fused sum. The
    // attention tests pick widths such as 80 or 96 so that odd live counts are exercised.
    for (int d = 0; d < hd; ++d) red[d] = f(a.ck[long{t} * a.kvd + d]) * f(a.q[d]);
    float sc = tree(red) * scale;
    // Soft capping keeps each score inside (-softcap, softcap).
    if (a.softcap > 0.0f) sc = fast::tanh(sc / a.softcap) * a.softcap;
    scores[t] = sc;
  }
  // Subtracting the largest score makes the largest exponent exactly 1, so the sum cannot
  // overflow.
  float m = -1e30f;
  for (int t = 0; t < a.seqlen; ++t) m = fast::max(m, scores[t]);
  float sum = 0.0f;
  for (int t = 0; t < a.seqlen; ++t) {
    const float e = fast::exp(scores[t] - m);
    scores[t] = e;
    sum = e + sum;
  }
  for (int t = 0; t < a.seqlen; ++t) scores[t] = scores[t] / sum;
  for (int d = 0; d < hd; ++d) {
    float acc = 0.0f;
    // Value rows are weighted by fused multiply-adds in position order.
    for (int t = 0; t < a.seqlen; ++t) acc = std::fma(scores[t], f(a.cv[long{t} * a.kvd + d]), acc);
    a.out[d] = h(acc);
  }
}

}  // namespace

F gemv4_partial(const H& x, const U8& packed, const H& cb, int ic, int oc, int gs) {
  // Group-major layout: the sum of group g for row r is at y[g * oc + r]. Because oc / 256 rounds
  // down, rows past the last full tile stay zero.
  F y(static_cast<std::size_t>(gs) * oc);
  float out[256];
  for (int tile = 0; tile < oc / 256; ++tile)
    for (int g = 0; g < gs; ++g) {
      gemv4_tile(x, packed, cb, ic, oc, gs, tile, g, out);
      for (int r = 0; r < 256; ++r) y[static_cast<std::size_t>(g) * oc + 256 * tile + r] = out[r];
    }
  return y;
}

// Adds the gs partial rows onto zero in group order, which is the same order of sums that gemv4
// uses.
F gemv_reduce(const F& ypart, int oc, int gs) {
  F y(oc);
  for (int i = 0; i < oc; ++i) {
    float s = 0.0f;
    for (int g = 0; g < gs; ++g) s = ypart[static_cast<std::size_t>(g) * oc + i] + s;
    y[i] = s;
  }
  return y;
}

F gemv4(const H& x, const U8& packed, const H& cb, int ic, int oc, int gs) {
  F y(oc, 0.0f);
  float out[256];
  // Groups sit in the outer loop, so each output row takes its group sums in the order 0, 1, and
  // so on.
  for (int g = 0; g < gs; ++g)
    for (int tile = 0; tile < oc / 256; ++tile) {
      gemv4_tile(x, packed, cb, ic, oc, gs, tile, g, out);
      for (int r = 0; r < 256; ++r) y[256 * tile + r] = y[256 * tile + r] + out[r];
    }
  return y;
}

F gemv8_partial(const H& x, const U8& idx, const H& cb, int ic, int oc, int gs) {
  F y(static_cast<std::size_t>(gs) * oc);
  float out[32];
  for (int tile = 0; tile < oc / 32; ++tile)
    for (int g = 0; g < gs; ++g) {
      gemv8_tile(x, idx, cb, ic, oc, gs, tile, g, out);
      for (int r = 0; r < 32; ++r) y[static_cast<std::size_t>(g) * oc + 32 * tile + r] = out[r];
    }
  return y;
}

F gemv8(const H& x, const U8& idx, const H& cb, int ic, int oc, int gs) {
  F y(oc, 0.0f);
  float out[32];
  for (int g = 0; g < gs; ++g)
    for (int tile = 0; tile < oc / 32; ++tile) {
      gemv8_tile(x, idx, cb, ic, oc, gs, tile, g, out);
      for (int r = 0; r < 32; ++r) y[32 * tile + r] = y[32 * tile + r] + out[r];
    }
  return y;
}

H rmsnorm_k(const H& x, const F& w, int n, float eps) {
  std::vector<float> red(256);
  // 256 threads each sum squares at a stride of 256. For n 300, threads 0 to 43 take two elements
  // and the rest take one; for n below 256, threads at n and above contribute zero.
  for (int tid = 0; tid < 256; ++tid) {
    float s = 0.0f;
    for (int i = tid; i < n; i += 256) s = std::fma(f(x[i]), f(x[i]), s);
    red[tid] = s;
  }
  // r is the reciprocal root of the mean square plus eps. Each output is (r * x) * w, with the
  // parentheses kept as shown.
  const float r = fast::rsqrt(tree(red) / static_cast<float>(n) + eps);
  H out(n);
  for (int i = 0; i < n; ++i) out[i] = h((r * f(x[i])) * w[i]);
  return out;
}

F vadd_k(F a, const F& b, int n) {
  // Only the first n elements change; the ones past n are returned as given, which matches the
  // guarded buffers in the tests.
  for (int i = 0; i < n; ++i) a[i] = a[i] + b[i];
  return a;
}

H cast_f2h(const F& src, int n) {
  H d(n);
  for (int i = 0; i < n; ++i) d[i] = h(src[i]);
  return d;
}

H resadd_k(H x, const F& delta, int n) {
  for (int i = 0; i < n; ++i) x[i] = h(delta[i] + f(x[i]));
  return x;
}

H silu_mul_k(const F& gate, const F& up, int n) {
  H out(n);
  for (int i = 0; i < n; ++i) {
    const float g = gate[i];
    const float e = fast::exp(-g);
    // For a gate of 0 this is 0 / 2. For a gate of -100, exp(100) is infinite, so the result is
    // -0.
    out[i] = h((up[i] * g) / (e + 1.0f));
  }
  return out;
}

H rope_k(H x, const F& inv_freq, const RopeParams& p) {
  const int m = p.head_dim / 2;
  for (int t = 0; t < p.n_heads * m; ++t) {
    // One thread per head and pair: for head_dim 6 (m 3), t 4 is head 1 with j 1, which rotates
    // elements 7 and 10. Pairs are j and j + m, not neighbours.
    const unsigned hh = static_cast<unsigned>(t) / m, j = static_cast<unsigned>(t) % m;
    const float a = inv_freq[j] * static_cast<float>(p.pos);
    const float c = fast::cos(a), s = fast::sin(a);
    const float u = f(x[hh * p.head_dim + j]), v = f(x[hh * p.head_dim + j + m]);
    x[hh * p.head_dim + j] = h(c * u - s * v);
    x[hh * p.head_dim + j + m] = h(c * v + s * u);
  }
  return x;
}

H attn_k(const H& q, const H& ck, const H& cv, const AttnParams& p) {
  H out(static_cast<std::size_t>(p.n_heads) * p.head_dim);
  const int kvd = p.n_kv * p.head_dim;
  for (int hh = 0; hh < p.n_heads; ++hh) {
    // Query heads share key/value heads in runs of n_heads / n_kv. With 8 and 2, heads 4 to 7 read
    // key/value head 1.
    const int kvh = hh / (p.n_heads / p.n_kv);
    attend({&q[hh * p.head_dim], &ck[kvh * p.head_dim], &cv[kvh * p.head_dim], &out[hh * p.head_dim], kvd,
            p.head_dim, p.seqlen, p.softcap});
  }
  return out;
}

F gemv_fp16(const H& x, const H& w, int ic, int oc) {
  F y(oc);
  for (int o = 0; o < oc; ++o) {
    float s = 0.0f;
    // w is output-major (w[o * ic + i]), taken as one fused chain in input order.
    for (int i = 0; i < ic; ++i) s = std::fma(f(w[long{o} * ic + i]), f(x[i]), s);
    y[o] = s;
  }
  return y;
}

F gemm_mtile(const H& x, const U8& packed, const H& cb, int ic, int oc, int m) {
  F y(static_cast<std::size_t>(m) * oc, 0.0f);
  for (int j = 0; j < m; ++j) {
    const H xj(x.begin() + long{j} * ic, x.begin() + long{j + 1} * ic);
    // Each row is a gemv4 with one column group, so all of its strand sums land in one group.
    const F row = gemv4(xj, packed, cb, ic, oc, 1);
    std::copy(row.begin(), row.end(), y.begin() + long{j} * oc);
  }
  return y;
}

F gemm_mtile2(const H& x, const U8& packed, const H& cb, int ic, int oc, int m) {
  F y(static_cast<std::size_t>(m) * oc);
  for (int j = 0; j < m; ++j)
    for (int o = 0; o < oc; ++o) {
      float red[8];
      for (int ty = 0; ty < 8; ++ty) {
        float acc = 0.0f;
        for (int i = ty; i < ic; i += 8) {
          const std::uint8_t b = packed[long{i} * (oc / 2) + o / 2];
          // Even output rows take the low nibble of their byte and odd rows take the high nibble.
          const int idx = o % 2 == 0 ? (b & 15) : (b >> 4);
          acc = std::fma(f(cb[long{idx} * oc + o]), f(x[long{j} * ic + i]), acc);
        }
        red[ty] = acc;
      }
      float s = 0.0f;
      for (float r : red) s = r + s;
      y[long{j} * oc + o] = s;
    }
  return y;
}

H rmsnorm_m(const H& x, const F& w, int rows, int n, float eps) {
  H out;
  for (int r = 0; r < rows; ++r) {
    const H row(x.begin() + long{r} * n, x.begin() + long{r + 1} * n);
    const H o = rmsnorm_k(row, w, n, eps);
    out.insert(out.end(), o.begin(), o.end());
  }
  return out;
}

H rope_m(H x, const F& inv_freq, const RopeMParams& p) {
  const int qd = p.n_heads * p.head_dim;
  for (int r = 0; r < p.m; ++r) {
    H row(x.begin() + long{r} * qd, x.begin() + long{r + 1} * qd);
    // Row r is rotated at position base + r.
    row = rope_k(row, inv_freq, {p.base + r, p.n_heads, p.head_dim});
    std::copy(row.begin(), row.end(), x.begin() + long{r} * qd);
  }
  return x;
}

H attn_m(const H& q, const H& ck, const H& cv, const AttnMParams& p) {
  const int qd = p.n_heads * p.head_dim;
  H out(static_cast<std::size_t>(p.m) * qd);
  for (int r = 0; r < p.m; ++r) {
    const H qr(q.begin() + long{r} * qd, q.begin() + long{r + 1} * qd);
    // Row r sees base + r + 1 cache rows, which is every position up to and including its own,
    // with no softcap.
    const H o = attn_k(qr, ck, cv, {p.n_heads, p.n_kv, p.head_dim, p.base + r + 1, 0.0f});
    std::copy(o.begin(), o.end(), out.begin() + long{r} * qd);
  }
  return out;
}

H mla_attn(const H& aq, const H& qr, const H& ckv, const H& kr, const MlaParams& p) {
  H out(static_cast<std::size_t>(p.n_heads) * p.d_c);
  for (int hh = 0; hh < p.n_heads; ++hh) {
    std::vector<float> sc(p.seqlen);
    for (int t = 0; t < p.seqlen; ++t) {
      float a = 0.0f, b = 0.0f;
      for (int c = 0; c < p.d_c; ++c) a = std::fma(f(aq[hh * p.d_c + c]), f(ckv[long{t} * p.d_c + c]), a);
      for (int r = 0; r < p.d_rope; ++r) b = std::fma(f(qr[hh * p.d_rope + r]), f(kr[long{t} * p.d_rope + r]), b);
      // The score adds the latent and rope dot products, both built as fused chains rather than a
      // tree. The latent rows ckv then also serve as the values.
      sc[t] = (a + b) * p.scale;
    }
    float m = -1e30f;
    for (float s : sc) m = fast::max(m, s);
    float sum = 0.0f;
    for (float& s : sc) {
      s = fast::exp(s - m);
      sum = s + sum;
    }
    for (float& s : sc) s = s / sum;
    for (int c = 0; c < p.d_c; ++c) {
      float acc = 0.0f;
      for (int t = 0; t < p.seqlen; ++t) acc = std::fma(sc[t], f(ckv[long{t} * p.d_c + c]), acc);
      out[hh * p.d_c + c] = h(acc);
    }
  }
  return out;
}

H mla_absorb(const H& x, const H& w, const AbsorbParams& p) {
  H out(static_cast<std::size_t>(p.nh) * p.out_dim);
  for (int hh = 0; hh < p.nh; ++hh)
    for (int j = 0; j < p.out_dim; ++j) {
      float s = 0.0f;
      for (int k = 0; k < p.in_dim; ++k)
        s = std::fma(f(x[hh * p.in_dim + k]), f(w[(long{hh} * p.S + p.roff) * p.dc + long{j} * p.co + long{k} * p.ci]), s);
      out[hh * p.out_dim + j] = h(s);
    }
  return out;
}

F saxpy(F acc, const F& y, float alpha, int n) {
  for (int i = 0; i < n; ++i) acc[i] = std::fma(alpha, y[i], acc[i]);
  return acc;
}

H gelu_mul_k(const F& gate, const F& up, int n) {
  H out(n);
  for (int i = 0; i < n; ++i) {
    const float g = gate[i];
    // The tanh form of GELU, multiplied by up.
    out[i] = h(0.5f * g * (1.0f + fast::tanh(0.7978846f * (g + 0.044715f * (g * g * g)))) * up[i]);
  }
  return out;
}

H resadd_h_k(H x, const H& d, int n) {
  for (int i = 0; i < n; ++i) x[i] = h(f(x[i]) + f(d[i]));
  return x;
}

ArgmaxPart argmax_stage1(const F& x, int n, int groups, int threads) {
  ArgmaxPart out;
  const long grid = long{groups} * threads;
  for (int g = 0; g < groups; ++g) {
    float bv = -std::numeric_limits<float>::infinity();
    std::uint32_t bi = 0xFFFFFFFFu;
    for (long i = 0; i < n; ++i) {
      // With 2 groups of 4 threads (grid 8), element 13 goes to thread 5 and so to group 1. A
      // group that receives no element reports -infinity with index 0xFFFFFFFF.
      if ((i % grid) / threads != g) continue;  // element i belongs to thread i mod grid
      if (x[i] > bv || (x[i] == bv && i < bi)) {
        bv = x[i];
        bi = static_cast<std::uint32_t>(i);
      }
    }
    out.val.push_back(bv);
    out.idx.push_back(bi);
  }
  return out;
}

std::uint32_t argmax_stage2(const std::vector<float>& val, const std::vector<std::uint32_t>& idx, int np) {
  float bv = -std::numeric_limits<float>::infinity();
  std::uint32_t bi = 0xFFFFFFFFu;
  for (int k = 0; k < np; ++k)
    if (val[k] > bv || (val[k] == bv && idx[k] < bi)) {
      bv = val[k];
      bi = idx[k];
    }
  return bi;
}

}  // namespace vt::ref
