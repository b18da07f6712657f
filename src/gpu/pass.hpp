// A command buffer's pass as the encoders record it, the planner arranges it
// and the worker pool runs it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "gpu/device.hpp"
#include "kernels/abi.hpp"

namespace vt::gpu {

// Bytes of a copy or fill pass per work item.
constexpr std::size_t kCopyItem = std::size_t{1} << 20;

struct CommandBufferObj::Pass {
  enum class Kind : std::uint8_t { compute, copy, fill, host };
  Kind kind = Kind::compute;
  const kern::KernelCode* code = nullptr;
  kern::Launch launch;
  // The buffers bound (the command buffer holds them): plain pointers, so
  // queuing and releasing a pass moves no reference counts.
  std::array<const BufferObj*, kern::kMaxSlots> bound{};
  std::array<std::uint8_t, kern::kMaxSlots> bytes_at{};  // offset in params for bytes slots
  alignas(16) std::array<std::byte, 128> params{};
  std::uint64_t items = 0;
  std::size_t local_bytes = 0;
  std::uint8_t writes = 0;  // arguments written (compute passes)
  bool absorbed = false;    // taken over by a pass before it
  std::array<int, 2> epilogues{-1, -1};  // element-wise passes it took over
  int partner = -1;                      // a pass it computes alongside its own
  int chain = -1;                        // a one-item pass run once this one's items are done
  // Blit passes: copy src[src_off, +size) to dst[dst_off, ...); fill dst range.
  const BufferObj* src = nullptr;
  const BufferObj* dst = nullptr;
  std::size_t src_off = 0, dst_off = 0, size = 0;
  std::uint8_t value = 0;
  const std::function<void(std::uint64_t, std::uint64_t)>* host = nullptr;
};

}  // namespace vt::gpu
