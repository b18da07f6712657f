/*
 * Writes a synthetic .cbk model of a given shape, filled from a seeded generator, and a
 * config.json text describing the same shape. write_test_model writes the magic and the header
 * fields each version carries. It then writes the embedding, every layer and the head in the order
 * read_layer and read_body consume them. The same shape and seed give the same bytes. Writer
 * counts the bytes and turns any write or close error into a failed check. named_test_shape
 * supplies two preset shapes.
 */
#include "engine/test_model.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/check.hpp"
#include "engine/cbk.hpp"
#include "kernels/half.hpp"

namespace vt {

namespace {

// The same seed always gives the same sequence, which makes every generated file reproducible.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double gauss() {
    double u = uniform(), v = uniform();
    // Box-Muller method. 1 - u lies in (0, 1], so log1p(-u) never takes the log of zero.
    return std::sqrt(-2.0 * std::log1p(-u)) * std::cos(6.283185307179586 * v);
  }
};

struct Writer {
  std::FILE* f = nullptr;
  std::string path;
  std::uint64_t written = 0;

  explicit Writer(const std::string& p) : path(p) {
    f = std::fopen(p.c_str(), "wb");
    check(f != nullptr, [&] { return "cannot create " + p + ": " + std::strerror(errno); });
    // A 1 MiB buffer turns the many small header and codebook writes into large writes.
    std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  }
  ~Writer() {
    if (f) std::fclose(f);
  }
  void bytes(const void* p, std::size_t n) {
    // A short write is a failed check naming the file.
    check(std::fwrite(p, 1, n, f) == n,
          [&] { return "writing " + path + ": " + std::strerror(errno); });
    written += n;
  }
  void i32(std::int32_t v) { bytes(&v, 4); }
  void f32(float v) { bytes(&v, 4); }
  void f32s(const std::vector<float>& v) { bytes(v.data(), v.size() * 4); }
  void close() {
    int rc = std::fclose(f);
    // Clearing f keeps the destructor from closing the stream a second time.
    f = nullptr;
    check(rc == 0, [&] { return "writing " + path + ": " + std::strerror(errno); });
  }
};

std::vector<float> gaussians(Rng& rng, std::size_t n, double mean, double sd) {
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(mean + sd * rng.gauss());
  return v;
}

std::vector<float> norm_weight(Rng& rng, std::size_t n) {
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(0.6 + 0.8 * rng.uniform());
  return v;
}

// Uniform indices over per-row centroids drawn from N(0, s_o), where each
// output row's spread s_o varies around 1/sqrt(ic) as trained rows do.
void write_matrix(Writer& w, Rng& rng, std::int64_t ic, std::int64_t oc) {
  // Uses the same byte count as the reader's index_bytes, so the file stays in step with
  // read_layer.
  const std::size_t n_bytes = static_cast<std::size_t>(oc / 2) * static_cast<std::size_t>(ic);
  std::vector<std::uint8_t> chunk(std::size_t{1} << 20);
  for (std::size_t done = 0; done < n_bytes;) {
    std::size_t take = std::min(chunk.size(), n_bytes - done);
    for (std::size_t i = 0; i < take; i += 8) {
      std::uint64_t r = rng.next();
      // The last group may be shorter than 8 bytes: with take 13, i = 0 copies 8 bytes and i = 8
      // copies 5.
      std::memcpy(chunk.data() + i, &r, std::min<std::size_t>(8, take - i));
    }
    w.bytes(chunk.data(), take);
    done += take;
  }
  // The floor of 1 avoids dividing by zero when ic is 0. With ic 2048, base is about 0.0221 and
  // each spread lies in [0.011, 0.033).
  const double base = 1.0 / std::sqrt(static_cast<double>(std::max<std::int64_t>(ic, 1)));
  std::vector<double> spread(static_cast<std::size_t>(oc));
  for (auto& s : spread) s = base * (0.5 + rng.uniform());
  std::vector<float> cb(static_cast<std::size_t>(16 * oc));
  for (std::size_t k = 0; k < 16; ++k) {
    for (std::size_t o = 0; o < spread.size(); ++o) {
      // Entries are laid out centroid by centroid: cb[k * oc + o] is centroid k of output row o.
      cb[k * spread.size() + o] = static_cast<float>(spread[o] * rng.gauss());
    }
  }
  w.f32s(cb);
}

double shortest(float f) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  // The float's shortest decimal form is read back as a double, so 1e-5f is written as 1e-05 and
  // not 9.99999974737875e-06.
  return std::strtod(std::string(buf, res.ptr).c_str(), nullptr);
}

}  // namespace

bool named_test_shape(const std::string& name, TestModelShape* shape) {
  TestModelShape s;
  s.version = 2;
  s.vocab = 32000;
  if (name == "1.1b") {
    s.n_layers = 22, s.hidden = 2048, s.n_heads = 32, s.n_kv = 4, s.head_dim = 64, s.ffn = 5632;
  } else if (name == "7b") {
    s.n_layers = 32, s.hidden = 4096, s.n_heads = 32, s.n_kv = 32, s.head_dim = 128, s.ffn = 11008;
  } else {
    // On an unknown name *shape is left untouched.
    return false;
  }
  *shape = s;
  return true;
}

