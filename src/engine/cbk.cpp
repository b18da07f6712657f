/*
 * Reads and validates the header of a CBK model file. CbkReader pulls bytes from a file descriptor
 * through its buffer, retrying on EINTR; every error or early end of file becomes a failed check
 * that names the value being read. On top of that it decodes little-endian scalars and vectors,
 * widening f16 to float. read_cbk_header reads the fields in file order, which depends on the
 * version, then check_cbk_header bounds every count before the inv_freq table is sized. host_alloc
 * supplies host memory, giving large requests 2 MiB-aligned blocks.
 */
#include "engine/cbk.hpp"

#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/check.hpp"
#include "kernels/half.hpp"

namespace vt {

namespace {

// try_read returns this text on end of file, and read_failure matches it to print "unexpected end
// of file" instead.
constexpr std::string_view kShortFile = "failed to fill whole buffer";

// Threads a threadgroup may hold.
constexpr std::int64_t kMaxThreadgroupThreads = 1024;

std::string errno_text(int err) { return std::strerror(err); }

// What a failed read says: which value of the file it was after, and why.
std::string read_failure(std::string_view what, const std::string& why) {
  std::string msg = "reading ";
  msg += what;
  msg += ": ";
  msg += why == kShortFile ? std::string("unexpected end of file") : why;
  return msg;
}

// Saturating to INT64_MAX on overflow means check_count rejects the product instead of seeing a
// wrapped, possibly small or negative, value.
std::int64_t mul_or_max(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return INT64_MAX;
  return r;
}

// The limit is exclusive, so the message reports limit - 1 as the largest value accepted.
void check_count(std::int64_t value, std::int64_t limit, std::string_view field) {
  check(value < limit, [&] {
    return "cbk header: " + std::string(field) + " = " + std::to_string(value) +
           " is too large (the limit is " + std::to_string(limit - 1) + ")";
  });
}

// A quantised matrix keeps (oc/2)*ic index bytes and 16*oc f16 centroids.
void check_matrix(std::int64_t ic, std::int64_t oc, std::string_view name,
                  std::string_view ic_field, std::string_view oc_field) {
  // For example, ic = oc = 4096 gives 8,388,608 index bytes and 131,072 codebook bytes; an odd oc
  // rounds down in oc / 2.
  check_count(mul_or_max(oc / 2, ic), kMaxDeviceCount,
              std::string(name) + " index bytes (" + std::string(oc_field) + "/2 × " +
                  std::string(ic_field) + ")");
  check_count(mul_or_max(oc, 32), kMaxDeviceCount,
              std::string(name) + " codebook bytes (32 × " + std::string(oc_field) + ")");
}

// The list is sized up front but its pages are touched only as the bytes
// arrive, so a header that promises more than the file holds costs only
// address space.
template <class T>
void resize_or_fail(HostVec<T>& out, std::size_t n, std::string_view what) {
  // Any allocation failure becomes a failed check that names the value and the count, instead of
  // an escaping exception.
  try {
    out.resize(n);
  } catch (const std::exception&) {  // std::bad_alloc or std::length_error
    fail("reading " + std::string(what) + ": cannot allocate " + std::to_string(n) + " values");
  }
}

}  // namespace

void* host_alloc(std::size_t bytes) {
  // For example, a 3 MiB request is rounded up to 4 MiB, because aligned_alloc expects the size to
  // be a multiple of the 2 MiB alignment.
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  void* p = nullptr;
  if (bytes >= kHuge) {
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    p = std::aligned_alloc(kHuge, rounded);
    // Asks the kernel to back the block with transparent huge pages.
    if (p) ::madvise(p, rounded, MADV_HUGEPAGE);
  } else {
    // malloc(0) may return null, which the next line would take as failure, so at least one byte
    // is requested.
    p = std::malloc(bytes ? bytes : 1);
  }
  if (!p) throw std::bad_alloc();
  return p;
}

// Both paths of host_alloc hand out memory that free releases.
void host_free(void* p) noexcept { std::free(p); }

CbkReader::~CbkReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Restarts the buffer from its beginning. A len_ of 0 means end of file, and the caller decides
// what that means; only real errors return text.
std::optional<std::string> CbkReader::fill() {
  pos_ = 0;
  len_ = 0;
  for (;;) {
    ssize_t got = ::read(fd_, buf_.data(), buf_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno_text(errno);
    len_ = static_cast<std::size_t>(got);
    return std::nullopt;
  }
}

// Returns nullopt once all n bytes are copied, otherwise the error text; bytes already copied stay
// in dst.
std::optional<std::string> CbkReader::try_read(void* dst, std::size_t n) {
  auto* out = static_cast<unsigned char*>(dst);
  while (n > 0) {
    if (pos_ == len_) {
      // A request at least as large as the buffer skips it, as any buffered
      // reader does: the bytes still pass in file order, exactly once.
      if (n >= buf_.size()) {
        ssize_t got = ::read(fd_, out, n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno_text(errno);
        // A direct read returning 0 is end of file before n bytes arrived.
        if (got == 0) return std::string(kShortFile);
        out += got;
        n -= static_cast<std::size_t>(got);
        continue;
      }
      if (auto err = fill()) return err;
      // A refill that got nothing means the file ended mid-request.
      if (len_ == 0) return std::string(kShortFile);
    }
    std::size_t take = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
  return std::nullopt;
}

void CbkReader::read(void* dst, std::size_t n, std::string_view what) {
  if (auto err = try_read(dst, n)) fail(read_failure(what, *err));
}

// The value is built from bytes in little-endian order whatever the host's order is; for example,
// bytes 01 02 00 00 give 513.
std::uint32_t CbkReader::rd_u32(std::string_view what) {
  unsigned char b[4];
  read(b, 4, what);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

// The value is reinterpreted as signed before widening, so 0xFFFFFFFF becomes -1 and
// check_cbk_header can reject it as negative.
std::int64_t CbkReader::rd_i32(std::string_view what) {
  return static_cast<std::int32_t>(rd_u32(what));
}

float CbkReader::rd_f32(std::string_view what) { return std::bit_cast<float>(rd_u32(what)); }

template <class T>
void CbkReader::rd_vec(HostVec<T>& out, std::size_t n, std::string_view what) {
  resize_or_fail(out, n, what);
  read(out.data(), n * sizeof(T), what);
}

void CbkReader::rd_f32_vec(HostVec<float>& out, std::size_t n, std::string_view what) {
  // The bytes are copied straight into the floats, so this is only correct on a little-endian
  // host.
  static_assert(std::endian::native == std::endian::little);
  rd_vec(out, n, what);
}

void CbkReader::rd_u8_vec(HostVec<std::uint8_t>& out, std::size_t n, std::string_view what) {
  rd_vec(out, n, what);
}

void CbkReader::rd_f16_vec(HostVec<float>& out, std::size_t n, std::string_view what) {
  resize_or_fail(out, n, what);
  // Halves are read in chunks of 4096, which is 8 KiB on the stack, and each chunk is widened
  // before the next read.
  std::array<half_bits, 4096> half{};
  for (std::size_t at = 0; at < n;) {
    const std::size_t take = std::min(half.size(), n - at);
    read(half.data(), take * 2, what);
    std::size_t i = 0;
    // Eight halves are widened per F16C step and the rest one at a time; for example, n = 10 takes
    // one vector step and two scalar ones.
    for (; i + 8 <= take; i += 8) {
      __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(half.data() + i));
      _mm256_storeu_ps(out.data() + at + i, _mm256_cvtph_ps(h));
    }
    for (; i < take; ++i) out[at + i] = f16_to_f32(half[i]);
    at += take;
  }
}

// Anything but CBK followed by 1, 2 or 3 gives 0.
int cbk_version(const std::array<char, 4>& magic) {
  if (magic[0] != 'C' || magic[1] != 'B' || magic[2] != 'K') return 0;
  switch (magic[3]) {
    case '1': return 1;
    case '2': return 2;
    case '3': return 3;
    default: return 0;
  }
}

// table[i] = theta^(-2i / head_dim) / scale. For example, with head_dim 4, theta 10000 and scale
// 1, this gives 1 and 0.01. An odd head_dim drops the last dimension.
std::vector<float> compute_inv_freq(std::int64_t head_dim, float rope_theta, float rope_scale) {
  std::vector<float> table(static_cast<std::size_t>(std::max<std::int64_t>(head_dim / 2, 0)));
  const float d = static_cast<float>(head_dim);
  for (std::size_t i = 0; i < table.size(); ++i) {
    float a = static_cast<float>(i);
    float b = a * -2.0f;
    float c = b / d;
    float p = std::pow(rope_theta, c);
    table[i] = p / rope_scale;
  }
  return table;
}

void check_cbk_header(const CbkHeader& h, std::size_t max_ctx) {
  const std::pair<std::string_view, std::int64_t> fields[] = {
      {"n_layers", h.n_layers}, {"hidden", h.hidden}, {"n_heads", h.n_heads},
      {"n_kv", h.n_kv},         {"head_dim", h.head_dim}, {"ffn", h.ffn},
      {"vocab", h.vocab}};
  // Negative fields are rejected first, so the products and divisions below work on non-negative
  // values.
  for (const auto& field : fields) {
    // Named copies: clang 14 cannot capture structured bindings in lambdas.
    const std::string_view name = field.first;
    const std::int64_t value = field.second;
    check(value >= 0, [&] {
      return "cbk header: " + std::string(name) + " is negative (" + std::to_string(value) + ")";
    });
  }

  // What every file has: the embedding table, the final norm and the head.
  check_count(mul_or_max(h.vocab, h.hidden), kMaxDeviceCount * 2, "embed (vocab × hidden)");
  check_matrix(h.hidden, h.vocab, "lm_head", "hidden", "vocab");
  // A file with no layers skips the layer checks, so n_kv, n_heads and head_dim remain unbounded
  // here.
  if (h.n_layers == 0) return;

  // Attention maps query head h to key/value head h / (n_heads / n_kv): a
  // layer needs whole groups of query heads, and heads at least one wide.
  check(h.n_kv > 0, "cbk header: n_kv must be at least 1");
  // The n_kv > 0 check above keeps the modulo from dividing by zero; for example, 32 heads with 8
  // key/value heads gives groups of 4.
  check(h.n_heads > 0 && h.n_heads % h.n_kv == 0, [&] {
    return "cbk header: n_kv (" + std::to_string(h.n_kv) + ") must divide n_heads (" +
           std::to_string(h.n_heads) + ")";
  });
  check(h.head_dim > 0, "cbk header: head_dim must be at least 1");
  check_count(h.qd(), kMaxDeviceCount, "n_heads × head_dim");
  check_count(h.kvd(), kMaxDeviceCount, "n_kv × head_dim");
  // Attention runs one thread per element of a head in one threadgroup.
  check_count(h.head_dim, kMaxThreadgroupThreads + 1, "head_dim");
  check_matrix(h.hidden, h.qd(), "wq", "hidden", "n_heads × head_dim");
  check_matrix(h.hidden, h.kvd(), "wk", "hidden", "n_kv × head_dim");
  check_matrix(h.qd(), h.hidden, "wo", "n_heads × head_dim", "hidden");
  check_matrix(h.hidden, h.ffn, "w_gate", "hidden", "ffn");
  check_matrix(h.ffn, h.hidden, "w_down", "ffn", "hidden");
  // max_ctx is clamped to INT64_MAX so that mul_or_max saturates instead of the cast wrapping.
  std::int64_t rows = max_ctx > static_cast<std::size_t>(INT64_MAX)
                          ? INT64_MAX
                          : static_cast<std::int64_t>(max_ctx);
  check_count(mul_or_max(rows, h.kvd()), kMaxDeviceCount,
              "key/value cache (max_ctx × n_kv × head_dim)");
}

CbkHeader read_cbk_header(CbkReader& r, int version, std::size_t max_ctx) {
  CbkHeader h;
  h.version = version;
  h.n_layers = r.rd_i32("n_layers");
  h.hidden = r.rd_i32("hidden");
  h.n_heads = r.rd_i32("n_heads");
  h.n_kv = r.rd_i32("n_kv");
  h.head_dim = r.rd_i32("head_dim");
  h.ffn = r.rd_i32("ffn");
  h.vocab = r.rd_i32("vocab");
  h.eps = r.rd_f32("eps");
  h.rope_theta = r.rd_f32("rope_theta");
  // Version 1 files have no rope_scale; 1.0 leaves the frequencies unscaled.
  h.rope_scale = version >= 2 ? r.rd_f32("rope_scale") : 1.0f;
  if (version == 3) h.biases = r.rd_i32("qkv_bias") != 0;
  // Validation comes before the table is read, so head_dim is known to be non-negative when
  // head_dim / 2 is cast to a size.
  check_cbk_header(h, max_ctx);
  if (version == 3) {
    HostVec<float> table;
    // Version 3 files store the table as f32 values instead of deriving it from rope_theta.
    r.rd_f32_vec(table, static_cast<std::size_t>(h.head_dim / 2), "inv_freq");
    h.inv_freq.assign(table.begin(), table.end());
  } else if (h.n_layers > 0) {
    // Only layers use the table; without them head_dim is not bounded.
    h.inv_freq = compute_inv_freq(h.head_dim, h.rope_theta, h.rope_scale);
  }
  return h;
}

}  // namespace vt
