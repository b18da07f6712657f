// The device's fast single-precision functions. Every kernel takes them from
// here, scalar or vector, and the vector forms give the same bits as the
// scalar ones, so where a kernel works on 8 or 16 lanes at once it still
// matches a thread-by-thread evaluation.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vt::fast {

inline float rsqrt(float x) { return 1.0f / std::sqrt(x); }
inline float sin(float x) { return std::sin(x); }
inline float cos(float x) { return std::cos(x); }
inline float tanh(float x) { return std::tanh(x); }
// NaN loses to a number.
inline float max(float a, float b) { return std::fmax(a, b); }

// exp: x = n*ln2 + r with |r| <= ln2/2, e^r from a degree-7 polynomial
// (Cephes), scaled by 2^n in two exact halves (so n may reach 128 without
// leaving the normal range midway). Relative error below 2 ulp; inputs below
// ln(2^-126) flush to zero, results past the largest float are infinity.
namespace expc {
inline constexpr float kHi = 88.72284f;
inline constexpr float kLo = -87.33654475f;
inline constexpr float kLog2e = 1.44269504088896341f;
inline constexpr float kLn2Hi = 0.693359375f;
inline constexpr float kLn2Lo = -2.12194440e-4f;
inline constexpr float kP0 = 1.9875691500e-4f;
inline constexpr float kP1 = 1.3981999507e-3f;
inline constexpr float kP2 = 8.3334519073e-3f;
inline constexpr float kP3 = 4.1665795894e-2f;
inline constexpr float kP4 = 1.6666665459e-1f;
inline constexpr float kP5 = 5.0000001201e-1f;
}  // namespace expc

inline float exp(float x) {
  using namespace expc;
  if (x > kHi) return INFINITY;
  if (x < kLo) return 0.0f;
  if (x != x) return x;
  const int n = _mm_cvtss_si32(_mm_set_ss(x * kLog2e));  // nearest, ties to even
  const float fn = static_cast<float>(n);
  float r = std::fma(fn, -kLn2Hi, x);
  r = std::fma(fn, -kLn2Lo, r);
  float p = kP0;
  p = std::fma(p, r, kP1);
  p = std::fma(p, r, kP2);
  p = std::fma(p, r, kP3);
  p = std::fma(p, r, kP4);
  p = std::fma(p, r, kP5);
  const float y = std::fma(p, r * r, r) + 1.0f;
  const int n1 = n >> 1, n2 = n - n1;
  const std::uint32_t b1 = static_cast<std::uint32_t>(n1 + 127) << 23, b2 = static_cast<std::uint32_t>(n2 + 127) << 23;
  float s1, s2;
  std::memcpy(&s1, &b1, 4);
  std::memcpy(&s2, &b2, 4);
  return (y * s1) * s2;
}

// Eight lanes of exp, bit for bit as above.
inline __m256 exp8(__m256 x) {
  using namespace expc;
  const __m256 over = _mm256_cmp_ps(x, _mm256_set1_ps(kHi), _CMP_GT_OQ);
  const __m256 under = _mm256_cmp_ps(x, _mm256_set1_ps(kLo), _CMP_LT_OQ);
  const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  const __m256 xs = _mm256_blendv_ps(x, _mm256_setzero_ps(), _mm256_or_ps(_mm256_or_ps(over, under), nan));
  const __m256i n = _mm256_cvtps_epi32(_mm256_mul_ps(xs, _mm256_set1_ps(kLog2e)));
  const __m256 fn = _mm256_cvtepi32_ps(n);
  __m256 r = _mm256_fmadd_ps(fn, _mm256_set1_ps(-kLn2Hi), xs);
  r = _mm256_fmadd_ps(fn, _mm256_set1_ps(-kLn2Lo), r);
  __m256 p = _mm256_set1_ps(kP0);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP1));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP2));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP3));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP4));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP5));
  const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
  const __m256i n1 = _mm256_srai_epi32(n, 1), n2 = _mm256_sub_epi32(n, n1);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
  const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
  __m256 out = _mm256_mul_ps(_mm256_mul_ps(y, s1), s2);
  out = _mm256_blendv_ps(out, _mm256_set1_ps(INFINITY), over);
  out = _mm256_blendv_ps(out, _mm256_setzero_ps(), under);
  return _mm256_blendv_ps(out, x, nan);
}

}  // namespace vt::fast
