// The GPU context, device vectors, command batching, the quantised linear
// layer and the operations of a decode step.
#include "gpu/backend.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <mutex>

#include "kernels/gemv.hpp"

namespace vt {

namespace {

// A text in double quotes with its quotes and backslashes escaped.
std::string quoted(std::string_view s) {
  // Builds the text with a backslash put before every quote and backslash, so a"b becomes "a\"b"
  // with its outer quotes added.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Formats a failed check's message as msg (actual A, expected B), using std::to_string, so A and B
// must be arithmetic types.
template <class A, class B>
std::string both(std::string_view msg, A actual, B expected) {
  return std::string(msg) + " (actual " + std::to_string(actual) + ", expected " + std::to_string(expected) + ")";
}

// 2^31 - 1, the largest length that fits the int32 counts and dimensions handed to the kernels;
// len32 and the int32 casts below rely on it.
constexpr std::uint64_t kMaxElements = (std::uint64_t{1} << 31) - 1;

}  // namespace

// ---- the context -------------------------------------------------------------------
const gpu::Pipeline& GpuCtx::pipeline(std::string_view name) const {
  // The string_view is copied into a std::string because the map is keyed by std::string.
  const auto it = pipelines.find(std::string(name));
  check(it != pipelines.end(), "no entry found for key");
  return it->second;
}

// Kernels are resolved in the order kern::kernel_code() lists them, so the first one missing from
// the library is the one reported; a partly built context is discarded when a check throws.
std::unique_ptr<GpuCtx> GpuCtx::create(gpu::Device device, std::span<const std::uint8_t> library) {
  check(device != nullptr, "no Metal device");
  auto ctx = std::make_unique<GpuCtx>();
  ctx->device = device;
  ctx->queue = device->new_command_queue();
  std::string error;
  const gpu::Library lib = device->new_library_with_data(library, &error);
  // The library call fills error, which is quoted into the message.
  check(lib != nullptr, [&] { return "failed to load kernels.metallib: " + quoted(error); });
  for (const auto& code : kern::kernel_code()) {
    const std::string name(code.name);
    const gpu::Function fn = lib->new_function_with_name(name);
    check(fn != nullptr,
          [&] { return "missing kernel: " + quoted("Function '" + name + "' does not exist"); });
    gpu::Pipeline p = device->new_compute_pipeline_state(fn, &error);
    check(p != nullptr, [&] { return "pipeline creation failed: " + quoted(error); });
    // Keyed by kernel name, which is what pipeline() and the static lookups below search for.
    ctx->pipelines[name] = std::move(p);
  }
  return ctx;
}

namespace backend {

namespace {
std::unique_ptr<GpuCtx> make_system_context() {
  // The default maker that context_maker starts with.
  return GpuCtx::create(gpu::system_default_device(), kern::embedded_library());
}
// An atomic function pointer, so a test can swap the maker without a lock.
std::atomic<ContextMaker> context_maker{make_system_context};
}  // namespace

// exchange returns the previous maker, so a test can put it back afterwards.
ContextMaker replace_context_maker(ContextMaker maker) { return context_maker.exchange(maker); }

GpuCtx& ctx() {
  // Created once; a failed creation leaves nothing behind and the next call
  // tries again.
  static std::atomic<GpuCtx*> created{nullptr};
  static std::mutex creating;
  // The fast path: an acquire load that pairs with the release store below, so a non-null pointer
  // is seen only with a fully built context.
  if (GpuCtx* c = created.load(std::memory_order_acquire)) return *c;
  std::lock_guard<std::mutex> lock(creating);
  // Checked again under the lock, so two first callers cannot both create a context.
  if (GpuCtx* c = created.load(std::memory_order_relaxed)) return *c;
  // If the maker throws, nothing is stored, created stays null and the next call runs the maker
  // again. The context is released and never deleted: it lives until the program ends.
  GpuCtx* c = context_maker.load()().release();
  created.store(c, std::memory_order_release);
  return *c;
}

// ---- buffers and batching ----------------------------------------------------------
namespace {
gpu::Buffer new_buffer(GpuCtx& c, std::uint64_t bytes) {
  gpu::Buffer b = c.device->new_buffer(bytes);
  check(b != nullptr, [&] { return "device buffer of " + std::to_string(bytes) + " bytes could not be allocated"; });
  return b;
}
}  // namespace

BufHandle* alloc_bytes(std::size_t bytes) {
  gpu::Buffer b = new_buffer(ctx(), bytes);
  // The handle comes from gpu::record_memory(), so it must be destroyed through the same resource,
  // which dev_free does.
  return std::pmr::polymorphic_allocator<>(&gpu::record_memory()).new_object<BufHandle>(BufHandle{std::move(b)});
}

void dev_free(BufHandle* h) {
  // Drains first so that every queued pass binding this vector has run before the handle goes.
  drain();
  std::pmr::polymorphic_allocator<>(&gpu::record_memory()).delete_object(h);
}

// The deleter of DevBuf, so every DevF32 or DevHalf that goes away frees through dev_free and
// drains.
void DevFree::operator()(BufHandle* h) const { dev_free(h); }

gpu::CommandBuffer cur_cb() {
  GpuCtx& c = ctx();
  // The command buffer opens lazily, so every operation queued between two drains lands in the
  // same buffer; the caller gets its own shared reference.
  return c.current_cb.update_whole_or_not([&](gpu::CommandBuffer& slot) {
    if (!slot) slot = c.queue->command_buffer();
    return slot;
  });
}

void drain() {
  // A command buffer that fails while it runs is reported to the caller, but
  // the slot is already empty and consistent: the failure must not leave the
  // lock broken, or every later drain (each release of a vector) would fail.
  ctx().current_cb.update_whole_or_not([](gpu::CommandBuffer& slot) {
    // The slot is emptied before commit. Even if commit throws, the next cur_cb opens a fresh
    // buffer and does not reuse the failed one.
    const gpu::CommandBuffer cb = std::move(slot);
    slot = nullptr;
    if (!cb) return;
    cb->commit();
    cb->wait_until_completed();
  });
}

gpu::Buffer ypart(std::uint64_t n) {
  GpuCtx& c = ctx();
  return c.ypart_cache.update_whole_or_not([&](auto& cache) {
    // The scratch only grows. For example, gs 16 and oc 2048 ask for 32768 floats (128 KiB), and a
    // later request of 4096 floats reuses that buffer.
    if (!cache.buf || cache.capacity < n) {
      // Guards the multiplication by 4 just below.
      check(n <= (~std::uint64_t{0}) / 4, "partial-sum scratch too large");
      cache.buf = new_buffer(c, 4 * n);
      cache.capacity = n;
    }
    return cache.buf;
  });
}

// ---- settings ----------------------------------------------------------------------
std::uint64_t parse_u64_or(const char* text, std::uint64_t fallback) {
  if (!text) return fallback;
  const char* p = text;
  if (*p == '+') ++p;
  // An empty text or a lone '+' has no digits, so it falls back.
  if (*p == '\0') return fallback;
  std::uint64_t v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return fallback;
    const std::uint64_t d = static_cast<std::uint64_t>(*p - '0');
    // v * 10 + d fits in 64 bits exactly when v <= (max - d) / 10. With "18446744073709551616",
    // the last step has v = 1844674407370955161 and d = 6, and the bound is 1844674407370955160,
    // so the text falls back. A final 5 instead would pass.
    if (v > (~std::uint64_t{0} - d) / 10) return fallback;
    v = v * 10 + d;
  }
  return v;
}

GemvSettings parse_gemv_settings(const char* deterministic, const char* gs) {
  GemvSettings s;
  // An unset or unparsable mode gives 2. Mode 1 forces a single group, which sends every product
  // down the single-pass path of qlinear_forward_dev.
  s.mode = parse_u64_or(deterministic, 2);
  if (s.mode == 1) {
    s.gs = 1;
    return s;
  }
  s.gs = parse_u64_or(gs, 16);
  // 0 groups would compute nothing (every product all zeros), and more than
  // kMaxGroups would ask for a partial-sum scratch of gs * oc floats that
  // need not fit in memory (100 million groups want 100 GB for 256 outputs),
  // failing every product: both count as unparsable.
  if (s.gs == 0 || s.gs > kMaxGroups) s.gs = 16;
  return s;
}

// A function-local static is initialised once, even with concurrent first callers, so changing the
// environment later has no effect.
const GemvSettings& gemv_settings() {
  static const GemvSettings s =
      parse_gemv_settings(std::getenv("VANTOREL_DETERMINISTIC"), std::getenv("VANTOREL_GS"));
  return s;
}

}  // namespace backend

// ---- device vectors ------------------------------------------------------------------
DevF32 DevF32::alloc(std::size_t n) {
  // The bound also keeps 4 * n from overflowing.
  check(n <= kMaxElements, [&] { return both("vector length exceeds the 32-bit limit", n, kMaxElements); });
  return {backend::DevBuf(backend::alloc_bytes(4 * n)), n};
}

DevF32 DevF32::from_host(std::span<const float> values) {
  DevF32 v = alloc(values.size());
  backend::drain();
  // An empty input allocates a zero-length vector and skips the copy.
  if (!values.empty()) std::memcpy(v.data(), values.data(), values.size_bytes());
  return v;
}

DevHalf DevHalf::alloc(std::size_t n) {
  check(n <= kMaxElements, [&] { return both("vector length exceeds the 32-bit limit", n, kMaxElements); });
  return {backend::DevBuf(backend::alloc_bytes(2 * n)), n};
}

void copy_from_host(DevHalf& x, std::span<const float> row) {
  check(row.size() == x.n, [&] { return both("length mismatch in copy_from_host", row.size(), x.n); });
  backend::drain();
  // Converts straight into the buffer's CPU view, which the drain above makes usable.
  f32_to_f16_n(row.data(), x.data(), row.size());
}

// ---- the quantised linear layer ---------------------------------------------------------
QuantLinear QuantLinear::new_k(std::span<const std::uint8_t> indices, std::span<const float> codebook,
                               std::size_t ic, std::size_t oc) {
  return new_k(indices, codebook, ic, oc, backend::gemv_settings());
}

QuantLinear QuantLinear::new_k(std::span<const std::uint8_t> indices, std::span<const float> codebook,
                               std::size_t ic, std::size_t oc, const GemvSettings& settings) {
  // Two 4-bit indices per byte over oc outputs: ic 256 and oc 512 want 256 * 256 = 65536 bytes.
  const std::uint64_t want = static_cast<std::uint64_t>(oc / 2) * ic;
  check(indices.size() == want, [&] {
    return both("data must be " + std::to_string(want) + " bytes for K=16", indices.size(), want);
  });
  check(codebook.size() == 16 * oc, [&] { return both("codebook must be k*oc floats", codebook.size(), 16 * oc); });
  // Once oc is a multiple of 256, oc / 2 above is exact, and so is the
  // one-threadgroup-per-256-outputs split in the forward pass.
  check(oc % 256 == 0,
        [&] { return both("oc must be a multiple of 256 (kernel tiling for K=16)", oc % 256, 0); });
  check(ic % 2 == 0,
        [&] { return both("ic must be even (packed nibbles / uint32 index read)", ic % 2, 0); });
  check(ic <= kMaxElements && oc <= kMaxElements,
        [&] { return both("matrix dimensions exceed the 32-bit limit", std::max(ic, oc), kMaxElements); });
  GpuCtx& c = backend::ctx();
  // The check just above keeps both values within int32.
  const auto ic32 = static_cast<std::int32_t>(ic), oc32 = static_cast<std::int32_t>(oc);
  QLin q;
  // The packed and codebook sizes depend on gs, so the layout fits only the settings stored in
  // q.settings, which the forward pass reads back.
  q.packed = c.device->new_buffer(kern::gemv4_packed_bytes(ic32, oc32, settings.gs));
  q.cb = c.device->new_buffer(kern::gemv4_cb_bytes(ic32, oc32, settings.gs));
  check(q.packed && q.cb, "device buffers of a quantised matrix could not be allocated");
  // The codebook is converted to f16 on the host before it is regrouped into the device layout.
  std::vector<half_bits> cbh(codebook.size());
  f32_to_f16_n(codebook.data(), cbh.data(), codebook.size());
  // Regrouping the indices is the bulk of an upload: spread it over the
  // workers (the buffers are new, so no pass can be using them).
  auto* packed = reinterpret_cast<std::uint8_t*>(q.packed->contents());
  std::byte* cbuf = q.cb->contents();
  // First touch of fresh memory costs the system a zeroed page: fault the
  // pages in from all workers at once, 2 MiB each, before the regrouping
  // writes across them. One call per range rather than one fault per page:
  // a buffer's tail lies on small pages, and faults are dear on virtual
  // machines.
  constexpr std::size_t kPage = std::size_t{2} << 20, kSmallPage = 4096;
  // Worked example: 5 MiB of packed data gives 3 chunks, the last covering 4 to 5 MiB.
  const std::size_t bytes = q.packed->length;
  c.device->parallel_for((bytes + kPage - 1) / kPage, [&](std::uint64_t lo, std::uint64_t hi) {
    for (std::uint64_t p = lo; p < hi; ++p) {
      const auto begin = reinterpret_cast<std::uintptr_t>(packed + p * kPage);
      const auto end = reinterpret_cast<std::uintptr_t>(packed + std::min<std::size_t>(bytes, (p + 1) * kPage));
      // Rounds down to a 4 KiB boundary, so a chunk whose start lies inside a page still covers
      // that page.
      const std::uintptr_t from = begin / kSmallPage * kSmallPage;  // madvise wants a page boundary
      // MADV_POPULATE_WRITE faults the whole range in with one call. If the kernel refuses it, the
      // loop below writes one byte per 4 KiB page instead.
      if (madvise(reinterpret_cast<void*>(from), end - from, MADV_POPULATE_WRITE) == 0) continue;
      // The first write lands at begin itself, and each later one at the start of the next 4 KiB
      // page up to end.
      for (std::uintptr_t at = begin; at < end; at = (at / kSmallPage + 1) * kSmallPage)
        *reinterpret_cast<volatile std::uint8_t*>(at) = 0;
    }
  });
  // Each part regroups its own share of the output rows into packed and cbuf independently, so the
  // parts can run on any worker in any order.
  c.device->parallel_for(kern::gemv4_pack_parts(oc32), [&](std::uint64_t lo, std::uint64_t hi) {
    for (std::uint64_t p = lo; p < hi; ++p) kern::gemv4_pack_part(indices, cbh, ic32, oc32, settings.gs, packed, cbuf, p);
  });
  q.ic = ic32;
  q.oc = oc32;
  q.k = 16;
  q.settings = settings;
  // The returned matrix keeps the size_t dimensions for the length checks of forward; qlin keeps
  // the int32 copies for the kernels.
  return {std::move(q), ic, oc, 16};
}

void QuantLinear::forward(const DevHalf& in, DevF32& out) const {
  check(in.n == ic, [&] { return both("x must have length ic", in.n, ic); });
  check(out.n == oc, [&] { return both("y must have length oc", out.n, oc); });
  backend::qlinear_forward_dev(qlin, in, out);
}

namespace backend {

void qlinear_free(QLin& q) {
  // The buffers are dropped without a drain: any queued pass holds its own references until it has
  // run.
  q.packed.reset();
  q.cb.reset();
}

// The pipelines of the shared context (which lives as long as the program)
// are looked up by name once per call site: a decode step queues some 550
// passes, and hashing a name for each cost about 25 us a step.
void qlinear_forward_dev(const QLin& q, const DevHalf& x, DevF32& y) {
  GpuCtx& c = ctx();
  // A static reference binds once to a pipeline in the map of a context that is never freed, so
  // later calls skip the name lookup.
  static const gpu::Pipeline& gemv4_partial = c.pipeline("gemv4_partial");
  static const gpu::Pipeline& gemv8_partial = c.pipeline("gemv8_partial");
  static const gpu::Pipeline& gemv_reduce = c.pipeline("gemv_reduce");
  const gpu::CommandBuffer cb = cur_cb();
  const std::int64_t oc = q.oc;
  const std::uint64_t gs = q.settings.gs;
  const bool k256 = q.k == 256;
  // One threadgroup column per 256 outputs for K=16, or per 32 outputs for K=256. oc 2048 with gs
  // 16 gives 8 by 16 = 128 threadgroups.
  const auto gx = static_cast<std::uint32_t>(k256 ? oc / 32 : oc / 256);
  const std::size_t tg0 = k256 ? 16384 : 8192, tg1 = k256 ? 1024 : 8192;
  const GemvParams params{q.ic, q.oc};
  const auto groups = gpu::Dim3{gx, static_cast<std::uint32_t>(gs), 1};
  // Mode 2 with several groups writes gs partial rows into the shared scratch, then a second pass
  // adds them in a fixed order, so results do not depend on scheduling. Every matrix binds the
  // same scratch, and passes run in queue order.
  if (gs >= 2 && q.settings.mode == 2) {
    const gpu::Buffer yp = ypart(gs * static_cast<std::uint64_t>(oc));
    auto enc = cb->compute_command_encoder();
    enc.set_compute_pipeline_state(k256 ? gemv8_partial : gemv4_partial);
    enc.set_buffer(x.buf->buf, 0, 0);
    enc.set_buffer(q.packed, 0, 1);
    enc.set_buffer(q.cb, 0, 2);
    enc.set_buffer(yp, 0, 3);
    enc.set_bytes(&params, sizeof params, 4);
    enc.set_threadgroup_memory_length(tg0, 0);
    enc.set_threadgroup_memory_length(tg1, 1);
    enc.dispatch_threadgroups(groups, {32, 8, 1});
    enc.end_encoding();
    const ReduceParams rp{q.oc, static_cast<std::int32_t>(gs)};
    auto red = cb->compute_command_encoder();
    red.set_compute_pipeline_state(gemv_reduce);
    red.set_buffer(yp, 0, 0);
    red.set_buffer(y.buf->buf, 0, 1);
    red.set_bytes(&rp, sizeof rp, 2);
    // One thread per output: oc 2048 gives 8 threadgroups of 256.
    red.dispatch_threadgroups({static_cast<std::uint32_t>((oc + 255) / 256), 1, 1}, {256, 1, 1});
    red.end_encoding();
  } else {
    // The single-pass path clears the first 4 * oc bytes of y and then runs the gemv kernel into y
    // itself.
    auto blit = cb->blit_command_encoder();
    blit.fill_buffer(y.buf->buf, 0, 4 * static_cast<std::size_t>(oc), 0);
    blit.end_encoding();
    auto enc = cb->compute_command_encoder();
    // Unlike the partial-sum path, this path looks the pipeline up by name on each call.
    enc.set_compute_pipeline_state(c.pipeline(k256 ? "gemv8" : "gemv4"));
    enc.set_buffer(x.buf->buf, 0, 0);
    enc.set_buffer(q.packed, 0, 1);
    enc.set_buffer(q.cb, 0, 2);
    enc.set_buffer(y.buf->buf, 0, 3);
    enc.set_bytes(&params, sizeof params, 4);
    enc.set_threadgroup_memory_length(tg0, 0);
    enc.set_threadgroup_memory_length(tg1, 1);
    enc.dispatch_threadgroups(groups, {32, 8, 1});
    enc.end_encoding();
  }
}

void op_rmsnorm(const DevHalf& x, const DevF32& w, DevHalf& out, std::int32_t n, float eps) {
  static const gpu::Pipeline& rmsnorm_k = ctx().pipeline("rmsnorm_k");
  const gpu::CommandBuffer cb = cur_cb();
  const RmsParams p{n, eps};
  auto enc = cb->compute_command_encoder();
  enc.set_compute_pipeline_state(rmsnorm_k);
  enc.set_buffer(x.buf->buf, 0, 0);
  enc.set_buffer(w.buf->buf, 0, 1);
  enc.set_buffer(out.buf->buf, 0, 2);
  enc.set_bytes(&p, sizeof p, 3);
  // A single threadgroup of 256 threads covers all n values.
  enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});
  enc.end_encoding();
}

