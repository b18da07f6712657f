// Benchmarks of the GPU layer on the CPU.
//
//   QuantProduct/ic/oc/workers: one quantised product on the default
//     summation path, reported as weight bytes (indices and codebooks) read
//     per second. Matrices rotate through more memory than the caches hold,
//     as a decode step reads them (512 MiB; VT_ROTATE_MIB sets another size,
//     1 keeps one matrix hot in the caches).
//   Attention/seqlen/workers: one attention pass of a 32-head layer.
//   PassOverhead/workers: a command buffer of tiny passes; time per pass.
//
// workers 0 means every core.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "gpu/backend.hpp"

namespace vt {
namespace {

// Any argument above zero is taken as the worker count; zero means every core, and the result is
// at least 1 because hardware_concurrency may report 0.
unsigned workers_of(std::int64_t arg) {
  return arg > 0 ? static_cast<unsigned>(arg) : std::max(1u, std::thread::hardware_concurrency());
}

// Each benchmark passes the index of its own workers argument, and the device's worker count is
// set before timing starts.
void set_workers(benchmark::State& state, int arg_index) {
  backend::ctx().device->set_worker_count(workers_of(state.range(arg_index)));
}

// The value is in MiB and shifted into bytes. Unset, it is 512 MiB. A value that does not parse
// gives 0, which the copies clamp below turns into one hot matrix.
const std::size_t kRotateBytes = (std::getenv("VT_ROTATE_MIB") ? std::strtoull(std::getenv("VT_ROTATE_MIB"), nullptr, 10) : 512) << 20;

void QuantProduct(benchmark::State& state) {
  const auto ic = static_cast<std::size_t>(state.range(0)), oc = static_cast<std::size_t>(state.range(1));
  set_workers(state, 2);
  std::mt19937 g(1);
  // Each byte holds two 4-bit indices, so there are oc/2 × ic bytes. For ic = oc = 2048 that is 2
  // MiB.
  std::vector<std::uint8_t> idx(oc / 2 * ic);
  for (auto& b : idx) b = static_cast<std::uint8_t>(g());
  // Each output channel has 16 floats, which is 64 bytes; that is the 64 × oc in weight_bytes.
  std::vector<float> cb(16 * oc);
  for (auto& c : cb) c = static_cast<float>(g() % 2000) / 1000.0f - 1.0f;
  const std::size_t weight_bytes = idx.size() + 64 * oc;
  // For 2048 × 2048, 512 MiB / (2,097,152 + 131,072) gives 240 copies.
  const std::size_t copies = std::max<std::size_t>(1, kRotateBytes / weight_bytes);
  std::vector<QuantLinear> mats;
  for (std::size_t i = 0; i < copies; ++i) mats.push_back(QuantLinear::new_k(idx, cb, ic, oc, {16, 2}));
  DevHalf x = DevHalf::alloc(ic);
  std::vector<float> xs(ic);
  for (auto& v : xs) v = static_cast<float>(g() % 2000) / 1000.0f - 1.0f;
  copy_from_host(x, xs);
  DevF32 y = DevF32::alloc(oc);
  std::size_t next = 0;
  for (auto _ : state) {
    mats[next].forward(x, y);
    // Draining inside the loop makes each iteration time a finished product rather than one that
    // is only queued.
    backend::drain();
    // Moving to the next copy means the product reads weights that earlier iterations have pushed
    // out of the caches.
    next = (next + 1) % copies;
  }
  // Only index and codebook bytes are counted; x and y are not.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * weight_bytes));
  state.counters["workers"] = backend::ctx().device->worker_count();
}

void product_shapes(benchmark::internal::Benchmark* b) {
  for (auto [ic, oc] : {std::pair{2048, 2048}, std::pair{2048, 5632}, std::pair{5632, 2048}, std::pair{2048, 32000},
                        std::pair{4096, 4096}, std::pair{4096, 11008}, std::pair{11008, 4096}})
    for (int w : {1, 0}) b->Args({ic, oc, w});
  // Real time is used because the work runs on the device's workers, whose time the benchmark
  // thread's CPU clock would miss.
  b->ArgNames({"ic", "oc", "workers"})->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(QuantProduct)->Apply(product_shapes);

void Attention(benchmark::State& state) {
  const int seqlen = static_cast<int>(state.range(0)), hd = static_cast<int>(state.range(1));
  const int n_heads = 32, n_kv = static_cast<int>(state.range(2));
  set_workers(state, 3);
  const std::size_t kvd = static_cast<std::size_t>(n_kv) * hd;
  // K and V hold 1024 rows of n_kv × head_dim, which leaves room for the seqlen of 1020.
  DevHalf q = DevHalf::alloc(n_heads * hd), k = DevHalf::alloc(1024 * kvd), v = DevHalf::alloc(1024 * kvd);
  DevHalf out = DevHalf::alloc(n_heads * hd);
  backend::drain();
  std::mt19937 g(2);
  for (DevHalf* d : {&q, &k, &v})
    for (auto& e : d->host()) e = f32_to_f16(static_cast<float>(g() % 2000) / 1000.0f - 1.0f);
  for (auto _ : state) {
    op_attn(q, k, v, out, {n_heads, n_kv, hd, seqlen, 0.0f});
    backend::drain();
  }
  state.counters["workers"] = backend::ctx().device->worker_count();
}
BENCHMARK(Attention)
    ->ArgNames({"seqlen", "head_dim", "n_kv", "workers"})
    ->Args({1020, 64, 4, 1})
    ->Args({1020, 64, 4, 0})
    ->Args({1020, 128, 32, 1})
    ->Args({1020, 128, 32, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void PassOverhead(benchmark::State& state) {
  set_workers(state, 0);
  constexpr int kPasses = 200;
  DevF32 a = DevF32::from_host(std::vector<float>(64, 1.0f)), b = DevF32::from_host(std::vector<float>(64, 0.0f));
  for (auto _ : state) {
    // 200 tiny passes are queued with a single drain, so the cost of each pass dominates.
    for (int i = 0; i < kPasses; ++i) vadd(a, b);
    backend::drain();
  }
  state.SetItemsProcessed(state.iterations() * kPasses);
  // The counter is a rate of iterations × 200 × 1e-6 per second, inverted. That gives seconds per
  // 1e-6 passes, which is microseconds per pass.
  state.counters["us_per_pass"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPasses * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["workers"] = backend::ctx().device->worker_count();
}
BENCHMARK(PassOverhead)->ArgName("workers")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vt

BENCHMARK_MAIN();
