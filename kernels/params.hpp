// Parameter blocks copied into a compute pass with its dispatch: plain
// records of signed 32-bit integers and 32-bit floats, laid out as the kernels
// read them.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vt {

struct GemvParams {
  std::int32_t ic;
  std::int32_t oc;
};

struct ReduceParams {
  std::int32_t oc;
  std::int32_t gs;
};

struct RmsParams {
  std::int32_t n;
  float eps;
};

struct RopeParams {
  std::int32_t pos;
  std::int32_t n_heads;
  std::int32_t head_dim;
};

struct AttnParams {
  std::int32_t n_heads;
  std::int32_t n_kv;
  std::int32_t head_dim;
  std::int32_t seqlen;
  float softcap;
};

// Blocks of the kernels that the forward pass does not dispatch.
struct FpParams {
  std::int32_t ic;
  std::int32_t oc;
};

struct GemmParams {
  std::int32_t ic;
  std::int32_t oc;
  std::int32_t m;
};

struct RopeMParams {
  std::int32_t base;
  std::int32_t n_heads;
  std::int32_t head_dim;
  std::int32_t m;
};

struct AttnMParams {
  std::int32_t n_heads;
  std::int32_t n_kv;
  std::int32_t head_dim;
  std::int32_t base;
  std::int32_t m;
};

struct MlaParams {
  std::int32_t n_heads;
  std::int32_t d_c;
  std::int32_t d_rope;
  std::int32_t seqlen;
  float scale;
};

struct AbsorbParams {
  std::int32_t nh;
  std::int32_t in_dim;
  std::int32_t out_dim;
  std::int32_t S;
  std::int32_t dc;
  std::int32_t roff;
  std::int32_t co;
  std::int32_t ci;
};

struct SaxpyP {
  float alpha;
  std::int32_t n;
};

static_assert(sizeof(GemvParams) == 8 && sizeof(ReduceParams) == 8 && sizeof(RmsParams) == 8);
static_assert(sizeof(RopeParams) == 12 && sizeof(AttnParams) == 20);
static_assert(std::is_trivially_copyable_v<AttnParams>);

}  // namespace vt
