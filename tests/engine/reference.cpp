/*
 * Loads a binary model whose weight matrices are 4-bit indices into per-output codebooks, then
 * computes one token's logits in a double-accumulating reference that rounds intermediate results
 * to half precision. Cursor reads the file bytes in order, and load pulls the header, the
 * embedding and each layer's tensors in a fixed sequence. forward stores this position's keys and
 * values in each layer's caches and attends over positions 0 to pos, so earlier positions must
 * already have been run; unfilled slots read as zero.
 */
#include "reference.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "kernels/half.hpp"

namespace vt::ref {

// Round-trips v through half bits, so the result is a value the half format can hold.
float round_f16(float v) { return f16_to_f32(f32_to_f16(v)); }

namespace {

struct Cursor {
  std::vector<unsigned char> bytes;
  std::size_t at = 0;

  const unsigned char* take(std::size_t n) {
    // Written as size minus at rather than at plus n, so a huge n cannot wrap around; at never
    // exceeds size.
    if (bytes.size() - at < n) throw std::runtime_error("reference: file too short");
    const unsigned char* p = bytes.data() + at;
    at += n;
    return p;
  }
  std::int32_t i32() {
    std::int32_t v;
    std::memcpy(&v, take(4), 4);
    return v;
  }
  float f32() {
    float v;
    std::memcpy(&v, take(4), 4);
    return v;
  }
  std::vector<float> f32s(std::size_t n) {
    std::vector<float> v(n);
    if (n) std::memcpy(v.data(), take(4 * n), 4 * n);
    return v;
  }
  std::vector<float> f16s(std::size_t n) {
    const unsigned char* p = take(2 * n);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      half_bits h;
      std::memcpy(&h, p + 2 * i, 2);
      v[i] = f16_to_f32(h);
    }
    return v;
  }
  // W[o][i] = codebook[idx(o, i) * oc + o], idx from the nibble of output o in
  // the byte of input i.
  Matrix matrix(std::size_t ic, std::size_t oc) {
    // For oc=4 and ic=2 this takes 4 index bytes: input i owns bytes i*2 (outputs 0 and 1) and
    // i*2+1 (outputs 2 and 3). The low nibble serves the even output and the high nibble the odd
    // one. The codebook holds 16 entries per output, stored entry-major.
    const unsigned char* idx = take(oc / 2 * ic);
    std::vector<float> cb = f32s(16 * oc);
    Matrix m{ic, oc, std::vector<float>(ic * oc)};
    for (std::size_t o = 0; o < oc; ++o) {
      for (std::size_t i = 0; i < ic; ++i) {
        unsigned nib = (idx[i * (oc / 2) + o / 2] >> (4 * (o % 2))) & 15u;
        // Stored output-major, so row o is contiguous, and each weight is rounded to half.
        m.w[o * ic + i] = round_f16(cb[nib * oc + o]);
      }
    }
    return m;
  }
};

std::vector<float> matvec(const Matrix& m, const std::vector<float>& x) {
  std::vector<float> y(m.oc);
  for (std::size_t o = 0; o < m.oc; ++o) {
    // Sums in double and narrows once to float without half rounding; callers round where they
    // need it.
    double s = 0;
    for (std::size_t i = 0; i < m.ic; ++i) s += double{m.w[o * m.ic + i]} * x[i];
    y[o] = static_cast<float>(s);
  }
  return y;
}

std::vector<float> rmsnorm(const std::vector<float>& x, const std::vector<float>& w, float eps) {
  double ss = 0;
  for (float v : x) ss += double{v} * v;
  // r is 1/sqrt(mean square + eps); for x={3,4}, ss=25, the mean is 12.5 and r is about 0.283.
  const double r = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = round_f16(static_cast<float>(r * x[i] * w[i]));
  return out;
}

// Rotates the pairs (j, j + head_dim/2) of every head by inv_freq[j] * pos.
void rope(std::vector<float>& v, const std::vector<float>& inv_freq, std::size_t pos,
          std::size_t heads, std::size_t head_dim) {
  const std::size_t half = head_dim / 2;
  for (std::size_t h = 0; h < heads; ++h) {
    for (std::size_t j = 0; j < half; ++j) {
      // The angle product is formed in float, then cos and sin are taken in double.
      const float angle = inv_freq[j] * static_cast<float>(pos);
      const double c = std::cos(double{angle}), s = std::sin(double{angle});
      const double a = v[h * head_dim + j], b = v[h * head_dim + j + half];
      v[h * head_dim + j] = round_f16(static_cast<float>(c * a - s * b));
      v[h * head_dim + j + half] = round_f16(static_cast<float>(c * b + s * a));
    }
  }
}

void add_round(std::vector<float>& x, const std::vector<float>& delta) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = round_f16(x[i] + delta[i]);
}

}  // namespace

