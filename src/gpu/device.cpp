// The device: buffers, the kernel library, pipelines, command buffers and the
// worker pool that runs their passes.
//
// A committed command buffer runs as one job on the pool: every worker (the
// committing thread among them) walks the passes in order, takes chunks of
// each pass's work items from a shared counter, and meets the others at a
// barrier before the next pass, so each pass sees every write of those
// before it. Between jobs the workers spin briefly, then sleep.
#include "gpu/device.hpp"

#include <cpuid.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <immintrin.h>
#include <mutex>
#include <thread>

#include "common/check.hpp"
#include "kernels/support.hpp"

namespace vt::gpu {

// ---- CPU features --------------------------------------------------------------
CpuFeatures detect_cpu() {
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
  std::free(data);
  buffers_alive.fetch_sub(1, std::memory_order_relaxed);
}

Buffer DeviceObj::new_buffer(std::size_t length) {
  // Large buffers start on a 2 MiB boundary and ask for huge pages: the
  // quantised product streams through hundreds of megabytes per token. Only
  // the whole huge pages do: a partial last one would hold up to 2 MiB that
  // the buffer never uses.
  const std::size_t align = length >= kHugePage ? kHugePage : 64;
  const std::size_t rounded = (std::max<std::size_t>(length, 1) + align - 1) / align * align;
  if (rounded < length) return nullptr;
  void* p = std::aligned_alloc(align, rounded);
  if (!p) return nullptr;
  if (align == kHugePage) madvise(p, length / kHugePage * kHugePage, MADV_HUGEPAGE);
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
    if (!r.u32(len) || bytes.size() - r.at < len)
      return fail("Invalid library file: entry " + std::to_string(i) + " is cut short");
    std::string name(reinterpret_cast<const char*>(bytes.data() + r.at), len);
    r.at += len;
    if (!r.u32(id)) return fail("Invalid library file: entry " + std::to_string(i) + " is cut short");
    for (const auto& e : lib->entries)
      if (e.name == name) return fail("Invalid library file: function '" + name + "' is defined twice");
    lib->entries.push_back({std::move(name), id});
  }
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

// ---- the worker pool -------------------------------------------------------------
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

namespace {

constexpr std::size_t kCopyItem = std::size_t{1} << 20;

// A worker's memory for a pass: threadgroup memory and kernel-local bytes.
struct Arena {
  std::byte* mem = nullptr;
  std::size_t cap = 0;
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { std::free(mem); }
  std::byte* ensure(std::size_t n) {
    if (n > cap) {
      std::free(mem);
      cap = std::max<std::size_t>((n + 4095) / 4096 * 4096, 65536);
      mem = static_cast<std::byte*>(std::aligned_alloc(64, cap));
      check(mem != nullptr, "worker memory could not be allocated");
    }
    return mem;
  }
};

std::size_t round64(std::size_t n) { return (n + 63) / 64 * 64; }

}  // namespace

struct DeviceObj::Pool {
  using Pass = CommandBufferObj::Pass;

  // Claim and completion counters of one phase.
  struct alignas(64) Progress {
    std::atomic<std::uint64_t> next{0};
    alignas(64) std::atomic<std::uint64_t> done{0};
    alignas(64) std::atomic<std::uint64_t> streamed{0};  // when its last streaming item ended
  };

  // A worker's warming: how far it got with its reserved range of a phase
  // ahead, in the job it is on.
  struct alignas(64) Warming {
    std::uint64_t job = ~std::uint64_t{0};
    std::size_t phase = 0;
    std::uint64_t done = 0;
  };

  unsigned participants = 1;
  std::vector<std::thread> threads;
  std::vector<Arena> arenas;
  std::vector<Warming> warming;