namespace {
// The element-wise pass of dispatch1d for a pipeline already looked up.
void dispatch_elements(const gpu::Pipeline& pipeline, std::initializer_list<const BufHandle*> buffers,
                       std::span<const std::byte> params, std::int32_t count) {
  const gpu::CommandBuffer cb = cur_cb();
  auto enc = cb->compute_command_encoder();
  enc.set_compute_pipeline_state(pipeline);
  int index = 0;
  // Buffers bind at 0, 1, … in the order given, and the parameter bytes take the next index.
  for (const BufHandle* b : buffers) enc.set_buffer(b->buf, 0, index++);
  enc.set_bytes(params.data(), params.size(), index);
  const std::int64_t n = count;
  // Widened to 64 bits so that (n + 255) cannot overflow. Count 2048 gives 8 groups, 2049 gives 9,
  // and a count of 0 or below gives none.
  const auto groups = static_cast<std::uint32_t>(n > 0 ? (n + 255) / 256 : 0);
  enc.dispatch_threadgroups({groups, 1, 1}, {256, 1, 1});
  enc.end_encoding();
}
}  // namespace

void dispatch1d(std::string_view kernel, std::initializer_list<const BufHandle*> buffers,
                std::span<const std::byte> params, std::int32_t count) {
  // Looks the pipeline up by name on every call; the operations below cache theirs in statics.
  dispatch_elements(ctx().pipeline(kernel), buffers, params, count);
}

