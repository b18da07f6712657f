// The program's kernel code table and the kernel library built into the
// program.
//
// Library bytes (little-endian): "VTKL", u32 format version 1, u32 entry
// count, then per entry u32 name length, the name's bytes and the u32
// interface id of the kernel it was built for. The embedded library is made
// at compile time from the same signature table as the code, so the two
// always agree; a library from elsewhere may lack kernels or disagree.
#include <array>
#include <cstring>

#include "kernels/kernels.hpp"

namespace vt::kern {
namespace {

constexpr std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

struct Signature {
  std::string_view name;
  std::string_view args;
};

// The kernels in the order the context builds their pipelines, with their
// argument lists (the interface a library entry must match).
constexpr std::array<Signature, 29> kSignatures{{
    {"gemv4", "half* X, uchar* packed, cb, atomic_float* Yacc, GemvParams, tg s_cb, tg red"},
    {"cast_f2h", "float* src, half* dst, int n"},
    {"rmsnorm_k", "half* x, float* w, half* out, RmsParams"},
    {"silu_mul_k", "float* gate, float* up, half* out, int n"},
    {"resadd_k", "half* h, float* delta, int n"},
    {"rope_k", "half* x, float* inv_freq, RopeParams"},
    {"vadd_k", "float* a, float* b, int n"},
    {"attn_k", "half* q, half* ck, half* cv, half* out, AttnParams, tg red, tg scores"},
    {"gemv_fp16", "half* X, half* W, float* Y, FpParams"},
    {"gemm_mtile", "half* X, uchar* packed, half* cb, atomic_float* Y, GemmParams, tg s_cb"},
    {"gemm_mtile2", "half* X, uchar* packed, half* cb, float* Y, GemmParams, tg s_cb, tg red"},
    {"rmsnorm_m", "half* x, float* w, half* out, RmsParams"},
    {"attn_m", "half* q, half* ck, half* cv, half* out, AttnMParams, tg red, tg scores"},
    {"rope_m", "half* x, float* inv_freq, RopeMParams"},
    {"mla_attn", "half* aq, half* qr, half* ckv, half* kr, half* outl, MlaParams, tg red, tg scores"},
    {"saxpy", "float* acc, float* y, SaxpyP"},
    {"gelu_mul_k", "float* gate, float* up, half* out, uint n"},
    {"resadd_h_k", "half* h, half* d, uint n"},
    {"gemm_mtile_t1", "half* X, uchar* packed, half* cb, atomic_float* Y, GemmParams, tg s_cb"},
    {"gemm_mtile_t2", "half* X, uchar* packed, half* cb, atomic_float* Y, GemmParams, tg s_cb"},
    {"gemm_mtile_t3", "half* X, uchar* packed, half* cb, atomic_float* Y, GemmParams, tg s_cb"},
    {"gemm_mtile_t4", "half* X, uchar* packed, half* cb, atomic_float* Y, GemmParams, tg s_cb"},
    {"argmax_stage1", "float* x, float* out_val, uint* out_idx, int n"},
    {"argmax_stage2", "float* val, uint* idx, uint* out, int np"},
    {"gemv4_partial", "half* X, uchar* packed, cb, float* Ypart, GemvParams, tg s_cb, tg red"},
    {"gemv_reduce", "float* Ypart, float* Y, ReduceParams"},
    {"gemv8", "half* X, uchar* idx, half* cb, atomic_float* Yacc, GemvParams, tg s_cb, tg red"},
    {"gemv8_partial", "half* X, uchar* idx, half* cb, float* Ypart, GemvParams, tg s_cb, tg red"},
    {"mla_absorb", "half* x, half* W, half* out, AbsorbParams"},
}};

constexpr std::size_t library_size() {
  std::size_t n = 12;
  for (const auto& s : kSignatures) n += 8 + s.name.size();
  return n;
}

constexpr void put_u32(std::array<std::uint8_t, library_size()>& a, std::size_t& at, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) a[at++] = static_cast<std::uint8_t>(v >> (8 * b));
}

constexpr std::array<std::uint8_t, library_size()> make_library() {
  std::array<std::uint8_t, library_size()> a{};
  std::size_t at = 0;
  for (char c : std::string_view("VTKL")) a[at++] = static_cast<std::uint8_t>(c);
  put_u32(a, at, 1);
  put_u32(a, at, static_cast<std::uint32_t>(kSignatures.size()));
  for (const auto& s : kSignatures) {
    put_u32(a, at, static_cast<std::uint32_t>(s.name.size()));
    for (char c : s.name) a[at++] = static_cast<std::uint8_t>(c);
    put_u32(a, at, fnv1a(s.args));
  }
  return a;
}

constexpr auto kEmbedded = make_library();

std::array<KernelCode, 29> make_code() {
  const std::array<const KernelCode*, 29> code{
      &kGemv4,        &kCastF2h,      &kRmsnormK,     &kSiluMulK,     &kResaddK,      &kRopeK,
      &kVaddK,        &kAttnK,        &kGemvFp16,     &kGemmMtile,    &kGemmMtile2,   &kRmsnormM,
      &kAttnM,        &kRopeM,        &kMlaAttn,      &kSaxpy,        &kGeluMulK,     &kResaddHK,
      &kGemmMtileT1,  &kGemmMtileT2,  &kGemmMtileT3,  &kGemmMtileT4,  &kArgmaxStage1, &kArgmaxStage2,
      &kGemv4Partial, &kGemvReduce,   &kGemv8,        &kGemv8Partial, &kMlaAbsorb};
  std::array<KernelCode, 29> out{};
  for (std::size_t i = 0; i < code.size(); ++i) {
    out[i] = *code[i];
    out[i].interface_id = fnv1a(kSignatures[i].args);
  }
  return out;
}

}  // namespace

std::span<const KernelCode> kernel_code() {
  static const std::array<KernelCode, 29> code = make_code();
  return code;
}

const KernelCode* find_kernel_code(std::string_view name) {
  for (const auto& k : kernel_code())
    if (k.name == name) return &k;
  return nullptr;
}

std::span<const std::uint8_t> embedded_library() { return kEmbedded; }

std::vector<std::uint8_t> pack_library(std::span<const LibraryEntry> entries) {
  std::vector<std::uint8_t> out;
  auto u32 = [&](std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  };
  for (char c : std::string_view("VTKL")) out.push_back(static_cast<std::uint8_t>(c));
  u32(1);
  u32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    u32(static_cast<std::uint32_t>(e.name.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    u32(e.interface_id);
  }
  return out;
}

}  // namespace vt::kern
