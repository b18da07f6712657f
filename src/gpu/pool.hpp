// What command buffers need of the device's worker pool (pool.cpp): a job to
// run, and a word that one is being encoded.
#pragma once

#include <cstddef>
#include <vector>

#include "gpu/device.hpp"
#include "gpu/pass.hpp"

namespace vt::gpu {

// Runs the passes on the workers, phase by phase (phase k: passes
// phase_starts[k] .. phase_starts[k+1]-1), and returns once all have run;
// rethrows the first failure of a pass.
void run_passes(DeviceObj::Pool& pool, std::vector<CommandBufferObj::Pass>& passes,
                const std::vector<std::size_t>& phase_starts);

// A command buffer is being encoded: sleeping workers get up and spin, so
// they are awake when it is committed.
void heads_up(DeviceObj::Pool& pool);

}  // namespace vt::gpu
