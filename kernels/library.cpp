// The program's kernel code table and the kernel library built into the
// program.
//
// Library bytes (little-endian): "VTKL", u32 format version 1, u32 entry
// count, then per entry u32 name length, the name's bytes and the u32
// interface id of the kernel it was built for. The embedded library is made
// from the code table itself, so the two always agree; a library from
// elsewhere may lack kernels or disagree.
#include <array>
#include <vector>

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
  const KernelCode* code;
  std::string_view args;
};

// The kernels in the order the context builds their pipelines, with their
// argument lists (the interface a library entry must match).
constexpr std::array<Signature, 29> kSignatures{{
    {&kGemv4, "half* X, uchar* packed, cb, atomic_float* Yacc, GemvParams, tg s_cb, tg red"},
    {&kCastF2h, "float* src, half* dst, int n"},
    {&kRmsnormK, "half* x, float* w, half* out, RmsParams"},
    {&kSiluMulK, "float* gate, float* up, half* out, int n"},
    {&kResaddK, "half* h, float* delta, int n"},
    {&kRopeK, "half* x, float* inv_freq, RopeParams"},
    {&kVaddK, "float* a, float* b, int n"},
    {&kAttnK, "half* q, half* ck, half* cv, half* out, AttnParams, tg red, tg scores"},
    {&kGemvFp16, "half* X, half* W, float* Y, FpParams"},
    {&kGemmMtile, "half* X, uchar* packed, half* cb, atomic_float* Y, GemmParams, tg s_cb"},
    {&kGemmMtile2, "half* X, uchar* packed, half* cb, float* Y, GemmParams, tg s_cb, tg red"},
    {&kRmsnormM, "half* x, float* w, half* out, RmsParams"},
    {&kAttnM, "half* q, half* ck, half* cv, half* out, AttnMParams, tg red, tg scores"},
    {&kRopeM, "half* x, float* inv_freq, RopeMParams"},
    {&kMlaAttn, "half* aq, half* qr, half* ckv, half* kr, half* outl, MlaParams, tg red, tg scores"},
    {&kSaxpy, "float* acc, float* y, SaxpyP"},
    {&kGeluMulK, "float* gate, float* up, half* out, uint n"},
    {&kResaddHK, "half* h, half* d, uint n"},
    {&kGemmMtileT1, "half* X, uchar* packed, half* cb, atomic_float* Y, GemmParams, tg s_cb"},
    {&kGemmMtileT2, "half* X, uchar* packed, half* cb, atomic_float* Y, GemmParams, tg s_cb"},
    {&kGemmMtileT3, "half* X, uchar* packed, half* cb, atomic_float* Y, GemmParams, tg s_cb"},
    {&kGemmMtileT4, "half* X, uchar* packed, half* cb, atomic_float* Y, GemmParams, tg s_cb"},
    {&kArgmaxStage1, "float* x, float* out_val, uint* out_idx, int n"},
    {&kArgmaxStage2, "float* val, uint* idx, uint* out, int np"},
    {&kGemv4Partial, "half* X, uchar* packed, cb, float* Ypart, GemvParams, tg s_cb, tg red"},
    {&kGemvReduce, "float* Ypart, float* Y, ReduceParams"},
    {&kGemv8, "half* X, uchar* idx, half* cb, atomic_float* Yacc, GemvParams, tg s_cb, tg red"},
    {&kGemv8Partial, "half* X, uchar* idx, half* cb, float* Ypart, GemvParams, tg s_cb, tg red"},
    {&kMlaAbsorb, "half* x, half* W, half* out, AbsorbParams"},
}};

}  // namespace

std::span<const KernelCode> kernel_code() {
  static const auto code = [] {
    std::array<KernelCode, kSignatures.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = *kSignatures[i].code;
      out[i].interface_id = fnv1a(kSignatures[i].args);
    }
    return out;
  }();
  return code;
}

const KernelCode* find_kernel_code(std::string_view name) {
  for (const auto& k : kernel_code())
    if (k.name == name) return &k;
  return nullptr;
}

std::span<const std::uint8_t> embedded_library() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<LibraryEntry> entries;
    for (const auto& k : kernel_code()) entries.push_back({k.name, k.interface_id});
    return pack_library(entries);
  }();
  return bytes;
}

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