void op_cache_append(DevHalf& cache, const DevHalf& src, std::int32_t pos, std::int32_t row) {
  check(pos >= 0 && row >= 0, "cache append needs a position and row length of at least 0");
  const gpu::CommandBuffer cb = cur_cb();
  const std::size_t bytes = static_cast<std::size_t>(row) * 2;
  // Rows are f16 (2 bytes per value): pos 5 with row 256 starts at byte 2560 and copies 512 bytes.
  // copy_from_buffer's range checks refuse a copy that reaches past src or cache.
  const std::size_t offset = static_cast<std::size_t>(pos) * static_cast<std::size_t>(row) * 2;
  auto blit = cb->blit_command_encoder();
  blit.copy_from_buffer(src.buf->buf, 0, cache.buf->buf, offset, bytes);
  blit.end_encoding();
}

}  // namespace backend

// ---- the operations of a decode step ------------------------------------------------------
namespace {
template <class T>
std::span<const std::byte> bytes_of(const T& v) {
  // set_bytes copies these bytes at once, so a temporary parameter value is enough.
  return {reinterpret_cast<const std::byte*>(&v), sizeof v};
}
// Lengths come from vectors capped at kMaxElements by alloc, so the narrowing keeps the value.
std::int32_t len32(std::size_t n) { return static_cast<std::int32_t>(n); }
}  // namespace

