// The pass planner: arranges a committed command buffer's passes for the
// worker pool. Commit calls these in the order below, each on what the ones
// before it left.
#pragma once

#include <cstddef>
#include <vector>

#include "gpu/pass.hpp"

namespace vt::gpu {

// Lets each compute pass take over the one after it where its kernel can.
void fuse_passes(std::vector<CommandBufferObj::Pass>& passes);

// Lets a pass compute the next one alongside its own, item by item, where
// its kernel can (two products of one input): an element-wise pass that
// combines both outputs can then follow block by block instead of waiting
// for a phase of its own.
void pair_passes(std::vector<CommandBufferObj::Pass>& passes);

// Lets a pass that completes its output in blocks take over the element-wise
// passes right after it (a bias, a cast, a residual addition), provided they
// cover exactly its output and write nothing it reads: they then run on each
// block as soon as it is done, instead of in a phase of their own.
void absorb_elementwise(std::vector<CommandBufferObj::Pass>& passes);

// Splits the passes into phases of consecutive, mutually independent passes:
// the passes of one phase may run at the same time; a phase starts once the
// one before it has finished. Sets where each phase starts (and one past
// the end).
//
// A one-item pass that depends on exactly one pass of the phase (a rotation
// of a product's output, a cache append of the rotated row, the norm of a
// residual that a product has just added to) joins that pass as its chain:
// the worker that completes the pass's last item runs it right after, so it
// needs no phase boundary of its own. Chains may follow chains.
void plan_phases(std::vector<CommandBufferObj::Pass>& passes, std::vector<std::size_t>& starts);

}  // namespace vt::gpu
