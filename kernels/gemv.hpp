// Layouts of the 4-bit quantised product's data as its kernels read them.
//
// Model files store the indices input-major (byte i*(oc/2) + o/2, even row in
// the low nibble) and the codebooks entry-major (centroid j of row o at
// j*oc + o). When the product's column groups split ic into equal chunks of
// a multiple of 8 inputs (ic = gs*chunk), the upload regroups both so that a
// row's data sits together:
//   - indices: for row o, step k (inputs 8k..8k+7 of every group), group g:
//     one 32-bit word whose nibble s is the index of input g*chunk + 8k + s
//     (steps = chunk/8), at word (((o/2)*steps + k)*2 + o%2)*gs + g: two
//     neighbouring rows interleave step by step, so the two rows a kernel
//     works on together form one sequential stream. Same byte count as the
//     file.
//   - codebooks: row o's 16 centroids as f32 at o*16 (each the f16 value
//     widened exactly), as the file itself stores them.
// Otherwise both stay as in the file (codebooks as f16) and the kernels follow
// the threadgroup layout literally. The kernels tell the two apart by the
// same rule, from ic and the group count of the dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/half.hpp"

namespace vt::kern {

struct Gemv4Layout {
  bool grouped = false;
  std::uint64_t chunk = 0;  // inputs per column group
  std::uint64_t steps = 0;  // chunk / 8 when grouped
};

Gemv4Layout gemv4_layout(std::int64_t ic, std::uint64_t gs);

// The grouped layout keeps each row pair's codebooks (as f32) right before
// the pair's index words, so a product reads a single stream and nothing
// goes into the separate codebook buffer; the file's layout keeps its f16
// codebooks apart.
std::uint64_t gemv4_packed_bytes(std::int64_t ic, std::int64_t oc, std::uint64_t gs);
inline std::uint64_t gemv4_cb_bytes(std::int64_t ic, std::int64_t oc, std::uint64_t gs) {
  return gemv4_layout(ic, gs).grouped ? 0 : static_cast<std::uint64_t>(oc) * 16 * 2;
}

// Writes the kernels' form of a matrix given in the file's layout (codebook
// values already rounded to f16) into packed (gemv4_packed_bytes) and cb
// (gemv4_cb_bytes).
void gemv4_pack(std::span<const std::uint8_t> indices, std::span<const half_bits> codebook,
                std::int64_t ic, std::int64_t oc, std::uint64_t gs, std::uint8_t* packed,
                std::byte* cb);

// The same in independent parts, so uploads can spread it over threads:
// part p of gemv4_pack_parts(oc) writes its own share of packed and cb.
std::uint64_t gemv4_pack_parts(std::int64_t oc);
void gemv4_pack_part(std::span<const std::uint8_t> indices, std::span<const half_bits> codebook,
                     std::int64_t ic, std::int64_t oc, std::uint64_t gs, std::uint8_t* packed,
                     std::byte* cb, std::uint64_t part);

}  // namespace vt::kern
