// The command queue, command buffers and their encoders. Encoders record
// passes; commit plans them and runs them on the device's worker pool.
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/check.hpp"
#include "gpu/device.hpp"
#include "gpu/pass.hpp"
#include "gpu/planner.hpp"
#include "gpu/pool.hpp"

namespace vt::gpu {

struct CommandBufferObj::Impl {
  Device device;
  std::vector<Pass> passes;
  std::size_t last_count = 0;  // passes the last command buffer with this Impl held
  // Every buffer bound in the passes, held until they have run. A step binds
  // the same activations and scratch many times over: `recent` remembers
  // buffers held lately (by address; each one is in `held`), so most
  // bindings touch no reference count.
  std::vector<Buffer> held;
  std::array<const BufferObj*, 64> recent{};
  std::vector<std::size_t> phase_starts;  // the plan: where each phase starts
  // The compute encoder's state, kept between its calls.
  const kern::KernelCode* code = nullptr;  // the pipeline's (kernel code outlives every pipeline)
  std::array<kern::Slot, kern::kMaxSlots> slots{};
  std::array<const BufferObj*, kern::kMaxSlots> bound{};
  std::array<std::byte, 128> params{};
  std::array<std::uint8_t, kern::kMaxSlots> bytes_at{};
  std::size_t params_used = 0;
  std::array<std::uint32_t, kern::kMaxTgMem> tg_len{};
  bool encoding = false;
};

namespace {
void hold(CommandBufferObj::Impl& s, const Buffer& b) {
  const auto at = reinterpret_cast<std::uintptr_t>(b.get());
  const BufferObj*& seen = s.recent[((at >> 4) ^ (at >> 10)) % s.recent.size()];
  if (seen == b.get()) return;
  seen = b.get();
  s.held.push_back(b);
}

void release_held(CommandBufferObj::Impl& s) {
  s.held.clear();
  s.recent = {};
}

}  // namespace

CommandQueue DeviceObj::new_command_queue() {
  auto q = std::make_shared<QueueObj>();
  // The queue holds the device; the device never holds a queue.
  q->device = shared_from_this();
  return q;
}

struct QueueObj::Spare {
  std::mutex mutex;
  std::vector<std::unique_ptr<CommandBufferObj::Impl>> impls;
};

QueueObj::QueueObj() : spare(std::make_unique<Spare>()) {}
QueueObj::~QueueObj() = default;

CommandBuffer QueueObj::command_buffer() {
  heads_up(*device->pool);
  auto cb = std::make_shared<CommandBufferObj>();
  {
    std::lock_guard<std::mutex> lock(spare->mutex);
    if (!spare->impls.empty()) {
      cb->impl = std::move(spare->impls.back());
      spare->impls.pop_back();
    }
  }
  if (!cb->impl) cb->impl = std::make_unique<CommandBufferObj::Impl>();
  // The passes will be written where the last command buffer's were, most
  // likely as many again (a decode step), and a step's weight stream has
  // since pushed those lines out of this core's caches. Asking for all of
  // them at once, for writing, overlaps their misses instead of meeting them
  // pass by pass: about 12 us less encoding a step on the 1.1B test shape.
  const auto* at = reinterpret_cast<const char*>(cb->impl->passes.data());
  for (std::size_t off = 0; off < cb->impl->last_count * sizeof(CommandBufferObj::Pass); off += 64)
    __builtin_prefetch(at + off, 1, 3);
  cb->impl->device = device;
  cb->queue = weak_from_this();
  return cb;
}

CommandBufferObj::CommandBufferObj() = default;

CommandBufferObj::~CommandBufferObj() {
  const auto q = queue.lock();
  if (!q || !impl) return;
  impl->passes.clear();
  release_held(*impl);
  impl->encoding = false;
  std::lock_guard<std::mutex> lock(q->spare->mutex);
  if (q->spare->impls.size() < 4) q->spare->impls.push_back(std::move(impl));
}

std::size_t CommandBufferObj::pass_count() const { return impl->passes.size(); }

namespace {
void reset_compute_state(CommandBufferObj::Impl& s) {
  s.code = nullptr;
  s.slots = {};
  s.bound = {};
  s.params_used = 0;
  s.tg_len = {};
}
}  // namespace

ComputeEncoder CommandBufferObj::compute_command_encoder() {
  check(status_ == Status::not_enqueued && !impl->encoding, "command buffer is not open for encoding");
  reset_compute_state(*impl);
  impl->encoding = true;
  return ComputeEncoder{this};
}

BlitEncoder CommandBufferObj::blit_command_encoder() {
  check(status_ == Status::not_enqueued && !impl->encoding, "command buffer is not open for encoding");
  impl->encoding = true;
  return BlitEncoder{this};
}

namespace {

// A refused encoder call ends the encoder, so the command buffer stays open
// for the next one (what was queued before stays queued).
struct EndOnFailure {
  CommandBufferObj::Impl& s;
  int uncaught = std::uncaught_exceptions();
  ~EndOnFailure() {
    if (std::uncaught_exceptions() > uncaught) s.encoding = false;
  }
};

void check_index(int index, int limit, std::string_view what) {
  check(index >= 0 && index < limit, [&] { return std::string(what) + " index out of range"; });
}
}  // namespace

void ComputeEncoder::set_compute_pipeline_state(const Pipeline& p) {
  const EndOnFailure end_on_failure{*cb->impl};
  check(p != nullptr, "no compute pipeline");
  cb->impl->code = p->code;
}

void ComputeEncoder::set_buffer(const Buffer& b, std::size_t offset, int index) {
  auto& s = *cb->impl;
  const EndOnFailure end_on_failure{s};
  check_index(index, kern::kMaxSlots, "buffer");
  check(b != nullptr && offset <= b->length, "buffer binding out of range");
  hold(s, b);
  s.bound[index] = b.get();
  s.slots[index] = {kern::SlotKind::buffer, b->data + offset, b->length - offset};
}

void ComputeEncoder::set_bytes(const void* bytes, std::size_t length, int index) {
  auto& s = *cb->impl;
  const EndOnFailure end_on_failure{s};
  check_index(index, kern::kMaxSlots, "bytes");
  const std::size_t at = (s.params_used + 15) / 16 * 16;
  check(at <= s.params.size() && length <= s.params.size() - at, "parameter bytes of a pass exceed 128 bytes");
  std::memcpy(s.params.data() + at, bytes, length);
  s.params_used = at + length;
  s.bound[index] = nullptr;
  s.bytes_at[index] = static_cast<std::uint8_t>(at);
  s.slots[index] = {kern::SlotKind::bytes, nullptr, length};
}

void ComputeEncoder::set_threadgroup_memory_length(std::size_t length, int index) {
  const EndOnFailure end_on_failure{*cb->impl};
  check_index(index, kern::kMaxTgMem, "threadgroup memory");
  check(length <= (std::size_t{1} << 30), "threadgroup memory length too large");
  cb->impl->tg_len[index] = static_cast<std::uint32_t>(length);
}

void ComputeEncoder::dispatch_threadgroups(Dim3 groups, Dim3 threads) {
  auto& s = *cb->impl;
  const EndOnFailure end_on_failure{s};
  check(s.code != nullptr, "dispatch without a compute pipeline");
  check(threads.count() >= 1 && threads.count() <= 1024, "threads per threadgroup must be 1 to 1024");
  auto& p = s.passes.emplace_back();
  p.kind = CommandBufferObj::Pass::Kind::compute;
  p.code = s.code;
  p.bound = s.bound;
  p.params = s.params;
  p.bytes_at = s.bytes_at;
  p.launch.slot = s.slots;
  for (int i = 0; i < kern::kMaxSlots; ++i)
    if (p.launch.slot[i].kind == kern::SlotKind::bytes) p.launch.slot[i].data = p.params.data() + p.bytes_at[i];
  p.launch.tg_len = s.tg_len;
  p.launch.groups = groups;
  p.launch.threads = threads;
  p.launch.avx512 = s.device->cpu.avx512;
  try {
    p.code->validate(p.launch);
  } catch (...) {
    s.passes.pop_back();
    throw;
  }
  p.items = kern::item_count(*p.code, p.launch);
  p.local_bytes = p.code->local_bytes ? p.code->local_bytes(p.launch) : 0;
  p.writes = p.code->writes;
}

void ComputeEncoder::end_encoding() { cb->impl->encoding = false; }

void BlitEncoder::copy_from_buffer(const Buffer& src, std::size_t src_offset, const Buffer& dst,
                                   std::size_t dst_offset, std::size_t size) {
  const EndOnFailure end_on_failure{*cb->impl};
  check(src && dst, "copy needs two buffers");
  check(src_offset <= src->length && size <= src->length - src_offset, "copy source range out of bounds");
  check(dst_offset <= dst->length && size <= dst->length - dst_offset, "copy destination range out of bounds");
  auto& p = cb->impl->passes.emplace_back();
  p.kind = CommandBufferObj::Pass::Kind::copy;
  hold(*cb->impl, src);
  hold(*cb->impl, dst);
  p.src = src.get();
  p.dst = dst.get();
  p.src_off = src_offset;
  p.dst_off = dst_offset;
  p.size = size;
  p.items = (size + kCopyItem - 1) / kCopyItem;
}

void BlitEncoder::fill_buffer(const Buffer& b, std::size_t begin, std::size_t end, std::uint8_t value) {
  const EndOnFailure end_on_failure{*cb->impl};
  check(b != nullptr && begin <= end && end <= b->length, "fill range out of bounds");
  auto& p = cb->impl->passes.emplace_back();
  p.kind = CommandBufferObj::Pass::Kind::fill;
  hold(*cb->impl, b);
  p.dst = b.get();
  p.dst_off = begin;
  p.size = end - begin;
  p.value = value;
  p.items = (p.size + kCopyItem - 1) / kCopyItem;
}

void BlitEncoder::end_encoding() { cb->impl->encoding = false; }

void CommandBufferObj::commit() {
  check(status_ == Status::not_enqueued, "command buffer committed twice");
  status_ = Status::committed;
  auto& passes = impl->passes;
  // Parameter bytes live inside each pass; the pass list has stopped moving.
  for (auto& p : passes)
    for (int i = 0; i < kern::kMaxSlots; ++i)
      if (p.launch.slot[i].kind == kern::SlotKind::bytes) p.launch.slot[i].data = p.params.data() + p.bytes_at[i];
  fuse_passes(passes);
  pair_passes(passes);
  absorb_elementwise(passes);
  if (!passes.empty()) {
    plan_phases(passes, impl->phase_starts);
    run_passes(*impl->device->pool, passes, impl->phase_starts);
  }
  // Completed: the buffers it used may go now.
  impl->last_count = passes.size();
  passes.clear();
  release_held(*impl);
  status_ = Status::completed;
}

void CommandBufferObj::wait_until_completed() {
  // Commit runs the work to completion before it returns.
}

}  // namespace vt::gpu
