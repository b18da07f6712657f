// Reading side of the .cbk model file: a strictly sequential reader over an
// 8192-byte buffer, the header, and the checks that keep every size derived
// from the header inside what the engine can allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {

inline constexpr std::size_t kCbkReadBuffer = 8192;

// Raw host memory for HostVec: large blocks start on a 2 MiB boundary and ask
// for huge pages, so filling a table of hundreds of megabytes does not stop
// on a page fault every 4 KiB. Throws std::bad_alloc.
void* host_alloc(std::size_t bytes);
void host_free(void* p) noexcept;

// Host lists whose elements start uninitialised: a list is sized once and
// filled by the reader, so nothing is written twice and the pages of a list
// that a short file never fills are never touched.
template <class T>
struct UninitAlloc {
  using value_type = T;
  UninitAlloc() = default;
  template <class U>
  UninitAlloc(const UninitAlloc<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(host_alloc(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { host_free(p); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const UninitAlloc<U>&) const noexcept {
    return true;
  }
};
template <class T>
using HostVec = std::vector<T, UninitAlloc<T>>;

// Element counts of device vectors and byte counts of quantised matrices are
// taken as signed 32-bit values, so every one of them stays below this.
inline constexpr std::int64_t kMaxDeviceCount = std::int64_t{1} << 31;

struct CbkHeader {
  int version = 0;  // 1, 2 or 3
  std::int64_t n_layers = 0;
  std::int64_t hidden = 0;
  std::int64_t n_heads = 0;
  std::int64_t n_kv = 0;
  std::int64_t head_dim = 0;
  std::int64_t ffn = 0;
  std::int64_t vocab = 0;
  float eps = 0.0f;
  float rope_theta = 0.0f;
  float rope_scale = 1.0f;
  bool biases = false;
  std::vector<float> inv_freq;  // stored (version 3) or computed

  std::int64_t qd() const { return n_heads * head_dim; }
  std::int64_t kvd() const { return n_kv * head_dim; }
};

// Owns the file descriptor; reads never seek and nothing is read twice.
struct CbkReader {
  explicit CbkReader(int fd) : fd_(fd) {}
  CbkReader(const CbkReader&) = delete;
  CbkReader& operator=(const CbkReader&) = delete;
  ~CbkReader();

  // Fills dst completely. Returns the error text on a short file ("failed to
  // fill whole buffer") or a failed read; the caller decides how to report it.
  std::optional<std::string> try_read(void* dst, std::size_t n);

  // As try_read, but a short file or failed read is a failed check naming what.
  void read(void* dst, std::size_t n, std::string_view what);

  std::int64_t rd_i32(std::string_view what);
  float rd_f32(std::string_view what);
  // n values into out, replacing its contents (its capacity is reused).
  void rd_f32_vec(HostVec<float>& out, std::size_t n, std::string_view what);
  void rd_u8_vec(HostVec<std::uint8_t>& out, std::size_t n, std::string_view what);
  // Widens every f16 value exactly to f32.
  void rd_f16_vec(HostVec<float>& out, std::size_t n, std::string_view what);

 private:
  std::optional<std::string> fill();
  std::uint32_t rd_u32(std::string_view what);
  template <class T>
  void rd_vec(HostVec<T>& out, std::size_t n, std::string_view what);

  int fd_;
  std::array<unsigned char, kCbkReadBuffer> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// 1, 2 or 3 for "CBK1", "CBK2", "CBK3"; 0 for any other four bytes.
int cbk_version(const std::array<char, 4>& magic);

// Reads everything after the magic up to the first body byte; the sizes are
// checked (check_cbk_header) before the rotary table is read.
CbkHeader read_cbk_header(CbkReader& reader, int version, std::size_t max_ctx);

// theta^(-2i/head_dim) / rope_scale for i < head_dim/2, in single precision.
std::vector<float> compute_inv_freq(std::int64_t head_dim, float rope_theta, float rope_scale);

// Refuses, before anything is allocated, a header with a negative size, one
// whose derived counts would not fit the engine's buffers, or heads wider
// than a threadgroup's 1024 threads; each message
// names the field. Sizes used only by layers are checked only when there are
// layers. max_ctx is the number of cache rows the caller asks for.
void check_cbk_header(const CbkHeader& header, std::size_t max_ctx);

}  // namespace vt
