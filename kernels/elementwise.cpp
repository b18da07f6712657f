// Element-wise kernels: one thread per element i, nothing when i >= n.
// Work items are threadgroups; a run of items covers one contiguous range of
// elements, handled 8 lanes at a time where the arithmetic allows it.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "kernels/kernels.hpp"
#include "kernels/support.hpp"

namespace vt::kern {
namespace {

// A one-dimensional pass over n elements whose buffer i holds widths[i]
// bytes per element.
void need_elements(const Launch& l, std::string_view k, std::int64_t n,
                   std::initializer_list<std::uint64_t> widths) {
  need_1d(l, k);
  int i = 0;
  for (const std::uint64_t w : widths) need_buffer(l, k, i++, reached(l, n) * w);
}

// Work items [b, e) of a kernel with a run over any element range, its
// length the int at argument I.
template <ElementsFn Elements, int I>
void run_items(const Launch& l, std::uint64_t b, std::uint64_t e, const Scratch&) {
  const auto r = elements(l, b, e, l.params<std::int32_t>(I));
  Elements(l, r.lo, r.hi);
}

// Elements a one-dimensional pass with its length at argument I covers.
template <int I>
std::int64_t count_at(const Launch& l) {
  return static_cast<std::int64_t>(reached(l, l.params<std::int32_t>(I)));
}

// vadd_k(a, b, n): a[i] = a[i] + b[i].
void vadd_validate(const Launch& l) {
  need_elements(l, "vadd_k", need_params<std::int32_t>(l, "vadd_k", 2), {4, 4});
}
void vadd_elements(const Launch& l, std::int64_t lo, std::int64_t hi) {
  float* a = l.buf<float>(0);
  const float* d = l.buf<float>(1);
  std::int64_t i = lo;
  for (; i + 8 <= hi; i += 8)
    _mm256_storeu_ps(a + i, _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(d + i)));
  for (; i < hi; ++i) a[i] = a[i] + d[i];
}

// cast_f2h(src, dst, n): dst[i] = f16(src[i]).
void cast_validate(const Launch& l) {
  need_elements(l, "cast_f2h", need_params<std::int32_t>(l, "cast_f2h", 2), {4, 2});
}
void cast_elements(const Launch& l, std::int64_t lo, std::int64_t hi) {
  f32_to_f16_n(l.buf<float>(0) + lo, l.buf<half_bits>(1) + lo, static_cast<std::size_t>(hi - lo));
}

// resadd_k(h, delta, n): h[i] = f16(delta[i] + f32(h[i])).
void resadd_validate(const Launch& l) {
  need_elements(l, "resadd_k", need_params<std::int32_t>(l, "resadd_k", 2), {2, 4});
}
void resadd_elements(const Launch& l, std::int64_t lo, std::int64_t hi) {
  half_bits* h = l.buf<half_bits>(0);
  const float* d = l.buf<float>(1);
  std::int64_t i = lo;
  for (; i + 8 <= hi; i += 8) store_half8(h + i, _mm256_add_ps(_mm256_loadu_ps(d + i), load_half8(h + i)));
  for (; i < hi; ++i) h[i] = f32_to_f16(d[i] + f16_to_f32(h[i]));
}

// silu_mul_k(gate, up, out, n): out[i] = f16((up[i]*g) / (exp(-g) + 1)).
void silu_validate(const Launch& l) {
  need_elements(l, "silu_mul_k", need_params<std::int32_t>(l, "silu_mul_k", 3), {4, 4, 2});
}
void silu_elements(const Launch& l, std::int64_t lo, std::int64_t hi) {
  const float* gate = l.buf<float>(0);
  const float* up = l.buf<float>(1);
  half_bits* out = l.buf<half_bits>(2);
  std::int64_t i = lo;
  const __m256 neg = _mm256_set1_ps(-0.0f);
  for (; i + 8 <= hi; i += 8) {
    const __m256 g = _mm256_loadu_ps(gate + i);
    const __m256 ex = fast::exp8(_mm256_xor_ps(g, neg));
    const __m256 v = _mm256_div_ps(_mm256_mul_ps(_mm256_loadu_ps(up + i), g),
                                   _mm256_add_ps(ex, _mm256_set1_ps(1.0f)));
    store_half8(out + i, v);
  }
  for (; i < hi; ++i) {
    const float g = gate[i];
    const float ex = fast::exp(-g);
    out[i] = f32_to_f16((up[i] * g) / (ex + 1.0f));
  }
}

// rope_k(x, inv_freq, p): thread t < n_heads*m (m = head_dim/2) rotates the
// pair (j, j + m) of head t/m, j = t mod m, by inv_freq[j]*pos. The angle of
// pair j is the same in every head, so it is computed once per pass.
std::int64_t rope_threads(const Launch& l) {
  const auto& p = l.params<RopeParams>(2);
  const std::int64_t m = p.head_dim / 2;
  return std::min<std::int64_t>(std::int64_t{p.n_heads} * m, static_cast<std::int64_t>(grid_x(l)));
}
void rope_validate(const Launch& l) {
  const auto& p = need_params<RopeParams>(l, "rope_k", 2);
  need_1d(l, "rope_k");
  need(p.head_dim >= 0 && p.n_heads >= 0, "rope_k", "head counts and widths must not be negative");
  const std::int64_t m = p.head_dim / 2;
  const std::int64_t t = rope_threads(l);
  if (t <= 0) return;
  const std::int64_t last_head = (t - 1) / m;
  need_buffer(l, "rope_k", 0, static_cast<std::uint64_t>(last_head * p.head_dim + 2 * m) * 2);
  need_buffer(l, "rope_k", 1, static_cast<std::uint64_t>(std::min(m, t)) * 4);
}
std::uint64_t rope_items(const Launch& l) { return rope_threads(l) > 0 ? 1 : 0; }

// The angles of the last rotation this thread made: a step rotates the
// queries and keys of every layer at one position with the same frequencies,
// so most rotations reuse them.
struct RopeAngles {
  std::int32_t pos = 0;
  std::vector<float> inv_freq;
  std::vector<float> c, s;  // cos and sin of pair j
};

void rope_run(const Launch& l, std::uint64_t, std::uint64_t, const Scratch&) {
  const auto& p = l.params<RopeParams>(2);
  const std::int64_t m = p.head_dim / 2;
  const std::int64_t t = rope_threads(l);
  half_bits* x = l.buf<half_bits>(0);
  const float* inv_freq = l.buf<float>(1);
  const auto jn = static_cast<std::size_t>(std::min(m, t));
  thread_local RopeAngles last;
  if (last.pos != p.pos || last.inv_freq.size() != jn ||
      std::memcmp(last.inv_freq.data(), inv_freq, jn * sizeof(float)) != 0) {
    last.pos = p.pos;
    last.inv_freq.assign(inv_freq, inv_freq + jn);
    last.c.resize(jn);
    last.s.resize(jn);
    const float fpos = static_cast<float>(p.pos);
    for (std::size_t j = 0; j < jn; ++j) {
      const float a = inv_freq[j] * fpos;
      last.c[j] = fast::cos(a);
      last.s[j] = fast::sin(a);
    }
  }
  const float* cs = last.c.data();
  const float* sns = last.s.data();
  // Whole heads eight pairs at a time when the half width allows it, the
  // rest one pair at a time; both round each product and the difference or
  // sum on its own.
  std::int64_t i = 0;
  if (m > 0 && m % 8 == 0)
    for (; i + m <= t; i += m) {
      half_bits* row = x + (i / m) * p.head_dim;
      for (std::int64_t j = 0; j < m; j += 8) {
        const __m256 c = _mm256_loadu_ps(cs + j), sn = _mm256_loadu_ps(sns + j);
        const __m256 u = load_half8(row + j), v = load_half8(row + j + m);
        store_half8(row + j, _mm256_sub_ps(_mm256_mul_ps(c, u), _mm256_mul_ps(sn, v)));
        store_half8(row + j + m, _mm256_add_ps(_mm256_mul_ps(c, v), _mm256_mul_ps(sn, u)));
      }
    }
  for (; i < t; ++i) {
    const std::int64_t h = i / m, j = i % m;
    half_bits* row = x + h * p.head_dim;
    const float c = cs[j], sn = sns[j];
    const float u = f16_to_f32(row[j]), v = f16_to_f32(row[j + m]);
    row[j] = f32_to_f16(c * u - sn * v);
    row[j + m] = f32_to_f16(c * v + sn * u);
  }
}

// saxpy(acc, y, p): acc[i] = acc[i] + alpha*y[i].
void saxpy_validate(const Launch& l) { need_elements(l, "saxpy", need_params<SaxpyP>(l, "saxpy", 2).n, {4, 4}); }
void saxpy_run(const Launch& l, std::uint64_t b, std::uint64_t e, const Scratch&) {
  const auto& p = l.params<SaxpyP>(2);
  const auto r = elements(l, b, e, p.n);
  float* acc = l.buf<float>(0);
  const float* y = l.buf<float>(1);
  for (std::int64_t i = r.lo; i < r.hi; ++i) acc[i] = std::fma(p.alpha, y[i], acc[i]);
}

// gelu_mul_k(gate, up, out, n unsigned).
void gelu_validate(const Launch& l) {
  need_elements(l, "gelu_mul_k", need_params<std::uint32_t>(l, "gelu_mul_k", 3), {4, 4, 2});
}
void gelu_run(const Launch& l, std::uint64_t b, std::uint64_t e, const Scratch&) {
  const auto r = elements(l, b, e, l.params<std::uint32_t>(3));
  const float* gate = l.buf<float>(0);
  const float* up = l.buf<float>(1);
  half_bits* out = l.buf<half_bits>(2);
  for (std::int64_t i = r.lo; i < r.hi; ++i) {
    const float g = gate[i];
    const float inner = 0.7978846f * (g + 0.044715f * (g * g * g));
    out[i] = f32_to_f16(0.5f * g * (1.0f + fast::tanh(inner)) * up[i]);
  }
}

// resadd_h_k(h, d, n unsigned): h[i] = h[i] + d[i] in f16 (the f32 sum of two
// halves rounds to the correctly rounded half sum).
void resadd_h_validate(const Launch& l) {
  need_elements(l, "resadd_h_k", need_params<std::uint32_t>(l, "resadd_h_k", 2), {2, 2});
}
void resadd_h_run(const Launch& l, std::uint64_t b, std::uint64_t e, const Scratch&) {
  const auto r = elements(l, b, e, l.params<std::uint32_t>(2));
  half_bits* h = l.buf<half_bits>(0);
  const half_bits* d = l.buf<half_bits>(1);
  for (std::int64_t i = r.lo; i < r.hi; ++i) h[i] = f32_to_f16(f16_to_f32(h[i]) + f16_to_f32(d[i]));
}

}  // namespace