  // The job: its passes, the phase now running and how far each has got.
  // Workers join a job only while it is open and count themselves in
  // `active`, so the committing thread knows when none of them can still
  // touch it.
  alignas(64) std::atomic<std::uint64_t> epoch{0};
  // Sleeping workers wait on pulse, which moves with every job and with
  // every heads-up (a command buffer being encoded).
  alignas(64) std::atomic<std::uint32_t> pulse{0};
  alignas(64) std::atomic<unsigned> dozing{0};
  alignas(64) std::atomic<bool> open{false};
  alignas(64) std::atomic<unsigned> active{0};
  alignas(64) std::atomic<std::size_t> current{0};
  std::atomic<bool> stopping{false};
  std::vector<Pass>* passes = nullptr;
  const std::size_t* starts = nullptr;  // phase k: passes starts[k] .. starts[k+1]-1
  std::size_t phase_count = 0;
  std::unique_ptr<Progress[]> phase_done;  // per phase: items claimed and completed
  std::size_t phase_cap = 0;
  std::unique_ptr<std::atomic<std::uint64_t>[]> pass_done;  // per pass with a chain: items completed
  std::size_t pass_cap = 0;
  std::vector<std::uint64_t> phase_items;
  // Product phases start with one reserved range of items per worker
  // (worker s runs range s unless it is late: then whoever is free takes it);
  // the rest of the phase is claimed as usual. A worker idle before such a
  // phase warms its own range, so the range is in its caches when the phase
  // begins. Only the worker that will run the items warms them: lines that
  // another core fetched reached a core no faster than from memory on the
  // machines measured. Other kernel phases are split evenly into reserved
  // ranges (see plan_reserves).
  static constexpr std::size_t npos = ~std::size_t{0};
  // Reserved range s is taken once claims[s] holds the phase's stamp, so
  // each worker claims its own range on a line of its own. A word that every
  // worker changes at each phase start passes from core to core, and the
  // workers start one after another.
  struct alignas(64) Claim {
    std::atomic<std::uint64_t> stamp{0};
  };
  std::unique_ptr<Claim[]> claims;
  std::vector<std::uint64_t> reserve_items;     // per phase: items per range
  std::vector<unsigned> reserve_slots;          // per phase: reserved ranges
  std::vector<std::size_t> warm_target;         // per phase: the phase its idle workers warm
  std::uint64_t job_id = 0;
  // When each phase of the job ended, and which phases stream weights.
  std::vector<std::uint64_t> phase_end;
  std::vector<std::uint8_t> streams;
  DeviceObj::JobTiming timing;

  std::mutex error_mutex;
  std::exception_ptr error;
  std::mutex run_mutex;  // one job at a time

  explicit Pool(unsigned n) { start(n); }
  ~Pool() { stop(); }

  void start(unsigned n) {
    participants = std::max(1u, n);
    arenas = std::vector<Arena>(participants);
    claims = std::make_unique<Claim[]>(participants);
    warming = std::vector<Warming>(participants);
    stopping.store(false);
    // New workers wait for the next job, not for one announced before them.
    const std::uint64_t now = epoch.load();
    for (unsigned i = 1; i < participants; ++i) threads.emplace_back([this, i, now] { worker(i, now); });
  }

