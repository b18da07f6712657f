// The engine's GPU layer: the process-wide context, device vectors, command
// batching, the quantised linear layer and the operations of a decode step.
//
// How the engine uses it:
//  - Own every device vector as a DevF32 / DevHalf (DevF32::from_host,
//    DevF32::alloc, DevHalf::alloc) and every matrix as a QuantLinear
//    (QuantLinear::new_k). Releasing a vector drains first; releasing a matrix
//    does not need to (queued passes keep their buffers alive anyway).
//  - A step only queues: QuantLinear::forward, rmsnorm, vadd, copy_cast_from,
//    resadd, silu_mul, rope, backend::op_cache_append and op_attn each add one
//    or two passes to the open command buffer; nothing runs until
//    backend::drain, which runs them in order and returns when they are done.
//  - Touch buffer contents from the CPU only after a drain (copy_from_host and
//    DevF32::from_host drain themselves; read the logits after drain()).
//  - Everything here is called from one thread at a time. Every operation
//    creates the context on first use; a failed creation is a failed check and
//    the next use tries again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/check.hpp"
#include "gpu/device.hpp"
#include "kernels/half.hpp"
#include "kernels/params.hpp"

namespace vt {

// The process-wide GPU context.
struct GpuCtx {
  struct YpartCache {
    gpu::Buffer buf;
    std::uint64_t capacity = 0;  // in f32 elements
  };

  gpu::Device device;
  gpu::CommandQueue queue;
  std::unordered_map<std::string, gpu::Pipeline> pipelines;
  Locked<gpu::CommandBuffer> current_cb;
  Locked<YpartCache> ypart_cache;

  // The pipeline of a kernel; a name without one is a failed check
  // "no entry found for key".
  const gpu::Pipeline& pipeline(std::string_view name) const;

  // Builds a context on a device from library bytes: a missing device, a
  // library the device refuses, a kernel the library lacks or a pipeline that
  // cannot be built each stop with their failed check.
  static std::unique_ptr<GpuCtx> create(gpu::Device device, std::span<const std::uint8_t> library);
};

// The most column groups a product is split into: a scratch of at most
// 1 KiB per output row (150 MiB for a 152k-entry vocabulary, less than the
// output head's own weights from a model width of 2048 up), and already 256
// threadgroups for the narrowest product.
inline constexpr std::uint64_t kMaxGroups = 256;

// The summation settings of the quantised product, read once per process.
struct GemvSettings {
  std::uint64_t gs = 16;    // column groups
  std::uint64_t mode = 2;   // 2: partial sums and a fixed-order reduction
};

namespace backend {

// The context, created on first use from the system device and the library
// built into the program.
GpuCtx& ctx();

// How ctx() makes the context. Tests put another maker in place before the
// first use to see a creation fail; returns the maker it replaces.
using ContextMaker = std::unique_ptr<GpuCtx> (*)();
ContextMaker replace_context_maker(ContextMaker maker);

// An owned device buffer.
struct BufHandle {
  gpu::Buffer buf;
};
struct DevFree {
  void operator()(BufHandle* h) const;
};
using DevBuf = std::unique_ptr<BufHandle, DevFree>;

// A new buffer of that many bytes, contents not cleared. A buffer the device
// cannot provide is a failed check.
BufHandle* alloc_bytes(std::size_t bytes);
// Drains, then releases the buffer and the handle.
void dev_free(BufHandle* h);

// A new reference to the open command buffer, opened if none is.
gpu::CommandBuffer cur_cb();
// Commits the open command buffer, if any, and waits until it has completed.
void drain();
// The shared partial-sum scratch, holding at least n f32 values.
gpu::Buffer ypart(std::uint64_t n);

// The settings: from the environment at the first call, then fixed.
const GemvSettings& gemv_settings();
// How the two variables are read (null = unset). Exposed for tests.
GemvSettings parse_gemv_settings(const char* deterministic, const char* gs);
// An unsigned 64-bit decimal: optional '+', then ASCII digits only; anything
// else (or a value above 2^64 - 1) gives fallback.
std::uint64_t parse_u64_or(const char* text, std::uint64_t fallback);

}  // namespace backend

// Owned device vectors of n f32 / f16 values (n below 2^31).
struct DevF32 {
  backend::DevBuf buf;
  std::size_t n = 0;

