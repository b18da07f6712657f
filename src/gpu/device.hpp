// The GPU operations the engine uses, carried out on the CPU: a device, one
// command queue, a library made from bytes held in the program, compute
// pipelines looked up by kernel name, buffers in host memory shared with the
// CPU, and command buffers whose compute and blit passes run in the order
// encoded, each seeing the writes of those before it.
//
// Objects are reference counted (shared_ptr): a command buffer holds every
// buffer bound in it until it completes, so releasing a buffer while passes
// that use it are queued is safe (a pass keeps only its pipeline's kernel
// code, which lives as long as the program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/abi.hpp"

namespace vt::gpu {

using kern::Dim3;

struct BufferObj;
struct LibraryObj;
struct FunctionObj;
struct PipelineObj;
struct CommandBufferObj;
struct DeviceObj;
struct QueueObj;

using Buffer = std::shared_ptr<BufferObj>;
using Library = std::shared_ptr<LibraryObj>;
using Function = std::shared_ptr<FunctionObj>;
using Pipeline = std::shared_ptr<PipelineObj>;
using CommandBuffer = std::shared_ptr<CommandBufferObj>;
using Device = std::shared_ptr<DeviceObj>;
using CommandQueue = std::shared_ptr<QueueObj>;

// Where buffer records and the handles that own them are allocated: a pool
// of their own, so that they lie together rather than spread among buffer
// contents on the heap. A decode step binds some 800 buffers; after the
// weight stream has gone through the caches and the TLB, records packed in
// a few pages cost the step far less than one cold page each. Never
// destroyed, as buffers may be released during exit.
std::pmr::memory_resource& record_memory();

// Host memory aligned to 64 bytes (whole cache lines, any vector load);
// large buffers are also offered transparent huge pages.
struct BufferObj {
  std::byte* data = nullptr;
  std::size_t length = 0;

  std::byte* contents() const { return data; }
  BufferObj();
  BufferObj(const BufferObj&) = delete;
  BufferObj& operator=(const BufferObj&) = delete;
  ~BufferObj();
};

// Buffers alive in the process: their records live in a pool of their own,
// out of a leak checker's sight, so tests count them.
std::size_t live_buffers();

struct FunctionObj {
  std::string name;
  std::uint32_t interface_id = 0;
};

struct PipelineObj {
  const kern::KernelCode* code = nullptr;
};

// Which CPU features the device needs and which vector paths it may take.
struct CpuFeatures {
  bool avx2 = false, fma = false, f16c = false, bmi2 = false;
  bool avx512 = false;  // F, BW, VL and DQ together
};
CpuFeatures detect_cpu();

// The system default device: none when the CPU lacks the baseline
// (AVX2, FMA, F16C, BMI2). Made once; later calls return the same device.
// Its worker count is the number of cores, or VANTOREL_THREADS when that is
// a whole number from 1 up.
Device system_default_device();
// A device for given features (tests: a CPU without the baseline gives none).
Device make_device(const CpuFeatures& cpu, unsigned workers);

struct DeviceObj : std::enable_shared_from_this<DeviceObj> {
  CpuFeatures cpu;

  CommandQueue new_command_queue();
  // Parses the bytes (copied); on failure returns none and sets *error.
  Library new_library_with_data(std::span<const std::uint8_t> bytes, std::string* error);
  Pipeline new_compute_pipeline_state(const Function& fn, std::string* error);
  // Uncleared contents; none when the memory cannot be had.
  Buffer new_buffer(std::size_t length);

  // Runs fn over [0, items) in chunks on the workers, outside any command
  // buffer (uploads use it to lay data out). Returns when all are done.
  void parallel_for(std::uint64_t items, const std::function<void(std::uint64_t, std::uint64_t)>& fn);

  // Worker threads that run a pass's threadgroups (the committing thread is
  // one of them). Benchmarks use this to compare one core with all.
  unsigned worker_count() const;
  void set_worker_count(unsigned n);

  // How the workers' last run went (a committed command buffer, or a
  // parallel_for): from its start to its end, and the part of that spent in
  // phases of passes that stream weights (the quantised products).
  // Benchmarks split a decode step's time with it.
  struct JobTiming {
    std::uint64_t run_ns = 0;
    std::uint64_t streaming_ns = 0;
  };
  JobTiming last_job_timing() const;

  struct Pool;
  std::unique_ptr<Pool> pool;
  explicit DeviceObj(const CpuFeatures& c, unsigned workers);
  ~DeviceObj();
};

struct LibraryObj {
  std::vector<FunctionObj> entries;
  // None when the library holds no function of that name.
  Function new_function_with_name(std::string_view name) const;
};

// Records passes; the engine uses one dispatch per encoder.
struct ComputeEncoder {
  CommandBufferObj* cb;
  void set_compute_pipeline_state(const Pipeline& p);
  void set_buffer(const Buffer& b, std::size_t offset, int index);
  void set_bytes(const void* bytes, std::size_t length, int index);
  void set_threadgroup_memory_length(std::size_t length, int index);
  // Validates the bindings against the kernel (a failed check on a bad one)
  // and queues one pass.
  void dispatch_threadgroups(Dim3 groups, Dim3 threads_per_group);
  void end_encoding();
};

struct BlitEncoder {
  CommandBufferObj* cb;
  // Both ranges must lie inside their buffers (failed check otherwise).
  void copy_from_buffer(const Buffer& src, std::size_t src_offset, const Buffer& dst,
                        std::size_t dst_offset, std::size_t size);
  void fill_buffer(const Buffer& b, std::size_t begin, std::size_t end, std::uint8_t value);
  void end_encoding();
};

struct QueueObj : std::enable_shared_from_this<QueueObj> {
  Device device;
  CommandBuffer command_buffer();

  // Pass storage of finished command buffers, reused by the next ones so a
  // decode step allocates nothing.
  struct Spare;
  std::unique_ptr<Spare> spare;
  QueueObj();
  ~QueueObj();
};

struct CommandBufferObj {
  enum class Status { not_enqueued, committed, completed };

  ComputeEncoder compute_command_encoder();
  BlitEncoder blit_command_encoder();
  // Runs every queued pass, in order, on the device's workers.
  void commit();
  // Returns once every pass has completed.
  void wait_until_completed();
  Status status() const { return status_; }
  std::size_t pass_count() const;

  struct Pass;
  struct Impl;
  std::unique_ptr<Impl> impl;
  std::weak_ptr<QueueObj> queue;
  Status status_ = Status::not_enqueued;
  CommandBufferObj();
  ~CommandBufferObj();
};

}  // namespace vt::gpu