void rmsnorm(const DevHalf& x, const DevF32& w, DevHalf& out, float eps) {
  // both is given out.n as actual and x.n as expected, so the message reports the output's length
  // against the input's.
  check(x.n == out.n, [&] { return both("length mismatch in rmsnorm", out.n, x.n); });
  check(w.n == x.n, [&] { return both("length mismatch in rmsnorm", w.n, x.n); });
  backend::op_rmsnorm(x, w, out, len32(x.n), eps);
}

void vadd(DevF32& a, const DevF32& b) {
  check(a.n == b.n, [&] { return both("length mismatch in vadd", b.n, a.n); });
  const std::int32_t n = len32(a.n);
  static const gpu::Pipeline& pipeline = backend::ctx().pipeline("vadd_k");
  // a at index 0 is both read and written; the length n goes as the parameter bytes.
  backend::dispatch_elements(pipeline, {a.buf.get(), b.buf.get()}, bytes_of(n), n);
}

void copy_cast_from(DevHalf& dst, const DevF32& src) {
  check(dst.n == src.n, [&] { return both("length mismatch in copy_cast_from", src.n, dst.n); });
  const std::int32_t n = len32(dst.n);
  static const gpu::Pipeline& pipeline = backend::ctx().pipeline("cast_f2h");
  // The source binds at 0 and the destination at 1, the reverse of the argument order.
  backend::dispatch_elements(pipeline, {src.buf.get(), dst.buf.get()}, bytes_of(n), n);
}