  void stop() {
    stopping.store(true);
    epoch.fetch_add(1, std::memory_order_release);
    pulse.fetch_add(1);
    pulse.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  // Pauses (about 22 ns each here) a worker spins for the next job: after a
  // job, long enough to span the host's work between two decode steps (about
  // 100 us); longer after a heads-up, since encoding a decode step takes a few
  // hundred microseconds and a worker woken by the job itself starts tens of
  // microseconds late.
  static constexpr int kSpinAfterJob = 8000, kSpinAfterHeadsUp = 25000;

  std::uint64_t spin_for_job(std::uint64_t seen, int spins) {
    std::uint64_t e = epoch.load(std::memory_order_acquire);
    for (int i = 0; e == seen && i < spins; ++i) {
      _mm_pause();
      e = epoch.load(std::memory_order_acquire);
    }
    return e;
  }

  // A command buffer is being encoded: sleeping workers get up and spin, so
  // they are awake when it is committed. Waking them is a system call whose
  // cost grows with each worker woken (70 us for seven here), paid by the
  // thread that encodes: it wakes one worker, which wakes the rest.
  alignas(64) std::atomic<bool> wake_rest{false};

  void heads_up() {
    pulse.fetch_add(1);
    if (dozing.load() == 0) return;
    wake_rest.store(true, std::memory_order_relaxed);
    pulse.notify_one();
  }

  void worker(unsigned me, std::uint64_t seen) {
    for (;;) {
      // Spin a little for the next job (a decode step commits once per
      // token), longer once a heads-up comes in the meantime (so the next
      // step's heads-up finds the workers awake and costs no system call),
      // then sleep until a job or a heads-up comes.
      const std::uint32_t heard = pulse.load(std::memory_order_relaxed);
      std::uint64_t e = spin_for_job(seen, kSpinAfterJob);
      if (e == seen && pulse.load(std::memory_order_relaxed) != heard) e = spin_for_job(seen, kSpinAfterHeadsUp);
      while (e == seen) {
        dozing.fetch_add(1);
        const std::uint32_t p = pulse.load();
        if (epoch.load() == seen) pulse.wait(p);
        dozing.fetch_sub(1);
        if (wake_rest.load(std::memory_order_relaxed) && wake_rest.exchange(false)) pulse.notify_all();
        e = spin_for_job(seen, kSpinAfterHeadsUp);
      }
      seen = e;
      if (stopping.load(std::memory_order_acquire)) return;
      active.fetch_add(1);
      if (open.load()) work(me);
      active.fetch_sub(1, std::memory_order_release);
    }
  }

  void run_items(Pass& p, std::uint64_t begin, std::uint64_t end, unsigned me, bool first) {
    using Kind = Pass::Kind;
    if (p.kind == Kind::copy) {
      const std::size_t lo = begin * kCopyItem, hi = std::min(p.size, end * kCopyItem);
      std::memmove(p.dst->data + p.dst_off + lo, p.src->data + p.src_off + lo, hi - lo);
      return;
    }
    if (p.kind == Kind::host) {
      (*p.host)(begin, end);
      return;
    }
    if (p.kind == Kind::fill) {
      const std::size_t lo = begin * kCopyItem, hi = std::min(p.size, end * kCopyItem);
      std::memset(p.dst->data + p.dst_off + lo, p.value, hi - lo);
      return;
    }
    if (first) {
      std::size_t need = p.local_bytes;
      for (auto len : p.launch.tg_len) need += round64(len);
      arenas[me].ensure(need);
    }
    kern::Scratch s;
    std::byte* at = arenas[me].mem;
    for (int i = 0; i < kern::kMaxTgMem; ++i) {
      s.tg[i] = at;
      at += round64(p.launch.tg_len[i]);
    }
    s.local = at;
    s.first = first;
    p.code->run(p.launch, begin, end, s);
  }

  // Pauses (about 30 ns each here) a worker spins at a phase end before it
  // sleeps: longer than the phases of a quiet machine last.
  static constexpr unsigned kSpinBeforeSleep = 1000;
  alignas(64) std::atomic<unsigned> sleepers{0};

  void wake() {
    if (sleepers.load() != 0) current.notify_all();
  }

  static std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }

  void advance(std::size_t ph) {
    phase_end[ph] = now_ns();
    current.store(ph + 1);
    // A phase of one or two items is best run by whoever is awake (the
    // caller goes on to it): waking sleepers, a system call, would only
    // delay it. They are woken when a larger phase or the job's end comes.
    if (ph + 1 >= phase_count || phase_items[ph + 1] > 2) wake();
  }

  // Calls fn(pass, j, lo, hi) for each pass j of phase ph that holds items of
  // the phase's range [b, e), with [lo, hi) in the pass's own numbering: a
  // phase's items are its passes' items one after the other, so a range may
  // end in one pass and go on in the next.
  template <class Fn>
  void for_each_in_range(std::size_t ph, std::uint64_t b, std::uint64_t e, Fn&& fn) {
    std::uint64_t at = 0;  // where the next pass's items start in the phase's
    for (std::size_t j = starts[ph]; j < starts[ph + 1] && at < e; ++j) {
      Pass& p = (*passes)[j];
      if (p.absorbed) continue;
      const std::uint64_t first = at;
      at += p.items;
      const std::uint64_t lo = std::max(b, first), hi = std::min(e, at);
      if (lo < hi) fn(p, j, lo - first, hi - first);
    }
  }

  // Items of a streaming phase end: the phase's streaming ends with the
  // last of them, before any chain run after it.
  void note_streaming(std::size_t ph) {
    const std::uint64_t t = now_ns();
    auto& end = phase_done[ph].streamed;
    for (std::uint64_t seen = end.load(std::memory_order_relaxed);
         seen < t && !end.compare_exchange_weak(seen, t, std::memory_order_relaxed);) {
    }
  }

  // Whether these items complete the pass: its chain runs once they all have,
  // on the worker that ran the last of them.
  bool completes(const Pass& p, std::size_t j, std::uint64_t count) {
    return p.items == count || pass_done[j].fetch_add(count, std::memory_order_acq_rel) + count == p.items;
  }