Model load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("reference: cannot open " + path);
  // Reads the whole file into memory before parsing.
  Cursor c{std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {})};
  const unsigned char* magic = c.take(4);
  // Accepts "CBK1" through "CBK3"; the last character gives the format version.
  if (std::memcmp(magic, "CBK", 3) != 0 || magic[3] < '1' || magic[3] > '3') {
    throw std::runtime_error("reference: bad magic");
  }
  const int version = magic[3] - '0';
  Model m;
  m.n_layers = static_cast<std::size_t>(c.i32());
  m.hidden = static_cast<std::size_t>(c.i32());
  m.n_heads = static_cast<std::size_t>(c.i32());
  m.n_kv = static_cast<std::size_t>(c.i32());
  m.head_dim = static_cast<std::size_t>(c.i32());
  m.ffn = static_cast<std::size_t>(c.i32());
  m.vocab = static_cast<std::size_t>(c.i32());
  m.eps = c.f32();
  m.rope_theta = c.f32();
  // Version 1 files carry no scale, so 1 leaves the frequencies unscaled.
  m.rope_scale = version >= 2 ? c.f32() : 1.0f;
  bool biases = false;
  if (version == 3) {
    biases = c.i32() != 0;
    // Version 3 stores the frequencies directly instead of deriving them from theta.
    m.inv_freq = c.f32s(m.head_dim / 2);
  } else {
    for (std::size_t i = 0; i < m.head_dim / 2; ++i) {
      // inv_freq[i] = theta^(-2i/head_dim) / scale; with head_dim=4, theta=10000 and scale 1 this
      // gives 1 and 0.01.
      float e = static_cast<float>(i) * -2.0f / static_cast<float>(m.head_dim);
      m.inv_freq.push_back(std::pow(m.rope_theta, e) / m.rope_scale);
    }
  }
  const std::size_t qd = m.n_heads * m.head_dim, kvd = m.n_kv * m.head_dim;
  m.embed = c.f16s(m.vocab * m.hidden);
  for (std::size_t l = 0; l < m.n_layers; ++l) {
    Layer L;
    L.attn_norm = c.f32s(m.hidden);
    L.wq = c.matrix(m.hidden, qd);
    // Biases exist only in version 3 files with the flag set; otherwise they stay empty and
    // project adds nothing.
    if (biases) L.bq = c.f32s(qd);
    L.wk = c.matrix(m.hidden, kvd);
    if (biases) L.bk = c.f32s(kvd);
    L.wv = c.matrix(m.hidden, kvd);
    if (biases) L.bv = c.f32s(kvd);
    L.wo = c.matrix(qd, m.hidden);
    L.mlp_norm = c.f32s(m.hidden);
    L.w_gate = c.matrix(m.hidden, m.ffn);
    L.w_up = c.matrix(m.hidden, m.ffn);
    L.w_down = c.matrix(m.ffn, m.hidden);
    m.layers.push_back(std::move(L));
  }
  m.final_norm = c.f32s(m.hidden);
  m.lm_head = c.matrix(m.hidden, m.vocab);
  return m;
}