const KernelCode kVaddK{"vadd_k", 0, run_items<vadd_elements, 2>, vadd_validate, 0b1, nullptr, nullptr,
                        nullptr, count_at<2>, vadd_elements};
const KernelCode kCastF2h{"cast_f2h", 0, run_items<cast_elements, 2>, cast_validate, 0b10, nullptr, nullptr,
                          nullptr, count_at<2>, cast_elements};
const KernelCode kResaddK{"resadd_k", 0, run_items<resadd_elements, 2>, resadd_validate, 0b1, nullptr, nullptr,
                          nullptr, count_at<2>, resadd_elements};
const KernelCode kSiluMulK{"silu_mul_k", 0, run_items<silu_elements, 3>, silu_validate, 0b100, nullptr, nullptr,
                           nullptr, count_at<3>, silu_elements};
const KernelCode kRopeK{"rope_k", 0, rope_run, rope_validate, 0b1, rope_items};
const KernelCode kSaxpy{"saxpy", 0, saxpy_run, saxpy_validate, 0b1};
const KernelCode kGeluMulK{"gelu_mul_k", 0, gelu_run, gelu_validate, 0b100};
const KernelCode kResaddHK{"resadd_h_k", 0, resadd_h_run, resadd_h_validate, 0b1};

}  // namespace vt::kern
