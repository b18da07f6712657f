// IEEE binary16 values stored as their bits, and the two exact conversions
// every kernel and upload uses (F16C: round to nearest, ties to even).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace vt {

using half_bits = std::uint16_t;

inline float f16_to_f32(half_bits h) { return _cvtsh_ss(h); }

inline half_bits f32_to_f16(float f) {
  return static_cast<half_bits>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}

}  // namespace vt