  void run_range(std::size_t ph, std::uint64_t b, std::uint64_t e, unsigned me, std::size_t& last) {
    for_each_in_range(ph, b, e, [&](Pass& p, std::size_t j, std::uint64_t lo, std::uint64_t hi) {
      try {
        run_items(p, lo, hi, me, last != j);
        if (streams[ph]) note_streaming(ph);
        if (p.chain >= 0 && completes(p, j, hi - lo))
          for (int c = p.chain; c >= 0; c = (*passes)[static_cast<std::size_t>(c)].chain) {
            Pass& cp = (*passes)[static_cast<std::size_t>(c)];
            run_items(cp, 0, cp.items, me, true);
          }
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
      }
      last = j;
    });
  }

  // Stamps grow with every phase of every job, so a claim never needs
  // resetting, and a worker still looking at an ended phase cannot take a
  // range of a later one.
  std::uint64_t claim_stamp(std::size_t ph) const { return job_id << 32 | ph; }

  bool take_reserved(std::size_t ph, unsigned slot) {
    auto& c = claims[slot].stamp;
    const std::uint64_t want = claim_stamp(ph);
    std::uint64_t seen = c.load(std::memory_order_relaxed);
    return seen < want && c.compare_exchange_strong(seen, want, std::memory_order_relaxed);
  }

  // Takes items of the current phase until the job is done: the worker's
  // reserved range first, then chunks of the rest, then any reserved range
  // its worker has not come for. The worker that completes a phase's last
  // item opens the next phase, so nobody waits for a worker that holds no
  // work.
  void work(unsigned me) {
    // Guided claims: a claim takes 1/workers of the items left, so chunks
    // shrink towards the end of a pass and the workers finish it close
    // together. Every claim starts a new stream through memory that the
    // prefetchers must pick up again, so the first claims are large: a
    // quarter of that share measured 15% slower decode on 8 cores.
    const std::uint64_t share = participants;
    std::size_t last = ~std::size_t{0};
    for (;;) {
      const std::size_t ph = current.load(std::memory_order_acquire);
      if (ph >= phase_count) return;
      const std::uint64_t total = phase_items[ph], per = reserve_items[ph];
      const unsigned slots = reserve_slots[ph];
      std::uint64_t b = total, e = total;
      if (me < slots && take_reserved(ph, me)) {
        b = me * per;
        e = b + per;
      } else {
        auto& next = phase_done[ph].next;
        b = next.load(std::memory_order_relaxed);
        while (b < total) {
          e = b + std::max<std::uint64_t>(1, (total - b) / share);
          if (next.compare_exchange_weak(b, e, std::memory_order_relaxed)) break;
        }
        for (unsigned s = 0; b >= total && s < slots; ++s)
          if (take_reserved(ph, s)) {
            b = s * per;
            e = b + per;
          }
      }
      if (b < total) {
        run_range(ph, b, e, me, last);
        if (phase_done[ph].done.fetch_add(e - b, std::memory_order_acq_rel) + (e - b) == total) advance(ph);
        continue;
      }
      if (total == 0) {  // a phase without items ends when seen
        std::size_t expected = ph;
        const std::uint64_t at = now_ns();
        if (current.compare_exchange_strong(expected, ph + 1, std::memory_order_acq_rel)) {
          phase_end[ph] = at;
          wake();
        }
        continue;
      }
      // Nothing left to take: warm this worker's range of a product phase
      // coming up, then wait for the others to finish the phase. Spin
      // through the short waits of a quiet machine; past that, sleep, so a
      // worker that the system paused mid-chunk gets a core back sooner.
      // The spin counts from each phase change: a worker that has sat out a
      // run of short phases must not be asleep when a long one begins.
      warm_ahead(ph, me);
      for (unsigned idle = 0; current.load(std::memory_order_acquire) == ph;) {
        if (++idle < kSpinBeforeSleep) {
          _mm_pause();
        } else {
          sleepers.fetch_add(1);
          if (current.load() == ph) current.wait(ph);
          sleepers.fetch_sub(1);
        }
      }
    }
  }

  // Brings this worker's reserved range of the phase ahead into its caches,
  // one item at a time, until the range is warm or the current phase ends.
  // A prefetch waits while all of the core's misses are in flight, so an
  // item takes about a microsecond to warm: the phase is checked every
  // kWarmStep bytes, or the worker would start the next phase that late
  // (a third of a microsecond later on average, measured).
  static constexpr std::uint64_t kWarmStep = 1024;

