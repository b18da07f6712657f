// The device objects: CPU features, buffers, the kernel library, pipelines,
// and the device made for this CPU. Its worker pool is in pool.cpp, its
// queue and command buffers in command_buffer.cpp.
#include "gpu/device.hpp"

#include <cpuid.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vt::gpu {

// ---- CPU features --------------------------------------------------------------
CpuFeatures detect_cpu() {
  // Initialises the data that __builtin_cpu_supports reads, so the checks below hold even when
  // this runs before static constructors.
  __builtin_cpu_init();
  CpuFeatures f;
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  // CPUID leaf 1, ECX bit 29: clang 14 (the fuzz build) has no "f16c" name
  // for __builtin_cpu_supports.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  f.f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
  f.bmi2 = __builtin_cpu_supports("bmi2");
  f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  return f;
}

// ---- buffers -------------------------------------------------------------------
namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

std::pmr::memory_resource& record_memory() {
  static auto* pool = new std::pmr::synchronized_pool_resource();
  return *pool;
}

namespace {
std::atomic<std::size_t> buffers_alive{0};
}

std::size_t live_buffers() { return buffers_alive.load(); }

BufferObj::BufferObj() { buffers_alive.fetch_add(1, std::memory_order_relaxed); }

BufferObj::~BufferObj() {
  // Frees the block that new_buffer got from aligned_alloc; a record that never received memory
  // holds null, which free ignores.
  std::free(data);
  buffers_alive.fetch_sub(1, std::memory_order_relaxed);
}

Buffer DeviceObj::new_buffer(std::size_t length) {
  // Large buffers start on a 2 MiB boundary and ask for huge pages: the
  // quantised product streams through hundreds of megabytes per token. Only
  // the whole huge pages do: a partial last one would hold up to 2 MiB that
  // the buffer never uses.
  const std::size_t align = length >= kHugePage ? kHugePage : 64;
  // Rounds up to a whole multiple of the alignment, as aligned_alloc requires: 100 bytes give 128
  // and 5 MiB gives 6 MiB. A zero length is treated as 1, so it still gets 64 bytes.
  const std::size_t rounded = (std::max<std::size_t>(length, 1) + align - 1) / align * align;
  // The sum wraps past SIZE_MAX only for lengths near it, which leaves rounded below length; such
  // a request is then refused like any failed allocation.
  if (rounded < length) return nullptr;
  void* p = std::aligned_alloc(align, rounded);
  if (!p) return nullptr;
  // Advises only the whole huge pages: for 5 MiB that is 4 MiB. The buffer is returned whatever
  // madvise answers.
  if (align == kHugePage) madvise(p, length / kHugePage * kHugePage, MADV_HUGEPAGE);
  // The record and its shared count come from the record pool in one allocation, while the
  // contents stay on the ordinary heap.
  auto b = std::allocate_shared<BufferObj>(std::pmr::polymorphic_allocator<BufferObj>(&record_memory()));
  b->data = static_cast<std::byte*>(p);
  b->length = length;
  return b;
}

// ---- library and pipelines -----------------------------------------------------
namespace {

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  bool u32(std::uint32_t& v) {
    if (bytes.size() - at < 4) return false;
    v = 0;
    // Little-endian: the bytes 01 00 00 00 read as 1.
    for (int b = 0; b < 4; ++b) v |= std::uint32_t{bytes[at + b]} << (8 * b);
    at += 4;
    return true;
  }
};

}  // namespace

Library DeviceObj::new_library_with_data(std::span<const std::uint8_t> bytes, std::string* error) {
  auto fail = [&](std::string why) -> Library {
    if (error) *error = std::move(why);
    return nullptr;
  };
  // Twelve bytes cover the magic, the version and the count, so the two reads below cannot run
  // short.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "VTKL", 4) != 0)
    return fail("Invalid library file: not a kernel library");
  Reader r{bytes, 4};
  std::uint32_t version = 0, count = 0;
  r.u32(version);
  r.u32(count);
  if (version != 1) return fail("Invalid library file: unsupported version " + std::to_string(version));
  auto lib = std::make_shared<LibraryObj>();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0, id = 0;
    // Compares len with the bytes left rather than computing at plus len, which could wrap for a
    // huge len.
    if (!r.u32(len) || bytes.size() - r.at < len)
      return fail("Invalid library file: entry " + std::to_string(i) + " is cut short");
    std::string name(reinterpret_cast<const char*>(bytes.data() + r.at), len);
    r.at += len;
    if (!r.u32(id)) return fail("Invalid library file: entry " + std::to_string(i) + " is cut short");
    // Names must be unique, so a lookup by name finds exactly one entry; the scan covers the
    // entries kept so far.
    for (const auto& e : lib->entries)
      if (e.name == name) return fail("Invalid library file: function '" + name + "' is defined twice");
    lib->entries.push_back({std::move(name), id});
  }
  // Every byte must belong to an entry, so a count smaller than the entries present leaves bytes
  // over and fails here.
  if (r.at != bytes.size()) return fail("Invalid library file: trailing bytes after the last entry");
  return lib;
}

Function LibraryObj::new_function_with_name(std::string_view name) const {
  for (const auto& e : entries)
    if (e.name == name) return std::make_shared<FunctionObj>(e);
  return nullptr;
}

Pipeline DeviceObj::new_compute_pipeline_state(const Function& fn, std::string* error) {
  const kern::KernelCode* code = kern::find_kernel_code(fn->name);
  std::string why;
  if (!code) {
    why = "Compiler encountered an internal error: no code for function '" + fn->name + "'";
  } else if (code->interface_id != fn->interface_id) {
    why = "Function '" + fn->name + "' was built for another argument list than this program's";
  } else {
    auto p = std::make_shared<PipelineObj>();
    p->code = code;
    return p;
  }
  if (error) *error = std::move(why);
  return nullptr;
}

namespace {

unsigned default_workers() {
  if (const char* t = std::getenv("VANTOREL_THREADS")) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(t, &end, 10);
    // Takes the variable only when it is a whole base-10 number from 1 to 1024 with nothing after
    // it: "8" gives 8, while "8x", "0" and an empty value fall back to the core count.
    if (end != t && *end == '\0' && v >= 1 && v <= 1024) return static_cast<unsigned>(v);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Device make_device(const CpuFeatures& cpu, unsigned workers) {
  // The four baseline features are all required, and AVX-512 is optional.
  if (!(cpu.avx2 && cpu.fma && cpu.f16c && cpu.bmi2)) return nullptr;
  return std::make_shared<DeviceObj>(cpu, workers);
}

Device system_default_device() {
  // Initialised once, thread-safely, on the first call. On a CPU without the baseline, the null
  // device is cached and later calls get it too.
  static const Device device = make_device(detect_cpu(), default_workers());
  return device;
}

}  // namespace vt::gpu
