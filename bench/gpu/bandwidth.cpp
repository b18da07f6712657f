// bandwidth-probe: the machine's memory read bandwidth, the ceiling of
// decode speed.
//
//   bandwidth-probe [--mib N] [--threads T] [--runs R] [--arith 1]
//
// Sums a buffer of N MiB (default 2048, far beyond any cache) with 512-bit or
// 256-bit loads, on one thread and on T threads (default: every core), each
// thread reading its own contiguous share. Prints one line per thread count:
// "threads=<t> GB/s=<best of R runs>".
//
// --arith 1 (AVX-512 only) also streams the buffer on one thread doing the
// quantised product's arithmetic on every byte as the product's inner loop
// does it (per 64 bytes of indices: 7 nibble shifts, 8 table lookups, 8
// fused multiply-adds), once from memory and once from a block that stays in
// the core's cache: "arith=memory GB/s=..." and "arith=cache GB/s=...". The
// two bound what one core's product can reach, with nothing else to do.
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

__attribute__((target("avx512f"))) double sum512(const float* p, std::size_t n) {
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i + 64 <= n; i += 64) {
    a0 = _mm512_add_ps(a0, _mm512_load_ps(p + i));
    a1 = _mm512_add_ps(a1, _mm512_load_ps(p + i + 16));
    a2 = _mm512_add_ps(a2, _mm512_load_ps(p + i + 32));
    a3 = _mm512_add_ps(a3, _mm512_load_ps(p + i + 48));
  }
  alignas(64) float t[16];
  _mm512_store_ps(t, _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
  double s = 0;
  for (float v : t) s += v;
  return s;
}

// GCC 12 warns about the intrinsics' own undefined-vector helpers here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

template <class V>
__attribute__((target("avx512f"), always_inline)) inline void in_register(V& v) {
  asm("" : "+v"(v));
}

// Two rows of index words per step (128 bytes, as the product reads them),
// sixteen accumulators, the inputs from a block in the first-level cache, and
// the product's prefetch distance.
template <int... S>
__attribute__((target("avx512f"), always_inline)) inline void arith_step(const char* p, const float* x,
                                                                         __m512 table, __m512* acc,
                                                                         std::integer_sequence<int, S...>) {
  // Each value loaded once and kept in a register, as in the product.
  __m512i a = _mm512_load_si512(p), b = _mm512_load_si512(p + 64);
  in_register(a);
  in_register(b);
  __m512 xs[8] = {_mm512_load_ps(x + 16 * S)...};
  (in_register(xs[S]), ...);
  ((acc[S] = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(a, 4 * S), table), xs[S], acc[S]),
    acc[8 + S] = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(b, 4 * S), table), xs[S], acc[8 + S])),
   ...);
}

__attribute__((target("avx512f"))) double arith512(const char* p, std::size_t bytes, const float* x) {
  __m512 acc[16];
  for (auto& a : acc) a = _mm512_setzero_ps();
  const __m512 table = _mm512_set1_ps(0.5f);
  for (std::size_t i = 0; i + 128 <= bytes; i += 128) {
    _mm_prefetch(p + i + 4096, _MM_HINT_T0);
    _mm_prefetch(p + i + 4096 + 64, _MM_HINT_T0);
    arith_step(p + i, x + (i / 128 % 32) * 128, table, acc, std::make_integer_sequence<int, 8>{});
  }
  alignas(64) float t[16];
  __m512 s = acc[0];
  for (int i = 1; i < 16; ++i) s = _mm512_add_ps(s, acc[i]);
  _mm512_store_ps(t, s);
  double r = 0;
  for (float v : t) r += v;
  return r;
}

double sum256(const float* p, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_load_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_load_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_load_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_load_ps(p + i + 24));
  }
  alignas(32) float t[8];
  _mm256_store_ps(t, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  double s = 0;
  for (float v : t) s += v;
  return s;
}

double gbps(const float* buf, std::size_t n, unsigned threads, bool wide) {
  std::vector<std::thread> pool;
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> sink(threads);
  const std::size_t share = n / threads / 64 * 64;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      const float* p = buf + t * share;
      sink[t] = wide ? sum512(p, share) : sum256(p, share);
    });
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double s = 0;
  for (double v : sink) s += v;
  if (s == 12345.678) std::puts("");  // keeps the sums alive
  return static_cast<double>(share * threads * sizeof(float)) / secs / 1e9;
}

// One thread, the product's arithmetic: over the whole buffer, and over its
// first 256 KiB again and again (as many bytes in all).
double arith_gbps(const float* buf, std::size_t bytes, bool from_memory) {
  alignas(64) static float x[32 * 128];
  for (std::size_t i = 0; i < std::size(x); ++i) x[i] = 1.0f / static_cast<float>(i + 1);
  const auto* p = reinterpret_cast<const char*>(buf);
  const std::size_t block = std::size_t{256} << 10;
  const auto start = std::chrono::steady_clock::now();
  double s = 0;
  if (from_memory) {
    s = arith512(p, bytes, x);
  } else {
    for (std::size_t done = 0; done + block <= bytes; done += block) {
      const char* q = p;
      asm volatile("" : "+r"(q));  // one pass per round, not one for all
      s += arith512(q, block, x);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (s == 12345.678) std::puts("");
  return static_cast<double>(bytes / block * block) / secs / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 2048;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency()), runs = 5;
  bool arith = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const long v = std::atol(argv[i + 1]);
    if (v <= 0) continue;
    if (a == "--mib") mib = static_cast<std::size_t>(v);
    else if (a == "--threads") threads = static_cast<unsigned>(v);
    else if (a == "--runs") runs = static_cast<unsigned>(v);
    else if (a == "--arith") arith = v != 0;
  }
  const std::size_t bytes = mib << 20, n = bytes / sizeof(float);
  auto* buf = static_cast<float*>(std::aligned_alloc(std::size_t{2} << 20, bytes));
  if (!buf) {
    std::fprintf(stderr, "cannot allocate %zu MiB\n", mib);
    return 1;
  }
  madvise(buf, bytes, MADV_HUGEPAGE);
  // Written from every thread's share so the pages are spread as the
  // readers will find them.
  std::vector<std::thread> fill;
  for (unsigned t = 0; t < threads; ++t)
    fill.emplace_back([&, t] {
      const std::size_t share = n / threads;
      for (std::size_t i = t * share; i < (t + 1) * share; ++i) buf[i] = 1.0f;
    });
  for (auto& th : fill) th.join();
  __builtin_cpu_init();
  const bool wide = __builtin_cpu_supports("avx512f");
  for (unsigned t : {1u, threads}) {
    double best = 0;
    for (unsigned r = 0; r < runs; ++r) best = std::max(best, gbps(buf, n, t, wide));
    std::printf("threads=%u GB/s=%.2f\n", t, best);
    if (threads == 1) break;
  }
  if (arith && wide) {
    for (const bool from_memory : {true, false}) {
      double best = 0;
      for (unsigned r = 0; r < runs; ++r) best = std::max(best, arith_gbps(buf, bytes, from_memory));
      std::printf("arith=%s GB/s=%.2f\n", from_memory ? "memory" : "cache", best);
    }
  }
  std::free(buf);
  return 0;
}