std::vector<float> forward(Model& m, std::size_t tok, std::size_t pos) {
  if (tok >= m.vocab) throw std::runtime_error("reference: token out of range");
  const std::size_t hd = m.head_dim, kvd = m.n_kv * hd;
  // Copies row tok of the vocab-by-hidden embedding.
  std::vector<float> x(m.embed.begin() + static_cast<std::ptrdiff_t>(tok * m.hidden),
                       m.embed.begin() + static_cast<std::ptrdiff_t>((tok + 1) * m.hidden));
  for (float& v : x) v = round_f16(v);

  for (Layer& L : m.layers) {
    std::vector<float> xh = rmsnorm(x, L.attn_norm, m.eps);
    auto project = [&](const Matrix& w, const std::vector<float>& bias) {
      std::vector<float> y = matvec(w, xh);
      for (std::size_t i = 0; i < bias.size(); ++i) y[i] += bias[i];  // in f32, before f16
      for (float& v : y) v = round_f16(v);
      return y;
    };
    std::vector<float> q = project(L.wq, L.bq);
    std::vector<float> k = project(L.wk, L.bk);
    std::vector<float> v = project(L.wv, L.bv);
    rope(q, m.inv_freq, pos, m.n_heads, hd);
    rope(k, m.inv_freq, pos, m.n_kv, hd);
    // The caches only grow. Rerunning an earlier pos overwrites that slot, and later entries are
    // left untouched but not read, since attention stops at pos.
    if (L.k_cache.size() < (pos + 1) * kvd) {
      L.k_cache.resize((pos + 1) * kvd);
      L.v_cache.resize((pos + 1) * kvd);
    }
    std::copy(k.begin(), k.end(), L.k_cache.begin() + static_cast<std::ptrdiff_t>(pos * kvd));
    std::copy(v.begin(), v.end(), L.v_cache.begin() + static_cast<std::ptrdiff_t>(pos * kvd));

    // Query head h reads key/value head h / (n_heads / n_kv).
    std::vector<float> att(m.n_heads * hd);
    // With 8 query heads and 2 key/value heads, group is 4, so heads 0 to 3 share key/value head
    // 0.
    const std::size_t group = m.n_heads / m.n_kv;
    for (std::size_t h = 0; h < m.n_heads; ++h) {
      const std::size_t kvh = h / group;
      std::vector<double> score(pos + 1);
      // Subtracting the largest score before exp keeps the exponentials from overflowing without
      // changing the softmax.
      double top = -1e300;
      for (std::size_t t = 0; t <= pos; ++t) {
        double s = 0;
        for (std::size_t d = 0; d < hd; ++d) {
          s += double{q[h * hd + d]} * L.k_cache[t * kvd + kvh * hd + d];
        }
        score[t] = s / std::sqrt(static_cast<double>(hd));
        top = std::max(top, score[t]);
      }
      double sum = 0;
      for (double& s : score) sum += (s = std::exp(s - top));
      for (std::size_t d = 0; d < hd; ++d) {
        double acc = 0;
        // Each cached value is weighted by its normalized softmax probability.
        for (std::size_t t = 0; t <= pos; ++t) acc += score[t] / sum * L.v_cache[t * kvd + kvh * hd + d];
        att[h * hd + d] = round_f16(static_cast<float>(acc));
      }
    }
    // The residual sum is rounded to half after each block.
    add_round(x, matvec(L.wo, att));

    std::vector<float> xm = rmsnorm(x, L.mlp_norm, m.eps);
    std::vector<float> g = matvec(L.w_gate, xm), u = matvec(L.w_up, xm);
    std::vector<float> hmid(m.ffn);
    for (std::size_t i = 0; i < m.ffn; ++i) {
      // u times SiLU(g), where SiLU(g) = g/(1+exp(-g)), computed in double.
      hmid[i] = round_f16(static_cast<float>(double{u[i]} * g[i] / (std::exp(-double{g[i]}) + 1)));
    }
    add_round(x, matvec(L.w_down, hmid));
  }
  // The logits are returned without half rounding.
  return matvec(m.lm_head, rmsnorm(x, m.final_norm, m.eps));
}

}  // namespace vt::ref
