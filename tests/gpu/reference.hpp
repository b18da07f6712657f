// Plain scalar forms of every kernel, written thread by thread from the
// kernels' descriptions, against which the device's kernels are compared.
// Layouts are the model file's (indices input-major, codebooks entry-major
// f16). A product followed by an addition is one fused multiply-add, as the
// device compiler may fuse it.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/half.hpp"
#include "kernels/params.hpp"

namespace vt::ref {

using H = std::vector<half_bits>;
using F = std::vector<float>;
using U8 = std::vector<std::uint8_t>;

// gemv4_partial over (oc/256) x gs threadgroups: gs rows of oc group sums.
F gemv4_partial(const H& x, const U8& packed, const H& cb, int ic, int oc, int gs);
F gemv_reduce(const F& ypart, int oc, int gs);
// gemv4 with the group sums added onto zero in group order.
F gemv4(const H& x, const U8& packed, const H& cb, int ic, int oc, int gs);
F gemv8_partial(const H& x, const U8& idx, const H& cb, int ic, int oc, int gs);
F gemv8(const H& x, const U8& idx, const H& cb, int ic, int oc, int gs);

H rmsnorm_k(const H& x, const F& w, int n, float eps);
F vadd_k(F a, const F& b, int n);
H cast_f2h(const F& src, int n);
H resadd_k(H h, const F& delta, int n);
H silu_mul_k(const F& gate, const F& up, int n);
H rope_k(H x, const F& inv_freq, const RopeParams& p);
H attn_k(const H& q, const H& ck, const H& cv, const AttnParams& p);

F gemv_fp16(const H& x, const H& w, int ic, int oc);
// gemm_mtile with one column group (every strand sum added in strand order).
F gemm_mtile(const H& x, const U8& packed, const H& cb, int ic, int oc, int m);
F gemm_mtile2(const H& x, const U8& packed, const H& cb, int ic, int oc, int m);
H rmsnorm_m(const H& x, const F& w, int rows, int n, float eps);
H rope_m(H x, const F& inv_freq, const RopeMParams& p);
H attn_m(const H& q, const H& ck, const H& cv, const AttnMParams& p);
H mla_attn(const H& aq, const H& qr, const H& ckv, const H& kr, const MlaParams& p);
H mla_absorb(const H& x, const H& w, const AbsorbParams& p);
F saxpy(F acc, const F& y, float alpha, int n);
H gelu_mul_k(const F& gate, const F& up, int n);
H resadd_h_k(H h, const H& d, int n);
struct ArgmaxPart {
  std::vector<float> val;
  std::vector<std::uint32_t> idx;
};
ArgmaxPart argmax_stage1(const F& x, int n, int groups, int threads);
std::uint32_t argmax_stage2(const std::vector<float>& val, const std::vector<std::uint32_t>& idx, int np);

}  // namespace vt::ref
