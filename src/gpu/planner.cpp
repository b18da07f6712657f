// The pass planner: fusion, element-wise epilogues, pairing and phases over
// a command buffer's pass list.
#include "gpu/planner.hpp"

#include <array>
#include <cstdint>

namespace vt::gpu {

using Pass = CommandBufferObj::Pass;

// Walks over adjacent pairs. The lead kernel's fuse callback returns the mask of slots that the
// fused launch writes; zero means it declines, and the next pair is tried.
void fuse_passes(std::vector<Pass>& passes) {
  for (std::size_t i = 0; i + 1 < passes.size(); ++i) {
    Pass& p = passes[i];
    Pass& next = passes[i + 1];
    if (p.kind != Pass::Kind::compute || next.kind != Pass::Kind::compute || !p.code->fuse || next.absorbed)
      continue;
    const std::uint8_t writes = p.code->fuse(p.launch, *next.code, next.launch);
    if (!writes) continue;
    // Fusion may give p buffer slots that it had no binding for. Each takes the BufferObj that
    // next bound to the same memory, so the access planning later sees it.
    for (int s = 0; s < kern::kMaxSlots; ++s)
      if (p.launch.slot[s].kind == kern::SlotKind::buffer && !p.bound[s])
        for (int t = 0; t < kern::kMaxSlots; ++t)
          if (next.bound[t] && next.bound[t]->data == p.launch.slot[s].data) p.bound[s] = next.bound[t];
    p.writes = writes;
    next.absorbed = true;
    ++i;
  }
}

void absorb_elementwise(std::vector<Pass>& passes) {
  for (std::size_t i = 0; i < passes.size(); ++i) {
    Pass& p = passes[i];
    if (p.kind != Pass::Kind::compute || p.absorbed || !p.code->elements_per_item) continue;
    const std::int64_t per_item = p.code->elements_per_item(p.launch);
    if (per_item <= 0) continue;
    // Output elements are items times elements per item: 64 items of 128 give 8192, and a
    // candidate must count exactly 8192 elements.
    const auto out_elements = static_cast<std::int64_t>(p.items) * per_item;
    std::size_t j = i + 1;
    while (j < passes.size() && passes[j].absorbed) ++j;
    // Takes at most two epilogues, and only consecutive ones: the first pass that does not fit
    // ends the search.
    for (int e = 0; e < 2 && j < passes.size(); ++e, ++j) {
      Pass& c = passes[j];
      if (c.kind != Pass::Kind::compute || !c.code->run_elements ||
          c.code->element_count(c.launch) != out_elements)
        break;
      bool writes_input = false;
      for (int cs = 0; cs < kern::kMaxSlots; ++cs) {
        if (!c.bound[cs] || !(c.writes & (1u << cs))) continue;
        // The partner's read-only inputs count too, since its items run alongside p's.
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

namespace {

// The buffers a pass reads and writes: the first nread and nwrite entries
// (the rest is left unset, as a decode step plans hundreds of these).
struct Access {
  // A pass, its partner and its two epilogues each add at most kMaxSlots entries, hence four times
  // that. Chains in plan_phases append more only after a capacity check.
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
  // Buffers compare by identity, not by range. Two passes touching disjoint parts of one buffer
  // still conflict, while reads of the same buffer never do.
  for (int i = 0; i < earlier.nwrite; ++i)
    if (touches(later.read, later.nread, earlier.write[i]) || touches(later.write, later.nwrite, earlier.write[i]))
      return false;
  for (int i = 0; i < earlier.nread; ++i)
    if (touches(later.write, later.nwrite, earlier.read[i])) return false;
  return true;
}

}  // namespace

void pair_passes(std::vector<Pass>& passes) {
  for (std::size_t i = 0; i < passes.size(); ++i) {
    Pass& p = passes[i];
    if (p.kind != Pass::Kind::compute || p.absorbed || !p.code->pairs_with) continue;
    std::size_t j = i + 1;
    while (j < passes.size() && passes[j].absorbed) ++j;
    if (j == passes.size()) return;
    Pass& q = passes[j];
    // Both passes must have the same item count, since the pair is computed item by item.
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
    // The candidate is built in the next free slot, so keeping it as an entry needs no copy. The
    // extra slot of phase covers a full phase of kMaxPhase entries.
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
      // The chain is refused when the head's lists would overflow. The pass then opens a new
      // phase, as any conflicting pass does.
      if (head.nread + a.nread <= static_cast<int>(head.read.size()) &&
          head.nwrite + a.nwrite <= static_cast<int>(head.write.size())) {
        passes[tail[on]].chain = static_cast<int>(i);
        passes[i].absorbed = true;
        tail[on] = i;
        // The chain's buffers join its head's, so later passes conflict with the entry as a whole.
        for (int r = 0; r < a.nread; ++r) head.read[head.nread++] = a.read[r];
        for (int w = 0; w < a.nwrite; ++w) head.write[head.nwrite++] = a.write[w];
        continue;
      }
    }
    // Example: A writes x, B writes z, C (one item) reads x, and D reads z. C chains to A, D
    // conflicts with B and opens a phase, and starts becomes 0, 3, 4.
    if (starts.empty() || conflicts > 0 || n == kMaxPhase) {
      starts.push_back(i);
      if (n > 0) phase[0] = a;
      n = 0;
    }
    tail[n] = i;
    ++n;
  }
  // Closes the last phase. With no passes, starts holds only this 0, which leaves no phases.
  starts.push_back(passes.size());
}

}  // namespace vt::gpu
