// Helpers shared by the kernel sources: argument checks for the validate
// functions, and the loop over threadgroups for kernels whose items are
// threadgroups.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/check.hpp"
#include "kernels/abi.hpp"
#include "kernels/fastmath.hpp"
#include "kernels/half.hpp"
#include "kernels/params.hpp"

namespace vt::kern {

inline std::string arg_msg(std::string_view kernel, int index, std::string_view what) {
  return std::string(kernel) + ": argument " + std::to_string(index) + " " + std::string(what);
}

// Buffer i must be bound and hold at least bytes bytes.
inline void need_buffer(const Launch& l, std::string_view k, int i, std::uint64_t bytes) {
  check(l.slot[i].kind == SlotKind::buffer, [&] { return arg_msg(k, i, "must be a buffer"); });
  check(l.slot[i].size >= bytes, [&] {
    return arg_msg(k, i, "holds " + std::to_string(l.slot[i].size) + " bytes, needs " +
                             std::to_string(bytes));
  });
}

// Argument i must be parameter bytes of exactly sizeof(T).
template <class T>
const T& need_params(const Launch& l, std::string_view k, int i) {
  check(l.slot[i].kind == SlotKind::bytes && l.slot[i].size == sizeof(T), [&] {
    return arg_msg(k, i, "must be " + std::to_string(sizeof(T)) + " parameter bytes");
  });
  return l.params<T>(i);
}

inline void need_tg(const Launch& l, std::string_view k, int i, std::uint64_t bytes) {
  check(l.tg_len[i] >= bytes, [&] {
    return std::string(k) + ": threadgroup memory " + std::to_string(i) + " needs " +
           std::to_string(bytes) + " bytes";
  });
}

inline void need_threads(const Launch& l, std::string_view k, Dim3 t) {
  check(l.threads == t, [&] {
    return std::string(k) + ": threads per threadgroup must be (" + std::to_string(t.x) + ", " +
           std::to_string(t.y) + ", " + std::to_string(t.z) + ")";
  });
}

inline void need(bool cond, std::string_view k, std::string_view what) {
  check(cond, [&] { return std::string(k) + ": " + std::string(what); });
}

// Global thread positions covered by the grid along x.
inline std::uint64_t grid_x(const Launch& l) {
  return std::uint64_t{l.groups.x} * l.threads.x;
}

inline std::uint64_t u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

inline void need_1d(const Launch& l, std::string_view k) {
  need(l.groups.y == 1 && l.groups.z == 1 && l.threads.y == 1 && l.threads.z == 1, k,
       "a one-dimensional grid is required");
}

// Elements a one-dimensional grid reaches of n: buffers must hold that many.
inline std::uint64_t reached(const Launch& l, std::int64_t n) { return std::min(u64(n), grid_x(l)); }

// The element range of threadgroups [begin, end) of a one-dimensional grid,
// clipped to n.
struct Range {
  std::int64_t lo, hi;
};
inline Range elements(const Launch& l, std::uint64_t begin, std::uint64_t end, std::int64_t n) {
  const std::int64_t t = l.threads.x;
  const std::int64_t lo = static_cast<std::int64_t>(begin) * t;
  const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(end) * t, n);
  return {lo, std::max(lo, hi)};
}

// Asks for the lines of [from, from + bytes) at once rather than one demand
// miss at a time.
inline void prefetch_lines(const void* from, std::uint64_t bytes) {
  const auto* p = static_cast<const char*>(from);
  for (std::uint64_t off = 0; off < bytes; off += 64) _mm_prefetch(p + off, _MM_HINT_T0);
}

template <auto Group>
void per_group(const Launch& l, std::uint64_t begin, std::uint64_t end, const Scratch& s) {
  for (std::uint64_t i = begin; i < end; ++i) Group(l, group_of(l, i), s);
}

}  // namespace vt::kern
