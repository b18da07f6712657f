// How a kernel runs on the CPU, and the program's table of kernel code.
//
// A compute pass hands its kernel a Launch: the bound buffers and parameter
// bytes by argument index, the threadgroup memory lengths and the grid. The
// kernel splits the pass into work items (by default one per threadgroup,
// x fastest, then y, then z); the device runs the items on its workers in any
// order and any grouping. Whatever the split, a kernel computes exactly what
// its threadgroups would, with every sum in the order their threads form it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vt::kern {

struct Dim3 {
  std::uint32_t x = 1, y = 1, z = 1;
  std::uint64_t count() const { return std::uint64_t{x} * y * z; }
  bool operator==(const Dim3&) const = default;
};

inline constexpr int kMaxSlots = 8;   // buffer / parameter-bytes indices 0..7
inline constexpr int kMaxTgMem = 4;   // threadgroup memory indices 0..3

enum class SlotKind : std::uint8_t { none, buffer, bytes };

struct Slot {
  SlotKind kind = SlotKind::none;
  std::byte* data = nullptr;  // buffer contents, or the pass's own copy of the bytes
  std::size_t size = 0;       // in bytes
};

struct Launch;
// Runs the elements [lo, hi) of a one-thread-per-element kernel.
using ElementsFn = void (*)(const Launch&, std::int64_t lo, std::int64_t hi);

struct Launch {
  std::array<Slot, kMaxSlots> slot{};
  std::array<std::uint32_t, kMaxTgMem> tg_len{};
  Dim3 groups;          // threadgroups per grid
  Dim3 threads;         // threads per threadgroup
  bool avx512 = false;  // the device may use 512-bit vectors
  // Element-wise passes this one took over: after finishing a block of its
  // output elements it runs them on the same elements, in order.
  std::array<const Launch*, 2> epilogue{};
  std::array<ElementsFn, 2> epilogue_run{};
  // A pass of the same kernel over the same input that this one took over:
  // each work item computes its own block, then the partner's same block,
  // before the epilogues run (a gated unit's two products and their
  // element-wise combination, for one).
  const Launch* partner = nullptr;

  template <class T>
  T* buf(int i) const { return reinterpret_cast<T*>(slot[i].data); }
  template <class T>
  const T& params(int i) const { return *reinterpret_cast<const T*>(slot[i].data); }
};

// A worker's memory for the pass: tg[i] holds tg_len[i] bytes and local the
// kernel's own local_bytes, all 64-byte aligned. Threadgroup memory is
// undefined at the start of every item; local keeps its contents from one
// item to the next on the same worker within one pass, and first is true
// for the worker's first call in the pass (so a kernel may stage data once
// per worker).
struct Scratch {
  std::array<std::byte*, kMaxTgMem> tg{};
  std::byte* local = nullptr;
  bool first = false;
};

// Bytes that work items will read, for a worker to bring into its caches
// ahead of them.
struct WarmRange {
  const std::byte* from = nullptr;
  std::uint64_t bytes = 0;
};

// Runs work items [begin, end) of the pass.
using KernelFn = void (*)(const Launch&, std::uint64_t begin, std::uint64_t end, const Scratch&);
// How many work items the pass has.
using ItemsFn = std::uint64_t (*)(const Launch&);
// Bytes of worker-local memory the pass needs.
using LocalBytesFn = std::size_t (*)(const Launch&);
// Lets a pass take over the pass queued right after it, when the two together
// compute what the first can compute alone (a product and the fixed-order
// reduction of its partial sums). On success it rebinds its own launch and
// returns the argument mask it now writes; 0 declines.
struct KernelCode;
using FuseFn = std::uint8_t (*)(Launch& self, const KernelCode& next_code, const Launch& next);
// Runs on the encoding thread before a pass is queued: a failed check here
// stops the dispatch, so no kernel ever reads or writes outside its buffers.
using ValidateFn = void (*)(const Launch&);

// One kernel's machine code as this program carries it. interface_id is a
// digest of the kernel's argument list; a library entry must name the same
// one for a pipeline to be built from it.
struct KernelCode {
  std::string_view name;
  std::uint32_t interface_id;
  KernelFn run;
  ValidateFn validate;
  std::uint8_t writes;              // bit i set: the kernel writes argument i
  ItemsFn items = nullptr;          // null: one item per threadgroup
  LocalBytesFn local_bytes = nullptr;
  FuseFn fuse = nullptr;
  // Element-wise kernels: how many elements the pass covers, and a run over
  // any element range.
  std::int64_t (*element_count)(const Launch&) = nullptr;
  ElementsFn run_elements = nullptr;
  // Kernels that can take element-wise passes over: the output elements each
  // work item completes (0: cannot here).
  std::int64_t (*elements_per_item)(const Launch&) = nullptr;
  // Whether a pass can take `other` over as its partner (same kernel, same
  // input and work items; the device checks that neither writes what the
  // other touches).
  bool (*pairs_with)(const Launch& self, const KernelCode& other_code, const Launch& other) = nullptr;
  // Kernels that stream large read-only data (a product's weights): where the
  // data of items [begin, end) lie (up to two ranges; returns how many). A
  // worker with nothing to do warms the items it will run first in a pass
  // to come.
  int (*warm_ranges)(const Launch&, std::uint64_t begin, std::uint64_t end, WarmRange out[2]) = nullptr;
};

// The threadgroup position of item i when items are threadgroups.
inline Dim3 group_of(const Launch& l, std::uint64_t i) {
  const std::uint64_t xy = std::uint64_t{l.groups.x} * l.groups.y;
  return {static_cast<std::uint32_t>(i % l.groups.x),
          static_cast<std::uint32_t>((i % xy) / l.groups.x), static_cast<std::uint32_t>(i / xy)};
}

inline std::uint64_t item_count(const KernelCode& k, const Launch& l) {
  return k.items ? k.items(l) : l.groups.count();
}

// Every kernel this program carries, in the order the context builds them.
std::span<const KernelCode> kernel_code();
const KernelCode* find_kernel_code(std::string_view name);

// The kernel library: a block of bytes held in the program that lists every
// kernel by name and interface. The device makes a library from such bytes
// and binds each entry to the kernel code of the same name.
std::span<const std::uint8_t> embedded_library();

struct LibraryEntry {
  std::string_view name;
  std::uint32_t interface_id;
};
// The bytes of a library holding exactly these entries.
std::vector<std::uint8_t> pack_library(std::span<const LibraryEntry> entries);

}  // namespace vt::kern