  static DevF32 alloc(std::size_t n);                     // contents not cleared
  static DevF32 from_host(std::span<const float> values);  // drains, then writes
  // The CPU view; use only after a drain.
  float* data() const { return reinterpret_cast<float*>(buf->buf->contents()); }
  std::span<float> host() const { return {data(), n}; }
};

struct DevHalf {
  backend::DevBuf buf;
  std::size_t n = 0;

  static DevHalf alloc(std::size_t n);
  half_bits* data() const { return reinterpret_cast<half_bits*>(buf->buf->contents()); }
  std::span<half_bits> host() const { return {data(), n}; }
};

// Drains, then writes row into x as f16 (round to nearest, ties to even).
// The row must have x's length.
void copy_from_host(DevHalf& x, std::span<const float> row);

// The device side of a quantised matrix: packed 4-bit indices and per-row
// codebooks, laid out for the summation settings it was uploaded with (the
// process-wide ones). Releasing it does not drain: a queued pass keeps its
// buffers alive until it has run.
struct QLin {
  gpu::Buffer packed;
  gpu::Buffer cb;
  std::int32_t ic = 0;
  std::int32_t oc = 0;
  std::uint32_t k = 16;
  GemvSettings settings;
};

// A codebook-quantised matrix: ic inputs, oc outputs, 16 centroids per output.
struct QuantLinear {
  QLin qlin;
  std::size_t ic = 0;
  std::size_t oc = 0;
  std::size_t k = 16;

  // indices: (oc/2)*ic bytes, input-major, two rows per byte (even row in the
  // low nibble); codebook: 16*oc values, centroid j of row o at j*oc + o.
  static QuantLinear new_k(std::span<const std::uint8_t> indices, std::span<const float> codebook,
                           std::size_t ic, std::size_t oc);
  // The same with given settings instead of the process-wide ones (tests
  // compare summation paths within one process).
  static QuantLinear new_k(std::span<const std::uint8_t> indices, std::span<const float> codebook,
                           std::size_t ic, std::size_t oc, const GemvSettings& settings);
  // Queues out = W * in.
  void forward(const DevHalf& in, DevF32& out) const;
};

namespace backend {

// Queues y = q * x (two passes), without length checks.
void qlinear_forward_dev(const QLin& q, const DevHalf& x, DevF32& y);
// Releases the two buffers without draining.
void qlinear_free(QLin& q);

// One rmsnorm_k pass of one threadgroup over n values.
void op_rmsnorm(const DevHalf& x, const DevF32& w, DevHalf& out, std::int32_t n, float eps);

// One pass of an element-wise kernel: the buffers at 0, 1 (, 2), the
// parameter bytes after them, ceil(count/256) threadgroups of 256 threads.
void dispatch1d(std::string_view kernel, std::initializer_list<const BufHandle*> buffers,
                std::span<const std::byte> params, std::int32_t count);

// Copies row halves of src into row pos of cache (one blit pass). A row
// that would reach past the cache is a failed check.
void op_cache_append(DevHalf& cache, const DevHalf& src, std::int32_t pos, std::int32_t row);

}  // namespace backend

// The operations of a decode step; each checks its lengths and queues one pass.
void rmsnorm(const DevHalf& x, const DevF32& w, DevHalf& out, float eps);
void vadd(DevF32& a, const DevF32& b);                    // a += b
void copy_cast_from(DevHalf& dst, const DevF32& src);     // dst = f16(src)
void resadd(DevHalf& x, const DevF32& delta);             // x = f16(x + delta)
void silu_mul(const DevF32& g, const DevF32& u, DevHalf& h);  // h = f16(silu(g) * u)
void rope(DevHalf& v, const DevF32& inv_freq, std::size_t pos, std::size_t heads,
          std::size_t head_dim);
// Attention of every query head over cache rows 0 to p.seqlen - 1.
void op_attn(const DevHalf& q_h, const DevHalf& k_cache, const DevHalf& v_cache, DevHalf& att_h,
             const AttnParams& p);

}  // namespace vt