void resadd(DevHalf& x, const DevF32& delta) {
  check(x.n == delta.n, [&] { return both("length mismatch in resadd", delta.n, x.n); });
  const std::int32_t n = len32(x.n);
  static const gpu::Pipeline& pipeline = backend::ctx().pipeline("resadd_k");
  backend::dispatch_elements(pipeline, {x.buf.get(), delta.buf.get()}, bytes_of(n), n);
}

void silu_mul(const DevF32& g, const DevF32& u, DevHalf& h) {
  check(g.n == u.n, [&] { return both("length mismatch in silu_mul", u.n, g.n); });
  check(g.n == h.n, [&] { return both("length mismatch in silu_mul", h.n, g.n); });
  const std::int32_t n = len32(g.n);
  static const gpu::Pipeline& pipeline = backend::ctx().pipeline("silu_mul_k");
  backend::dispatch_elements(pipeline, {g.buf.get(), u.buf.get(), h.buf.get()}, bytes_of(n), n);
}

void rope(DevHalf& v, const DevF32& inv_freq, std::size_t pos, std::size_t heads, std::size_t head_dim) {
  check(v.n == heads * head_dim, [&] { return both("length mismatch in rope", v.n, heads * head_dim); });
  const std::int32_t h = len32(heads), hd = len32(head_dim);
  const RopeParams p{static_cast<std::int32_t>(pos), h, hd};
  static const gpu::Pipeline& pipeline = backend::ctx().pipeline("rope_k");
  // One thread per rotated pair of values in each head: 8 heads of 64 give 256 threads, one
  // threadgroup.
  backend::dispatch_elements(pipeline, {v.buf.get(), inv_freq.buf.get()}, bytes_of(p), (hd / 2) * h);
}

