// How a kernel runs on the CPU, and the program's table of kernel code.
//
// A compute pass hands its kernel a Launch: the bound buffers and parameter
// bytes by argument index, the threadgroup memory lengths and the grid. The
// device calls the kernel once per threadgroup (on any worker thread, in any
// order); the kernel runs that threadgroup's threads itself, as loop
// iterations or vector lanes, keeping every sum in the order the threads
// would form it. Threadgroups of one pass never share memory except through
// their own output elements.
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
};

inline constexpr int kMaxSlots = 8;   // buffer / parameter-bytes indices 0..7
inline constexpr int kMaxTgMem = 4;   // threadgroup memory indices 0..3

enum class SlotKind : std::uint8_t { none, buffer, bytes };

struct Slot {
  SlotKind kind = SlotKind::none;
  std::byte* data = nullptr;  // buffer contents, or the pass's own copy of the bytes
  std::size_t size = 0;       // in bytes
};

struct Launch {
  std::array<Slot, kMaxSlots> slot{};
  std::array<std::uint32_t, kMaxTgMem> tg_len{};
  Dim3 groups;   // threadgroups per grid
  Dim3 threads;  // threads per threadgroup

  template <class T>
  T* buf(int i) const { return reinterpret_cast<T*>(slot[i].data); }
  // Elements of T that buffer i holds.
  template <class T>
  std::size_t len(int i) const { return slot[i].size / sizeof(T); }
  template <class T>
  const T& params(int i) const { return *reinterpret_cast<const T*>(slot[i].data); }
};

struct Threadgroup {
  Dim3 pos;  // threadgroup position in the grid
  std::array<std::byte*, kMaxTgMem> mem{};  // this threadgroup's memory, 16-byte aligned
};

using KernelFn = void (*)(const Launch&, const Threadgroup&);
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
  std::uint8_t writes;  // bit i set: the kernel writes argument i
};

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
