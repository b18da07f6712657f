// .cbk reader: every file ends in a Model, an error value or a failed check;
// never a crash, a hang or a leak. A loaded Model runs one step, and refuses a
// token or position outside it.
//
// Input: [mode][amount][file prefix...]. Mode 0 loads the prefix as the
// whole file. Modes 1 and 2 complete the prefix with filler bytes up to the
// size its header calls for, minus or plus `amount` bytes, so that small
// inputs reach whole layers and cuts near the end of a real body.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/check.hpp"
#include "engine/model.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::size_t kMaxCtx = 8;
// Filled bodies stay below this, so each run stays quick.
constexpr std::int64_t kMaxFilled = 6 << 20;

std::int32_t le_i32(const std::vector<std::uint8_t>& f, std::size_t at) {
  std::uint32_t u = 0;
  std::memcpy(&u, f.data() + at, 4);
  return static_cast<std::int32_t>(u);
}

// The file size the format calls for, worked out on its own from the header
// (independently of the reader, in 128-bit arithmetic that cannot overflow);
// none for an unknown magic, a short header or a negative field.
std::optional<__int128> expected_size(const std::vector<std::uint8_t>& f) {
  if (f.size() < 4 || std::memcmp(f.data(), "CBK", 3) != 0) return std::nullopt;
  const int version = f[3] - '0';
  if (version < 1 || version > 3) return std::nullopt;
  if (f.size() < (version == 1 ? 40u : version == 2 ? 44u : 48u)) return std::nullopt;
  __int128 v[7];
  for (int i = 0; i < 7; ++i) {
    v[i] = le_i32(f, 4 + 4 * static_cast<std::size_t>(i));
    if (v[i] < 0) return std::nullopt;
  }
  const auto [n_layers, hidden, n_heads, n_kv, head_dim, ffn, vocab] = v;
  const bool biases = version == 3 && le_i32(f, 44) != 0;
  const __int128 qd = n_heads * head_dim, kvd = n_kv * head_dim;
  auto idx = [](__int128 ic, __int128 oc) { return ic * oc / 2; };
  __int128 size = version == 1 ? 40 : version == 2 ? 44 : 48 + 4 * (head_dim / 2);
  size += 2 * vocab * hidden;
  __int128 layer = 4 * hidden + idx(hidden, qd) + 64 * qd + 2 * (idx(hidden, kvd) + 64 * kvd) +
                   idx(qd, hidden) + 64 * hidden + 4 * hidden + 2 * (idx(hidden, ffn) + 64 * ffn) +
                   idx(ffn, hidden) + 64 * hidden;
  if (biases) layer += 4 * (qd + 2 * kvd);
  size += n_layers * layer;
  size += 4 * hidden + idx(hidden, vocab) + 64 * vocab;
  return size;
}

// Filler bytes after the prefix: mostly small finite floats and halves, some
// arbitrary bytes. Not instrumented: its branches tell the fuzzer nothing.
__attribute__((no_sanitize_coverage)) void fill(std::vector<std::uint8_t>& file, std::size_t target,
                                                std::size_t seed) {
  std::uint32_t x = 0x9e3779b9u ^ static_cast<std::uint32_t>(seed);
  std::size_t from = file.size();
  file.resize(target);
  for (std::size_t i = from; i < target; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    file[i] = (i & 3) == 3 ? static_cast<std::uint8_t>(0x3c + (x & 1)) : static_cast<std::uint8_t>(x);
  }
}

struct MemFile {
  int fd;
  MemFile() : fd(::memfd_create("cbk", MFD_CLOEXEC)) { vt::fuzz::expect(fd >= 0, "memfd_create failed"); }
  ~MemFile() { ::close(fd); }
  void write_all(const std::vector<std::uint8_t>& bytes) {
    vt::fuzz::expect(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0, "cannot reset the file");
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      vt::fuzz::expect(n > 0, "cannot write the file");
      done += static_cast<std::size_t>(n);
    }
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

void run_model(vt::Model& m, std::size_t file_size, std::optional<__int128> expected) {
  // A model from fewer bytes than the format needs means the reader skipped
  // part of the file.
  vt::fuzz::expect(expected && static_cast<__int128>(file_size) >= *expected,
                   "a model was loaded from a file shorter than its header calls for");
  const std::size_t vocab = m.vocab_size();
  if (vocab > 0) {
    std::vector<float> logits = m.forward(vocab - 1, 0);
    vt::fuzz::expect(logits.size() == vocab, "the logits are not vocab long");
  }
  bool refused = false;
  try {
    m.forward(vocab, 0);
  } catch (const vt::CheckFailed&) {
    refused = true;
  }
  vt::fuzz::expect(refused, "a token without an embedding row was run");
  if (!m.layers.empty() && vocab > 0) {
    refused = false;
    try {
      m.forward(0, kMaxCtx);
    } catch (const vt::CheckFailed&) {
      refused = true;
    }
    vt::fuzz::expect(refused, "a position without a cache row was run");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Two workers keep the pool's hand-offs in play without making every step
  // wait on a machine full of spinning threads.
  ::setenv("VANTOREL_THREADS", "2", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0] % 3;
  const std::int64_t amount = data[1];
  std::vector<std::uint8_t> file(data + 2, data + size);
  const std::optional<__int128> expected = expected_size(file);
  if (mode != 0 && expected && *expected <= kMaxFilled) {
    const auto target = static_cast<std::int64_t>(mode == 1 ? *expected - amount : *expected + amount);
    if (target > static_cast<std::int64_t>(file.size())) fill(file, static_cast<std::size_t>(target), size);
  }

  static MemFile mem;
  mem.write_all(file);
  try {
    auto loaded = vt::Model::load_cbk(mem.path(), kMaxCtx);
    if (auto* error = std::get_if<vt::LoadError>(&loaded)) {
      vt::fuzz::expect(file.size() < 4, "an error value for a file of four bytes or more: " + error->message);
      return 0;
    }
    vt::fuzz::expect(file.size() >= 4, "a file of under four bytes did not give an error value");
    run_model(*std::get<std::unique_ptr<vt::Model>>(loaded), file.size(), expected);
  } catch (const vt::CheckFailed&) {
    // A refused file: the load ended without a model.
  }
  return 0;
}
