// Test helpers: random inputs, buffers from host vectors, raw passes on the
// process-wide context, and bit-exact comparison.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "gpu/backend.hpp"

namespace vt::test {

// Each call seeds its own mt19937, so a given seed always yields the same values. Each value is
// drawn uniformly in [lo, hi) as a float, then rounded to half.
inline std::vector<half_bits> rand_half(std::size_t n, std::uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<half_bits> v(n);
  for (auto& x : v) x = f32_to_f16(d(g));
  return v;
}

inline std::vector<float> rand_float(std::size_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

// Each byte keeps the low 8 bits of one 32-bit draw.
inline std::vector<std::uint8_t> rand_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& x : v) x = static_cast<std::uint8_t>(g());
  return v;
}

template <class T>
gpu::Buffer upload(const std::vector<T>& v) {
  // The buffer comes from the process context's device, sized in bytes. The copy is skipped for an
  // empty vector.
  gpu::Buffer b = backend::ctx().device->new_buffer(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(b->contents(), v.data(), v.size() * sizeof(T));
  return b;
}

template <class T>
std::vector<T> download(const gpu::Buffer& b, std::size_t n) {
  std::vector<T> v(n);
  // Copies n elements from the start of the buffer, so the buffer must hold n*sizeof(T) bytes.
  // There is no drain here; callers download after run_pass, which has already drained.
  if (n) std::memcpy(v.data(), b->contents(), n * sizeof(T));
  return v;
}

inline DevHalf dev_half(const std::vector<half_bits>& v) {
  DevHalf d = DevHalf::alloc(v.size());
  backend::drain();
  // Each half is two bytes.
  if (!v.empty()) std::memcpy(d.data(), v.data(), v.size() * 2);
  return d;
}

inline DevF32 dev_f32(const std::vector<float>& v) { return DevF32::from_host(v); }

inline std::vector<half_bits> read(const DevHalf& d) {
  // Drains first, so queued passes that write d have run before the host copies it.
  backend::drain();
  return {d.data(), d.data() + d.n};
}
inline std::vector<float> read(const DevF32& d) {
  backend::drain();
  return {d.data(), d.data() + d.n};
}

// One argument of a raw pass: a buffer or parameter bytes.
using Arg = std::variant<gpu::Buffer, std::vector<std::byte>>;
template <class T>
Arg bytes(const T& v) {
  // Copies the raw object bytes of v, so T's layout must match the parameter struct the kernel
  // reads.
  std::vector<std::byte> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Queues one pass of a kernel and drains.
inline void run_pass(std::string_view kernel, const std::vector<Arg>& args, gpu::Dim3 groups, gpu::Dim3 threads,
                     std::vector<std::size_t> tg = {}) {
  GpuCtx& c = backend::ctx();
  // Each buffer argument is bound at offset 0 to the index equal to its position, and byte
  // arguments are set inline at their index. Entry i of tg gives the length of threadgroup memory
  // slot i.
  auto cb = backend::cur_cb();
  auto enc = cb->compute_command_encoder();
  enc.set_compute_pipeline_state(c.pipeline(kernel));
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (const auto* b = std::get_if<gpu::Buffer>(&args[i])) enc.set_buffer(*b, 0, static_cast<int>(i));
    else {
      const auto& v = std::get<std::vector<std::byte>>(args[i]);
      enc.set_bytes(v.data(), v.size(), static_cast<int>(i));
    }
  }
  for (std::size_t i = 0; i < tg.size(); ++i) enc.set_threadgroup_memory_length(tg[i], static_cast<int>(i));
  enc.dispatch_threadgroups(groups, threads);
  enc.end_encoding();
  // Draining here makes the results readable as soon as run_pass returns.
  backend::drain();
}

// Index of the first element whose bits differ, or -1.
template <class T>
long first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  // A size mismatch reports index 0, so the macro fails, and its message prints both sizes.
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<long>(i);
  return -1;
}

// When the check fails, the size report evaluates a and b a second time.
#define EXPECT_BITS_EQ(a, b)                                                                     \
  do {                                                                                           \
    const long vt_diff = ::vt::test::first_difference(a, b);                                     \
    EXPECT_EQ(vt_diff, -1) << "first difference at " << vt_diff << " (sizes " << (a).size() << ", " \
                           << (b).size() << ")";                                                 \
  } while (0)

// Expects a failed check whose message contains text.
template <class F>
void expect_check(F&& f, const std::string& text) {
  try {
    f();
    // Reached only when f returns without throwing. Exceptions other than CheckFailed propagate.
    ADD_FAILURE() << "expected a failed check containing: " << text;
  } catch (const CheckFailed& e) {
    // The check is a substring match, and the full message is printed on a mismatch.
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

// Runs the body with the device limited to some vector paths and workers,
// restoring both afterwards.
struct DeviceMode {
  bool avx512;
  unsigned workers;
  std::string name() const { return std::string(avx512 ? "avx512" : "avx2") + "_w" + std::to_string(workers); }
};

inline std::vector<DeviceMode> device_modes() {
  // The AVX2 modes are always included, with 1 and 3 workers. The AVX-512 modes are added only if
  // the device's CPU reports that feature.
  std::vector<DeviceMode> m{{false, 1}, {false, 3}};
  if (backend::ctx().device->cpu.avx512) {
    m.push_back({true, 1});
    m.push_back({true, 4});
  }
  return m;
}

template <class F>
void with_mode(const DeviceMode& m, F&& body) {
  // Changes the process context's device in place. The feature flag and worker count saved here
  // are put back after body returns.
  auto& dev = *backend::ctx().device;
  const bool avx512 = dev.cpu.avx512;
  const unsigned workers = dev.worker_count();
  dev.cpu.avx512 = m.avx512;
  dev.set_worker_count(m.workers);
  body();
  dev.cpu.avx512 = avx512;
  dev.set_worker_count(workers);
}

}  // namespace vt::test