  void warm_ahead(std::size_t ph, unsigned me) {
    const std::size_t t = warm_target[ph];
    if (t == npos || me >= reserve_slots[t]) return;
    Warming& w = warming[me];
    if (w.job != job_id || w.phase != t) w = {job_id, t, 0};
    const std::uint64_t base = me * reserve_items[t];
    bool on = true;  // the phase has not ended yet
    auto warm_item = [&](const Pass& p, std::size_t, std::uint64_t lo, std::uint64_t hi) {
      kern::WarmRange r[2];
      const int n = p.code->warm_ranges(p.launch, lo, hi, r);
      for (int i = 0; i < n; ++i)
        for (std::uint64_t off = 0; on && off < r[i].bytes; off += kWarmStep) {
          on = current.load(std::memory_order_relaxed) == ph;
          if (on) kern::prefetch_lines(r[i].from + off, std::min(kWarmStep, r[i].bytes - off));
        }
    };
    for (; w.done < reserve_items[t]; ++w.done) {
      for_each_in_range(t, base + w.done, base + w.done + 1, warm_item);
      if (!on) return;  // this item is warmed again from its start next time
    }
  }

  // How much of a product phase is reserved and warmed: about a quarter of
  // each core's second-level cache per worker, and at most half the phase,
  // so the shared claims still even out the end. A phase is warmed from
  // up to three phases before it.
  static constexpr std::uint64_t kWarmBytes = 256u << 10;
  static constexpr std::size_t kWarmLookahead = 3;

  // Weight bytes one item of the pass streams: 0 for passes that stream
  // none.
  static std::uint64_t warm_bytes(const Pass& p) {
    if (p.kind != Pass::Kind::compute || !p.code->warm_ranges) return 0;
    kern::WarmRange r[2];
    std::uint64_t bytes = 0;
    for (int i = 0, n = p.code->warm_ranges(p.launch, 0, 1, r); i < n; ++i) bytes += r[i].bytes;
    return bytes;
  }

  void plan_reserves() {
    reserve_items.assign(phase_count, 0);
    reserve_slots.assign(phase_count, 0);
    warm_target.assign(phase_count, npos);
    streams.assign(phase_count, 0);
    const unsigned slots = participants;
    for (std::size_t ph = 0; ph < phase_count; ++ph) {
      std::uint64_t per_item = 0;
      bool all_stream = true, kernels_only = true;
      for (std::size_t j = starts[ph]; j < starts[ph + 1]; ++j) {
        const Pass& p = (*passes)[j];
        if (p.absorbed) continue;
        const std::uint64_t bytes = warm_bytes(p);
        per_item = std::max(per_item, bytes);
        all_stream = all_stream && bytes > 0;
        kernels_only = kernels_only && p.kind == Pass::Kind::compute;
      }
      if (!all_stream || per_item == 0) {
        // A kernel's items cost about the same (an attention's heads, say),
        // so an even split is the best plan, and each worker starts on its
        // own share without touching a shared counter: an attention phase
        // took a quarter less time than with shared claims. Host loops may
        // be uneven and keep the shared claims.
        if (slots >= 2 && phase_items[ph] >= slots && kernels_only) {
          reserve_items[ph] = phase_items[ph] / slots;
          reserve_slots[ph] = slots;
        }
        continue;
      }
      streams[ph] = 1;
      if (slots < 2) continue;
      const std::uint64_t per = std::min(kWarmBytes / per_item, phase_items[ph] / (2 * slots));
      if (per == 0) continue;
      reserve_items[ph] = per;
      reserve_slots[ph] = slots;
    }
    for (std::size_t ph = 0; ph < phase_count; ++ph)
      for (std::size_t t = ph + 1; t < phase_count && t <= ph + kWarmLookahead; ++t)
        if (streams[t] && reserve_slots[t] > 0) {
          warm_target[ph] = t;
          break;
        }
  }

  template <class T>
  static void ensure(std::unique_ptr<T[]>& a, std::size_t& cap, std::size_t n) {
    if (n > cap) {
      cap = std::max<std::size_t>(n, 2 * cap);
      a = std::make_unique<T[]>(cap);
    }
  }

