// The device's worker pool, and the device methods that drive it.
//
// A committed command buffer runs as one job on the pool: every worker (the
// committing thread among them) walks the job's phases in order, takes chunks
// of each phase's work items (its reserved range first, then from a shared
// counter), and waits for the others to finish the phase before the next, so
// each phase sees every write of those before it. Between jobs the workers
// spin briefly, then sleep.
#include "gpu/pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <immintrin.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/check.hpp"
#include "kernels/support.hpp"

namespace vt::gpu {

namespace {

// A worker's memory for a pass: threadgroup memory and kernel-local bytes.
// mem holds cap bytes (none: null and 0). Nothing in it outlives a pass, so
// growing frees the old memory before asking for the new; when the request is
// refused the arena is left empty, and the next pass asks again.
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
      mem = nullptr;
      cap = 0;
      constexpr std::size_t kPage = 4096;
      const std::size_t want = n > ~std::size_t{0} - (kPage - 1)
                                   ? 0
                                   : std::max<std::size_t>((n + kPage - 1) / kPage * kPage, 65536);
      auto* got = want == 0 ? nullptr : static_cast<std::byte*>(std::aligned_alloc(64, want));
      check(got != nullptr, [&] { return "worker memory of " + std::to_string(n) + " bytes could not be allocated"; });
      mem = got;
      cap = want;
    }
    return mem;
  }
};

std::size_t round64(std::size_t n) { return (n + 63) / 64 * 64; }

// The worker memory a pass needs: its threadgroup memory and its kernel's
// local bytes (all of it when the sum would not fit in a size_t, which no
// allocation can give).
std::size_t worker_bytes(std::size_t local_bytes, const std::array<std::uint32_t, kern::kMaxTgMem>& tg_len) {
  std::size_t need = local_bytes;
  for (auto len : tg_len) {
    const std::size_t add = round64(len);
    need = need > ~std::size_t{0} - add ? ~std::size_t{0} : need + add;
  }
  return need;
}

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
    if (first) arenas[me].ensure(worker_bytes(p.local_bytes, p.launch.tg_len));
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

  // last: the pass this worker last ran items of in this job; its later
  // ranges here skip preparing the worker memory. A pass becomes `last` only
  // once its items have run, and any failure forgets it: a refused request
  // leaves the worker memory empty, so the next range of whatever pass
  // prepares the memory again.
  void run_range(std::size_t ph, std::uint64_t b, std::uint64_t e, unsigned me, std::size_t& last) {
    for_each_in_range(ph, b, e, [&](Pass& p, std::size_t j, std::uint64_t lo, std::uint64_t hi) {
      try {
        run_items(p, lo, hi, me, last != j);
        last = j;
        if (streams[ph]) note_streaming(ph);
        if (p.chain >= 0 && completes(p, j, hi - lo))
          for (int c = p.chain; c >= 0; c = (*passes)[static_cast<std::size_t>(c)].chain) {
            Pass& cp = (*passes)[static_cast<std::size_t>(c)];
            run_items(cp, 0, cp.items, me, true);
          }
      } catch (...) {
        last = npos;
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
      }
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
    std::size_t last = npos;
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

void run_passes(DeviceObj::Pool& pool, std::vector<CommandBufferObj::Pass>& passes,
                const std::vector<std::size_t>& phase_starts) {
  pool.run(passes, phase_starts);
}

void heads_up(DeviceObj::Pool& pool) { pool.heads_up(); }

}  // namespace vt::gpu