std::uint64_t write_test_model(const std::string& path, const TestModelShape& s) {
  check(s.version >= 1 && s.version <= 3, "test model version must be 1, 2 or 3");
  check(!s.biases || s.version == 3, "only version 3 files carry biases");
  // A version 1 file has no rope_scale field: its scale is 1, and the
  // config.json beside it must not claim another.
  check(s.version != 1 || s.rope_scale == 1.0f, "version 1 files have no rope_scale");
  Rng rng{s.seed};
  Writer w(path);
  // The fourth magic byte is the version digit, which cbk_version maps back.
  const char magic[4] = {'C', 'B', 'K', static_cast<char>('0' + s.version)};
  w.bytes(magic, 4);
  for (std::int32_t v : {s.n_layers, s.hidden, s.n_heads, s.n_kv, s.head_dim, s.ffn, s.vocab}) {
    w.i32(v);
  }
  w.f32(s.eps);
  w.f32(s.rope_theta);
  // Only version 2 and 3 files have a rope_scale field.
  if (s.version >= 2) w.f32(s.rope_scale);
  if (s.version == 3) {
    w.i32(s.biases ? 1 : 0);
    // Worked out here rather than by the engine's own function, so that a
    // fault there shows as a difference between a stored and a computed
    // table: single precision, step by step.
    std::vector<float> inv_freq(static_cast<std::size_t>(std::max(s.head_dim / 2, 0)));
    for (std::size_t i = 0; i < inv_freq.size(); ++i) {
      const float exponent = (static_cast<float>(i) * -2.0f) / static_cast<float>(s.head_dim);
      inv_freq[i] = std::pow(s.rope_theta, exponent) / s.rope_scale;
    }
    w.f32s(inv_freq);
  }

  const std::int64_t hidden = s.hidden, ffn = s.ffn, vocab = s.vocab;
  const std::int64_t qd = std::int64_t{s.n_heads} * s.head_dim;
  const std::int64_t kvd = std::int64_t{s.n_kv} * s.head_dim;

  // Embedding rows of trained models are small; f16 keeps them exactly as
  // the engine will see them.
  {
    // vocab * hidden f16 values are written in chunks of 65,536, two bytes each.
    const std::size_t n = static_cast<std::size_t>(vocab * hidden);
    std::vector<half_bits> half(std::size_t{1} << 16);
    for (std::size_t done = 0; done < n;) {
      std::size_t take = std::min(half.size(), n - done);
      for (std::size_t i = 0; i < take; ++i) {
        half[i] = f32_to_f16(static_cast<float>(0.05 * rng.gauss()));
      }
      w.bytes(half.data(), take * 2);
      done += take;
    }
  }

  // The per-layer order must match read_layer, including where the biases sit.
  for (std::int32_t l = 0; l < s.n_layers; ++l) {
    w.f32s(norm_weight(rng, static_cast<std::size_t>(hidden)));
    write_matrix(w, rng, hidden, qd);
    if (s.biases) w.f32s(gaussians(rng, static_cast<std::size_t>(qd), 0.0, 0.5));
    write_matrix(w, rng, hidden, kvd);
    if (s.biases) w.f32s(gaussians(rng, static_cast<std::size_t>(kvd), 0.0, 0.5));
    write_matrix(w, rng, hidden, kvd);
    if (s.biases) w.f32s(gaussians(rng, static_cast<std::size_t>(kvd), 0.0, 0.5));
    write_matrix(w, rng, qd, hidden);
    w.f32s(norm_weight(rng, static_cast<std::size_t>(hidden)));
    write_matrix(w, rng, hidden, ffn);
    write_matrix(w, rng, hidden, ffn);
    write_matrix(w, rng, ffn, hidden);
  }
  w.f32s(norm_weight(rng, static_cast<std::size_t>(hidden)));
  // The head maps hidden inputs to vocab outputs, as read_body expects.
  write_matrix(w, rng, hidden, vocab);
  w.close();
  return w.written;
}

std::string test_model_config_json(const TestModelShape& s) {
  nlohmann::json j;
  // A model with biases is described with the qwen2 architecture, and one without with llama.
  j["architectures"] = {s.biases ? "Qwen2ForCausalLM" : "LlamaForCausalLM"};
  j["model_type"] = s.biases ? "qwen2" : "llama";
  j["hidden_size"] = s.hidden;
  j["intermediate_size"] = s.ffn;
  j["num_attention_heads"] = s.n_heads;
  j["num_key_value_heads"] = s.n_kv;
  j["num_hidden_layers"] = s.n_layers;
  j["head_dim"] = s.head_dim;
  j["vocab_size"] = s.vocab;
  j["rms_norm_eps"] = shortest(s.eps);
  j["rope_theta"] = shortest(s.rope_theta);
  // A scale of exactly 1 is written as a null rope_scaling.
  if (s.rope_scale != 1.0f) {
    j["rope_scaling"] = {{"type", "linear"}, {"factor", shortest(s.rope_scale)}};
  } else {
    j["rope_scaling"] = nullptr;
  }
  j["hidden_act"] = "silu";
  j["tie_word_embeddings"] = false;
  j["bos_token_id"] = 1;
  j["eos_token_id"] = 2;
  j["torch_dtype"] = "float16";
  return j.dump(2) + "\n";
}

}  // namespace vt
