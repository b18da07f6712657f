// IEEE binary16 values stored as their bits, and the two exact conversions
// every kernel and upload uses (F16C: round to nearest, ties to even), one
// value or eight at a time with the same bits.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace vt {

using half_bits = std::uint16_t;

inline float f16_to_f32(half_bits h) { return _cvtsh_ss(h); }

inline half_bits f32_to_f16(float f) {
  return static_cast<half_bits>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}

inline __m256 load_half8(const half_bits* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline void store_half8(half_bits* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

inline void f32_to_f16_n(const float* src, half_bits* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) store_half8(dst + i, _mm256_loadu_ps(src + i));
  for (; i < n; ++i) dst[i] = f32_to_f16(src[i]);
}

inline void f16_to_f32_n(const half_bits* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, load_half8(src + i));
  for (; i < n; ++i) dst[i] = f16_to_f32(src[i]);
}

}  // namespace vt