void op_attn(const DevHalf& q_h, const DevHalf& k_cache, const DevHalf& v_cache, DevHalf& att_h,
             const AttnParams& p) {
  static const gpu::Pipeline& attn_k = backend::ctx().pipeline("attn_k");
  const gpu::CommandBuffer cb = backend::cur_cb();
  // Rounds a byte count up to a multiple of 16, with negative counts giving 0: seqlen 100 needs
  // 400 bytes, which stays 400, while 101 needs 404, which becomes 416.
  auto round16 = [](std::int64_t n) { return static_cast<std::size_t>((std::max<std::int64_t>(n, 0) + 15) / 16 * 16); };
  auto enc = cb->compute_command_encoder();
  enc.set_compute_pipeline_state(attn_k);
  enc.set_buffer(q_h.buf->buf, 0, 0);
  enc.set_buffer(k_cache.buf->buf, 0, 1);
  enc.set_buffer(v_cache.buf->buf, 0, 2);
  enc.set_buffer(att_h.buf->buf, 0, 3);
  enc.set_bytes(&p, sizeof p, 4);
  enc.set_threadgroup_memory_length(round16(4 * std::int64_t{p.head_dim}), 0);
  enc.set_threadgroup_memory_length(round16(4 * std::int64_t{p.seqlen}), 1);
  // One threadgroup per query head with head_dim threads; dispatch_threadgroups refuses more than
  // 1024 threads per group.
  enc.dispatch_threadgroups({static_cast<std::uint32_t>(std::max(p.n_heads, 0)), 1, 1},
                            {static_cast<std::uint32_t>(std::max(p.head_dim, 0)), 1, 1});
  enc.end_encoding();
}

}  // namespace vt