  void run(std::vector<Pass>& job, const std::vector<std::size_t>& phase_starts) {
    std::lock_guard<std::mutex> lock(run_mutex);
    passes = &job;
    starts = phase_starts.data();
    phase_count = phase_starts.size() - 1;
    ensure(phase_done, phase_cap, phase_count);
    phase_items.assign(phase_count, 0);
    for (std::size_t ph = 0; ph < phase_count; ++ph)
      for (std::size_t j = starts[ph]; j < starts[ph + 1]; ++j)
        if (!job[j].absorbed) phase_items[ph] += job[j].items;
    plan_reserves();
    for (std::size_t ph = 0; ph < phase_count; ++ph) {
      phase_done[ph].next.store(reserve_slots[ph] * reserve_items[ph], std::memory_order_relaxed);
      phase_done[ph].done.store(0, std::memory_order_relaxed);
      phase_done[ph].streamed.store(0, std::memory_order_relaxed);
    }
    ensure(pass_done, pass_cap, job.size());
    for (std::size_t j = 0; j < job.size(); ++j)
      if (job[j].chain >= 0) pass_done[j].store(0, std::memory_order_relaxed);
    ++job_id;
    phase_end.assign(phase_count, 0);
    const std::uint64_t start = now_ns();
    error = nullptr;
    current.store(0);
    open.store(true);
    if (participants > 1) {
      // Sequentially consistent with the worker's dozing count then epoch
      // check: either it sees the new job or it is counted here and woken.
      epoch.fetch_add(1);
      if (dozing.load() != 0) {
        pulse.fetch_add(1);
        pulse.notify_all();
      }
    }
    work(0);
    open.store(false);
    for (unsigned spins = 0; active.load() != 0; ++spins) {
      if (spins < 2000) _mm_pause();
      else std::this_thread::yield();
    }
    passes = nullptr;
    timing = {now_ns() - start, 0};
    std::uint64_t from = start;
    for (std::size_t ph = 0; ph < phase_count; ++ph) {
      if (phase_end[ph] == 0) continue;
      if (streams[ph])
        timing.streaming_ns += std::max(phase_done[ph].streamed.load(std::memory_order_relaxed), from) - from;
      from = phase_end[ph];
    }
    if (error) std::rethrow_exception(error);
  }
};

DeviceObj::DeviceObj(const CpuFeatures& c, unsigned workers) : cpu(c), pool(std::make_unique<Pool>(workers)) {}
DeviceObj::~DeviceObj() = default;

unsigned DeviceObj::worker_count() const { return pool->participants; }

DeviceObj::JobTiming DeviceObj::last_job_timing() const {
  std::lock_guard<std::mutex> lock(pool->run_mutex);
  return pool->timing;
}

void DeviceObj::parallel_for(std::uint64_t items, const std::function<void(std::uint64_t, std::uint64_t)>& fn) {
  std::vector<CommandBufferObj::Pass> job(1);
  job[0].kind = CommandBufferObj::Pass::Kind::host;
  job[0].host = &fn;
  job[0].items = items;
  pool->run(job, {0, 1});
}

void DeviceObj::set_worker_count(unsigned n) {
  std::lock_guard<std::mutex> lock(pool->run_mutex);
  pool->stop();
  pool->start(n);
}

namespace {

unsigned default_workers() {
  if (const char* t = std::getenv("VANTOREL_THREADS")) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(t, &end, 10);
    if (end != t && *end == '\0' && v >= 1 && v <= 1024) return static_cast<unsigned>(v);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Device make_device(const CpuFeatures& cpu, unsigned workers) {
  if (!(cpu.avx2 && cpu.fma && cpu.f16c && cpu.bmi2)) return nullptr;
  return std::make_shared<DeviceObj>(cpu, workers);
}

Device system_default_device() {
  static const Device device = make_device(detect_cpu(), default_workers());
  return device;
}

// ---- queue and command buffers ---------------------------------------------------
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
  device->pool->heads_up();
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
  check(p != nullptr, "no compute pipeline");
  cb->impl->code = p->code;
}

void ComputeEncoder::set_buffer(const Buffer& b, std::size_t offset, int index) {
  check_index(index, kern::kMaxSlots, "buffer");
  check(b != nullptr && offset <= b->length, "buffer binding out of range");
  auto& s = *cb->impl;
  hold(s, b);
  s.bound[index] = b.get();
  s.slots[index] = {kern::SlotKind::buffer, b->data + offset, b->length - offset};
}

void ComputeEncoder::set_bytes(const void* bytes, std::size_t length, int index) {
  check_index(index, kern::kMaxSlots, "bytes");
  auto& s = *cb->impl;
  const std::size_t at = (s.params_used + 15) / 16 * 16;
  check(at + length <= s.params.size(), "parameter bytes of a pass exceed 128 bytes");
  std::memcpy(s.params.data() + at, bytes, length);
  s.params_used = at + length;
  s.bound[index] = nullptr;
  s.bytes_at[index] = static_cast<std::uint8_t>(at);
  s.slots[index] = {kern::SlotKind::bytes, nullptr, length};
}

void ComputeEncoder::set_threadgroup_memory_length(std::size_t length, int index) {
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

namespace {

using Pass = CommandBufferObj::Pass;

// Lets each compute pass take over the one after it where its kernel can.
void fuse_passes(std::vector<Pass>& passes) {
  for (std::size_t i = 0; i + 1 < passes.size(); ++i) {
    Pass& p = passes[i];
    Pass& next = passes[i + 1];
    if (p.kind != Pass::Kind::compute || next.kind != Pass::Kind::compute || !p.code->fuse || next.absorbed)
      continue;
    const std::uint8_t writes = p.code->fuse(p.launch, *next.code, next.launch);
    if (!writes) continue;
    for (int s = 0; s < kern::kMaxSlots; ++s)
      if (p.launch.slot[s].kind == kern::SlotKind::buffer && !p.bound[s])
        for (int t = 0; t < kern::kMaxSlots; ++t)
          if (next.bound[t] && next.bound[t]->data == p.launch.slot[s].data) p.bound[s] = next.bound[t];
    p.writes = writes;
    next.absorbed = true;
    ++i;
  }
}

// Lets a pass that completes its output in blocks take over the element-wise
// passes right after it (a bias, a cast, a residual addition), provided they
// cover exactly its output and write nothing it reads: they then run on each
// block as soon as it is done, instead of in a phase of their own.
void absorb_elementwise(std::vector<Pass>& passes) {
  for (std::size_t i = 0; i < passes.size(); ++i) {
    Pass& p = passes[i];
    if (p.kind != Pass::Kind::compute || p.absorbed || !p.code->elements_per_item) continue;
    const std::int64_t per_item = p.code->elements_per_item(p.launch);
    if (per_item <= 0) continue;
    const auto out_elements = static_cast<std::int64_t>(p.items) * per_item;
    std::size_t j = i + 1;
    while (j < passes.size() && passes[j].absorbed) ++j;
    for (int e = 0; e < 2 && j < passes.size(); ++e, ++j) {
      Pass& c = passes[j];
      if (c.kind != Pass::Kind::compute || !c.code->run_elements ||
          c.code->element_count(c.launch) != out_elements)
        break;
      bool writes_input = false;
      for (int cs = 0; cs < kern::kMaxSlots; ++cs) {
        if (!c.bound[cs] || !(c.writes & (1u << cs))) continue;
        for (const Pass* r : {&p, p.partner >= 0 ? &passes[p.partner] : nullptr})
          for (int ps = 0; r && ps < kern::kMaxSlots; ++ps)
            if (r->bound[ps] && !(r->writes & (1u << ps)) && r->bound[ps] == c.bound[cs]) writes_input = true;
      }
      if (writes_input) break;
      p.launch.epilogue[e] = &c.launch;
      p.launch.epilogue_run[e] = c.code->run_elements;
      p.epilogues[e] = static_cast<int>(j);
      c.absorbed = true;
    }
  }
}

// The buffers a pass reads and writes: the first nread and nwrite entries
// (the rest is left unset, as a decode step plans hundreds of these).
struct Access {
  std::array<const BufferObj*, 4 * kern::kMaxSlots> read, write;
  int nread = 0, nwrite = 0;
};

void add_compute_access(const Pass& p, Access& a) {
  for (int s = 0; s < kern::kMaxSlots; ++s) {
    if (!p.bound[s]) continue;
    if (p.writes & (1u << s)) a.write[a.nwrite++] = p.bound[s];
    else a.read[a.nread++] = p.bound[s];
  }
}

void set_access(const std::vector<Pass>& passes, const Pass& p, Access& a) {
  a.nread = a.nwrite = 0;
  if (p.kind == Pass::Kind::copy) {
    a.read[a.nread++] = p.src;
    a.write[a.nwrite++] = p.dst;
  } else if (p.kind == Pass::Kind::fill) {
    a.write[a.nwrite++] = p.dst;
  } else {
    add_compute_access(p, a);
    if (p.partner >= 0) add_compute_access(passes[p.partner], a);
    for (int e : p.epilogues)
      if (e >= 0) add_compute_access(passes[e], a);
  }
}

bool touches(const std::array<const BufferObj*, 4 * kern::kMaxSlots>& set, int n, const BufferObj* b) {
  for (int i = 0; i < n; ++i)
    if (set[i] == b) return true;
  return false;
}

// Whether `later` may run alongside `earlier`: neither writes what the other
// reads or writes.
bool independent(const Access& earlier, const Access& later) {
  for (int i = 0; i < earlier.nwrite; ++i)
    if (touches(later.read, later.nread, earlier.write[i]) || touches(later.write, later.nwrite, earlier.write[i]))
      return false;
  for (int i = 0; i < earlier.nread; ++i)
    if (touches(later.write, later.nwrite, earlier.read[i])) return false;
  return true;
}

// Lets a pass compute the next one alongside its own, item by item, where
// its kernel can (two products of one input): an element-wise pass that
// combines both outputs can then follow block by block instead of waiting
// for a phase of its own.
void pair_passes(std::vector<Pass>& passes) {
  for (std::size_t i = 0; i < passes.size(); ++i) {
    Pass& p = passes[i];
    if (p.kind != Pass::Kind::compute || p.absorbed || !p.code->pairs_with) continue;
    std::size_t j = i + 1;
    while (j < passes.size() && passes[j].absorbed) ++j;
    if (j == passes.size()) return;
    Pass& q = passes[j];
    if (q.kind != Pass::Kind::compute || p.items != q.items || !p.code->pairs_with(p.launch, *q.code, q.launch))
      continue;
    Access pa, qa;
    set_access(passes, p, pa);
    set_access(passes, q, qa);
    if (!independent(pa, qa)) continue;
    p.launch.partner = &q.launch;
    p.partner = static_cast<int>(j);
    q.absorbed = true;
    i = j;
  }
}

// Splits the passes into phases of consecutive, mutually independent passes:
// the passes of one phase may run at the same time; a phase starts once the
// one before it has finished. Sets where each phase starts (and one past
// the end).
//
// A one-item pass that depends on exactly one pass of the phase (a rotation
// of a product's output, a cache append of the rotated row, the norm of a
// residual that a product has just added to) joins that pass as its chain:
// the worker that completes the pass's last item runs it right after, so it
// needs no phase boundary of its own. Chains may follow chains.
void plan_phases(std::vector<Pass>& passes, std::vector<std::size_t>& starts) {
  constexpr std::size_t kMaxPhase = 8;
  starts.clear();
  // The accesses of the phase's entries (a pass with its chain), then the
  // candidate's; and each entry's last pass, where its chain goes on.
  std::array<Access, kMaxPhase + 1> phase;
  std::array<std::size_t, kMaxPhase> tail{};
  std::size_t n = 0;  // entries in the phase
  for (std::size_t i = 0; i < passes.size(); ++i) {
    if (passes[i].absorbed) continue;
    Access& a = phase[n];
    set_access(passes, passes[i], a);
    std::size_t conflicts = 0, on = 0;
    for (std::size_t e = 0; e < n; ++e)
      if (!independent(phase[e], a)) {
        ++conflicts;
        on = e;
      }
    // (A pass without items never completes an item, so nothing chains to it.)
    if (conflicts == 1 && passes[i].items == 1 && passes[i].kind != Pass::Kind::host &&
        passes[tail[on]].kind != Pass::Kind::host && passes[tail[on]].items > 0) {
      Access& head = phase[on];
      if (head.nread + a.nread <= static_cast<int>(head.read.size()) &&
          head.nwrite + a.nwrite <= static_cast<int>(head.write.size())) {
        passes[tail[on]].chain = static_cast<int>(i);
        passes[i].absorbed = true;
        tail[on] = i;
        for (int r = 0; r < a.nread; ++r) head.read[head.nread++] = a.read[r];
        for (int w = 0; w < a.nwrite; ++w) head.write[head.nwrite++] = a.write[w];
        continue;
      }
    }
    if (starts.empty() || conflicts > 0 || n == kMaxPhase) {
      starts.push_back(i);
      if (n > 0) phase[0] = a;
      n = 0;
    }
    tail[n] = i;
    ++n;
  }
  starts.push_back(passes.size());
}

}  // namespace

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
    impl->device->pool->run(passes, impl->phase_starts);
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
