// The engine's model loading and forward pass, against the plain reference
// and against the file format's edge cases. Every model is written at test
// time into a temporary directory and kept tiny.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/check.hpp"
#include "engine/cbk.hpp"
#include "engine/model.hpp"
#include "engine/test_model.hpp"
#include "../gpu/harness.hpp"
#include "../gpu/reference.hpp"
#include "reference.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::size_t kCtx = 16;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vt-engine-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TempDir& temp() {
  static TempDir dir;
  return dir;
}

std::string write_model(const std::string& name, const TestModelShape& shape) {
  std::string path = (temp().path / name).string();
  write_test_model(path, shape);
  return path;
}

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string write_bytes(const std::string& name, const std::vector<unsigned char>& bytes) {
  std::string path = (temp().path / name).string();
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::unique_ptr<Model> load(const std::string& path, std::size_t max_ctx = kCtx) {
  auto result = Model::load_cbk(path, max_ctx);
  if (auto* err = std::get_if<LoadError>(&result)) {
    ADD_FAILURE() << "load failed: " << err->message;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<Model>>(result));
}

std::string check_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CheckFailed& e) {
    return e.what();
  }
  return "<no failed check>";
}

std::string load_check_message(const std::string& path, std::size_t max_ctx = kCtx) {
  return check_message([&] { (void)Model::load_cbk(path, max_ctx); });
}

float max_abs(const std::vector<float>& v) {
  float m = 0;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

std::vector<float> test_read(const DevF32& v) {
  backend::drain();
  return {v.data(), v.data() + v.n};
}

// The engine and the reference round the same values to f16 at the same
// points but form their f32 sums in other orders and use fast exp, rsqrt,
// sin and cos. Such a difference, a few f32 ulps, flips an f16 rounding now
// and then: one f16 ulp (2^-11 relative) on one element of a vector of
// unit-sized values. Through a few layers those flips move the logits by some
// f16 ulps of their own scale; 16 of them (0.8% of the largest logit) bounds
// that with room, while a missing bias, a wrong rotation or a wrong key/value
// head moves logits by tens of percent (checked below, so the bound is not
// vacuous).
float tolerance(const std::vector<float>& ref) { return 16.0f * 0x1.0p-11f * max_abs(ref); }

// Tokens fed at positions 0, 1, 2, ...: both ends of the vocabulary and a
// repeat, so attention sees equal keys.
std::vector<std::size_t> sequence(std::size_t vocab) { return {1, vocab - 1, 7, 0, 7, 42}; }

struct RefCase {
  const char* name;
  int version;
  bool biases;
  std::int32_t n_layers, n_heads, n_kv, head_dim;
  float rope_scale;
};

void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }

class ReferenceMatch : public ::testing::TestWithParam<RefCase> {};

TEST_P(ReferenceMatch, LogitsAtEveryPosition) {
  const RefCase& c = GetParam();
  TestModelShape s;
  s.version = c.version;
  s.biases = c.biases;
  s.n_layers = c.n_layers;
  s.n_heads = c.n_heads;
  s.n_kv = c.n_kv;
  s.head_dim = c.head_dim;
  s.rope_scale = c.rope_scale;
  s.seed = 100 + static_cast<std::uint64_t>(c.version);
  std::string path = write_model(std::string(c.name) + ".cbk", s);

  auto model = load(path);
  ASSERT_TRUE(model);
  ref::Model reference = ref::load(path);
  ASSERT_EQ(model->vocab_size(), static_cast<std::size_t>(s.vocab));
  ASSERT_EQ(model->layers.size(), static_cast<std::size_t>(c.n_layers));
  for (const Layer& l : model->layers) {
    EXPECT_EQ(l.attn.bq.has_value(), c.biases);
    EXPECT_EQ(l.attn.bk.has_value(), c.biases);
    EXPECT_EQ(l.attn.bv.has_value(), c.biases);
  }

  std::vector<float> first;
  std::size_t pos = 0;
  for (std::size_t tok : sequence(model->vocab_size())) {
    std::vector<float> got = model->forward(tok, pos);
    std::vector<float> want = ref::forward(reference, tok, pos);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LE(max_diff(got, want), tolerance(want)) << "position " << pos;
    if (pos == 2) first = want;
    ++pos;
  }
  // The same token at another position must give other logits when there
  // are layers: rotation and attention reach the output.
  if (c.n_layers > 0) {
    std::vector<float> again = ref::forward(reference, 7, 4);
    EXPECT_GT(max_diff(first, again), 10 * tolerance(first));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ReferenceMatch,
    ::testing::Values(RefCase{"v1", 1, false, 2, 8, 4, 64, 1.0f},
                      RefCase{"v2_scaled", 2, false, 2, 4, 4, 64, 2.0f},
                      RefCase{"v3", 3, false, 2, 8, 4, 64, 1.0f},
                      RefCase{"v3_biases", 3, true, 2, 8, 4, 64, 1.0f},
                      RefCase{"v3_biases_hd128", 3, true, 1, 4, 2, 128, 4.0f},
                      RefCase{"v2_hd96", 2, false, 1, 8, 8, 96, 1.0f},
                      // An odd head width: a stored table of 3 entries moves the
                      // body to offset 60, and the last element of every head
                      // has no rotation partner.
                      RefCase{"v3_hd7", 3, false, 1, 256, 256, 7, 1.0f},
                      RefCase{"v1_no_layers", 1, false, 0, 8, 4, 64, 1.0f},
                      RefCase{"v3_biases_no_layers", 3, true, 0, 8, 4, 64, 1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// A reference without the biases is far outside the tolerance: the
// comparison above would notice a bias left out.
TEST(ReferenceMatchSensitivity, BiasesMoveLogitsFarBeyondTolerance) {
  TestModelShape s;
  s.biases = true;
  std::string path = write_model("sens.cbk", s);
  ref::Model with = ref::load(path);
  ref::Model without = ref::load(path);
  for (auto& l : without.layers) l.bq.clear(), l.bk.clear(), l.bv.clear();
  std::vector<float> a = ref::forward(with, 3, 0), b = ref::forward(without, 3, 0);
  EXPECT_GT(max_diff(a, b), 10 * tolerance(a));
}

TEST(Forward, RepeatedStepIsBitIdentical) {
  auto model = load(write_model("repeat.cbk", TestModelShape{}));
  ASSERT_TRUE(model);
  model->forward(5, 0);
  model->forward(9, 1);
  std::vector<float> a = model->forward(11, 2);
  std::vector<float> b = model->forward(11, 2);  // same row rewritten with the same values
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

TEST(Forward, NewSequenceAtPositionZeroEqualsFreshModel) {
  std::string path = write_model("restart.cbk", TestModelShape{});
  auto used = load(path);
  auto fresh = load(path);
  ASSERT_TRUE(used && fresh);
  for (std::size_t p = 0; p < 3; ++p) used->forward(20 + p, p);
  std::vector<float> a = used->forward(77, 0);
  std::vector<float> b = fresh->forward(77, 0);
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

// A step queues everything into one command buffer and waits once: two
// passes per quantised product, one per other operation.
TEST(Forward, OneCommandBufferPerStep) {
  struct Case {
    const char* name;
    bool biases;
    std::int32_t n_layers;
    std::size_t passes;
  };
  for (const Case& c : {Case{"two layers", false, 2, 2 * 27 + 3}, Case{"biases", true, 2, 2 * 30 + 3},
                        Case{"no layers", false, 0, 3}}) {
    TestModelShape s;
    s.biases = c.biases;
    s.n_layers = c.n_layers;
    auto model = load(write_model("passes.cbk", s));
    ASSERT_TRUE(model);
    model->forward(1, 0);
    model->run_forward(2, 1);
    EXPECT_EQ(backend::cur_cb()->pass_count(), c.passes) << c.name;
    backend::drain();
    model->forward(3, 2);
    EXPECT_EQ(*backend::ctx().current_cb.lock(), nullptr) << c.name << ": left a command buffer open";
  }
}

std::vector<half_bits> test_read(const DevHalf& v, std::size_t from = 0, std::size_t count = SIZE_MAX) {
  backend::drain();
  count = std::min(count, v.n - from);
  return {v.data() + from, v.data() + from + count};
}

// The f16 roundings of a step, bit for bit: from the step's own inputs (the
// normalised layer input, the biases, the rotary table, the caches) the
// plain formulas give exactly the query, the key and value rows written to
// the caches, and the attention output. A bias added after the cast to f16,
// or a cast at another point, changes these bits though the logits stay
// within the tolerance of the reference comparison.
TEST(Forward, IntermediateVectorsFollowTheFormulaBitForBit) {
  TestModelShape s;
  s.biases = true;
  auto model = load(write_model("bits.cbk", s));
  ASSERT_TRUE(model);
  const std::size_t toks[] = {5, 200, 17};
  for (std::size_t pos = 0; pos < 3; ++pos) {
    model->forward(toks[pos], pos);
    for (std::size_t li = 0; li < model->layers.size(); ++li) {
      SCOPED_TRACE("layer " + std::to_string(li) + " at " + std::to_string(pos));
      AttnBlock& a = model->layers[li].attn;
      const auto heads = static_cast<std::int32_t>(a.n_heads), kv = static_cast<std::int32_t>(a.n_kv),
                 hd = static_cast<std::int32_t>(a.head_dim), p = static_cast<std::int32_t>(pos);
      const std::size_t kvd = a.k_h.n;
      // The products themselves are checked against their kernels elsewhere.
      auto product = [&](const QuantLinear& w, const DevF32& bias) {
        DevF32 y = DevF32::alloc(w.oc);
        w.forward(a.x_h, y);
        return ref::vadd_k(test_read(y), test_read(bias), static_cast<int>(w.oc));
      };
      const std::vector<float> inv_freq = test_read(a.inv_freq);
      const std::vector<float> q = product(a.wq, *a.bq), k = product(a.wk, *a.bk), v = product(a.wv, *a.bv);
      const ref::H q_h = ref::rope_k(ref::cast_f2h(q, static_cast<int>(q.size())), inv_freq, {p, heads, hd});
      const ref::H k_h = ref::rope_k(ref::cast_f2h(k, static_cast<int>(k.size())), inv_freq, {p, kv, hd});
      const ref::H v_h = ref::cast_f2h(v, static_cast<int>(v.size()));
      EXPECT_BITS_EQ(test_read(a.q), q);
      EXPECT_BITS_EQ(test_read(a.q_h), q_h);
      EXPECT_BITS_EQ(test_read(a.k_cache, pos * kvd, kvd), k_h);
      EXPECT_BITS_EQ(test_read(a.v_cache, pos * kvd, kvd), v_h);
      const ref::H att = ref::attn_k(q_h, test_read(a.k_cache, 0, (pos + 1) * kvd),
                                     test_read(a.v_cache, 0, (pos + 1) * kvd), {heads, kv, hd, p + 1, 0.0f});
      EXPECT_BITS_EQ(test_read(a.att_h), att);
    }
  }
}

// The residual stream and every cache, as bytes.
std::vector<std::uint16_t> state(const Model& m) {
  backend::drain();
  std::vector<std::uint16_t> s(m.x.data(), m.x.data() + m.x.n);
  for (const Layer& l : m.layers) {
    s.insert(s.end(), l.attn.k_cache.data(), l.attn.k_cache.data() + l.attn.k_cache.n);
    s.insert(s.end(), l.attn.v_cache.data(), l.attn.v_cache.data() + l.attn.v_cache.n);
  }
  return s;
}

TEST(Forward, RefusesTokenOrPositionOutsideTheModelAndLeavesStateAlone) {
  auto model = load(write_model("bounds.cbk", TestModelShape{}), 4);
  ASSERT_TRUE(model);
  const std::size_t vocab = model->vocab_size();
  EXPECT_EQ(model->forward(vocab - 1, 0).size(), vocab);
  model->forward(3, 1);
  model->forward(4, 2);
  EXPECT_EQ(model->forward(2, 3).size(), vocab);  // the last cache row
  const std::vector<std::uint16_t> before = state(*model);

  struct Case {
    std::size_t tok, pos;
    const char* message;
  };
  for (const Case& c : {Case{vocab, 0, "has no embedding row"},
                        Case{vocab + 1000, 1, "has no embedding row"},
                        Case{SIZE_MAX, 0, "has no embedding row"},
                        Case{0, 4, "has no cache row"},
                        Case{0, SIZE_MAX, "has no cache row"}}) {
    EXPECT_THAT(check_message([&] { model->forward(c.tok, c.pos); }), HasSubstr(c.message))
        << c.tok << " at " << c.pos;
    EXPECT_EQ(state(*model), before);
  }
  // Still usable afterwards.
  EXPECT_EQ(model->forward(1, 0).size(), vocab);
}

TEST(Forward, ModelWithoutLayersTakesAnyPosition) {
  TestModelShape s;
  s.n_layers = 0;
  auto model = load(write_model("nolayers_pos.cbk", s), 2);
  ASSERT_TRUE(model);
  std::vector<float> a = model->forward(4, 0), b = model->forward(4, 100);
  EXPECT_EQ(a, b);
}

TEST(Load, VersionOneIsVersionTwoWithUnitScale) {
  TestModelShape s;
  s.version = 1;
  auto v1 = load(write_model("same_v1.cbk", s));
  s.version = 2;
  s.rope_scale = 1.0f;
  auto v2 = load(write_model("same_v2.cbk", s));
  ASSERT_TRUE(v1 && v2);
  for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(v1->forward(10 + p, p), v2->forward(10 + p, p));
}

void put_f32(std::vector<unsigned char>& bytes, std::size_t at, float v) {
  std::memcpy(bytes.data() + at, &v, 4);
}
void put_i32(std::vector<unsigned char>& bytes, std::size_t at, std::int32_t v) {
  std::memcpy(bytes.data() + at, &v, 4);
}

// In a version 3 file rope_theta and rope_scale have no effect (the table is
// stored) and any non-zero qkv_bias means biases.
TEST(Load, VersionThreeHeaderFieldsWithoutEffect) {
  TestModelShape s;
  s.biases = true;
  const std::vector<unsigned char> sound = read_bytes(write_model("v3fields.cbk", s));
  auto original = load(write_bytes("v3fields_a.cbk", sound));
  ASSERT_TRUE(original);
  std::vector<std::vector<float>> want;
  for (std::size_t p = 0; p < 3; ++p) want.push_back(original->forward(10 + p, p));

  struct Case {
    const char* name;
    std::size_t at;
    float f32;
    std::int32_t i32;
    bool is_float;
  };
  for (const Case& c : {Case{"rope_theta", 36, 3.0f, 0, true}, Case{"rope_scale", 40, 0.25f, 0, true},
                        Case{"qkv_bias -1", 44, 0, -1, false}}) {
    std::vector<unsigned char> bytes = sound;
    if (c.is_float) put_f32(bytes, c.at, c.f32);
    else put_i32(bytes, c.at, c.i32);
    auto patched = load(write_bytes("v3fields_b.cbk", bytes));
    ASSERT_TRUE(patched) << c.name;
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(patched->forward(10 + p, p), want[p]) << c.name;
  }
}

TEST(Load, TrailingBytesAreIgnored) {
  std::vector<unsigned char> bytes = read_bytes(write_model("trail.cbk", TestModelShape{}));
  auto plain = load(write_bytes("trail_a.cbk", bytes));
  bytes.insert(bytes.end(), 20000, 0xAB);
  auto padded = load(write_bytes("trail_b.cbk", bytes));
  ASSERT_TRUE(plain && padded);
  EXPECT_EQ(plain->forward(3, 0), padded->forward(3, 0));
}

TEST(Load, FilesShorterThanTheMagicAreErrorValues) {
  for (std::size_t n = 0; n < 4; ++n) {
    std::string path = write_bytes("short" + std::to_string(n), {'C', 'B', 'K'});
    std::filesystem::resize_file(path, n);
    auto result = Model::load_cbk(path, kCtx);
    ASSERT_TRUE(std::holds_alternative<LoadError>(result)) << n << " bytes";
    EXPECT_EQ(std::get<LoadError>(result).message, "failed to fill whole buffer");
  }
}

TEST(Load, UnopenableFilesAreErrorValues) {
  auto missing = Model::load_cbk((temp().path / "missing.cbk").string(), kCtx);
  ASSERT_TRUE(std::holds_alternative<LoadError>(missing));
  EXPECT_EQ(std::get<LoadError>(missing).message, std::strerror(ENOENT));
  // A directory opens but its first bytes cannot be read.
  auto dir = Model::load_cbk(temp().path.string(), kCtx);
  ASSERT_TRUE(std::holds_alternative<LoadError>(dir));
  EXPECT_EQ(std::get<LoadError>(dir).message, std::strerror(EISDIR));
}

TEST(Load, UnknownMagicIsAFailedCheck) {
  const std::vector<unsigned char> sound = read_bytes(write_model("magic.cbk", TestModelShape{}));
  for (const char* magic : {"cbk1", "CBK4", "CBK0", "GGUF", "CBK\n"}) {
    std::vector<unsigned char> bytes = sound;
    std::memcpy(bytes.data(), magic, 4);
    EXPECT_EQ(load_check_message(write_bytes("magic_bad.cbk", bytes)),
              "bad magic (not a .cbk file)")
        << magic;
  }
  EXPECT_EQ(load_check_message(write_bytes("magic_only4.cbk", {'A', 'B', 'C', 'D'})),
            "bad magic (not a .cbk file)");
}

// Byte offsets of the tensors of a file, to cut it at chosen places.
struct Layout {
  std::size_t header, embed_end, layer0_wq_cb, layer_bytes, body_end;
};

Layout layout(const TestModelShape& s) {
  const std::size_t hid = s.hidden, qd = std::size_t(s.n_heads) * s.head_dim,
                    kvd = std::size_t(s.n_kv) * s.head_dim, ffn = s.ffn, vocab = s.vocab;
  Layout l{};
  l.header = s.version == 1 ? 40 : s.version == 2 ? 44 : 48 + 4 * (s.head_dim / 2);
  l.embed_end = l.header + 2 * vocab * hid;
  l.layer0_wq_cb = l.embed_end + 4 * hid + qd / 2 * hid;
  const std::size_t bias = s.biases ? 4 * (qd + 2 * kvd) : 0;
  l.layer_bytes = 8 * hid + (qd / 2 * hid + 64 * qd) + 2 * (kvd / 2 * hid + 64 * kvd) +
                  (hid / 2 * qd + 64 * hid) + 2 * (ffn / 2 * hid + 64 * ffn) +
                  (hid / 2 * ffn + 64 * hid) + bias;
  l.body_end = l.embed_end + s.n_layers * l.layer_bytes + 4 * hid + vocab / 2 * hid + 64 * vocab;
  return l;
}

TEST(Load, TruncatedFilesAreFailedChecks) {
  for (int version : {1, 3}) {
    TestModelShape s;
    s.version = version;
    s.biases = version == 3;
    std::string path = write_model("whole.cbk", s);
    const std::vector<unsigned char> whole = read_bytes(path);
    const Layout l = layout(s);
    ASSERT_EQ(whole.size(), l.body_end) << "writer and layout disagree";
    struct Cut {
      const char* where;
      std::size_t size;
    };
    for (const Cut& cut : {Cut{"magic only", 4}, Cut{"inside the sizes", 10},
                           Cut{"inside eps", 34}, Cut{"end of the header", l.header},
                           Cut{"inside embed", l.header + 1001}, Cut{"end of embed", l.embed_end},
                           Cut{"inside the first codebook", l.layer0_wq_cb + 6},
                           Cut{"between layers", l.embed_end + l.layer_bytes},
                           Cut{"inside the last codebook", l.body_end - 3},
                           Cut{"one byte short", l.body_end - 1}}) {
      std::vector<unsigned char> part(whole.begin(), whole.begin() + static_cast<long>(cut.size));
      EXPECT_THAT(load_check_message(write_bytes("cut.cbk", part)),
                  HasSubstr("unexpected end of file"))
          << "version " << version << ", " << cut.where;
    }
    EXPECT_TRUE(load(path));
  }
}

TEST(Load, HeaderSizesAreCheckedBeforeAnythingIsAllocated) {
  const std::vector<unsigned char> sound = read_bytes(write_model("hdr.cbk", TestModelShape{}));
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::int32_t>> fields;  // offset, value
    const char* message;
  };
  const std::int32_t big = INT32_MAX;
  const Case cases[] = {
      {"negative n_layers", {{4, -1}}, "n_layers is negative"},
      {"negative hidden", {{8, -256}}, "hidden is negative"},
      {"negative n_heads", {{12, -8}}, "n_heads is negative"},
      {"negative head_dim", {{20, -64}}, "head_dim is negative"},
      {"negative ffn", {{24, -512}}, "ffn is negative"},
      {"negative vocab", {{28, -256}}, "vocab is negative"},
      {"embedding overflow", {{8, big}, {28, big}}, "vocab × hidden"},
      {"head codebook too large", {{8, 2}, {28, 1 << 26}}, "lm_head codebook bytes"},
      {"query width overflow", {{12, 1 << 30}, {20, 1 << 30}}, "n_heads × head_dim"},
      {"ffn matrix too large", {{24, 1 << 30}}, "w_gate index bytes"},
      {"no key/value heads", {{16, 0}}, "n_kv must be at least 1"},
      {"uneven head groups", {{16, 3}}, "must divide n_heads"},
      {"no query heads", {{12, 0}}, "must divide n_heads"},
      {"zero head width", {{20, 0}}, "head_dim must be at least 1"},
      {"heads wider than a threadgroup", {{20, 1025}}, "head_dim = 1025 is too large (the limit is 1024)"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes = sound;
    for (auto [at, value] : c.fields) put_i32(bytes, at, value);
    EXPECT_THAT(load_check_message(write_bytes("hdr_bad.cbk", bytes)), HasSubstr(c.message))
        << c.name;
  }
  EXPECT_THAT(load_check_message(write_bytes("hdr_ok.cbk", sound), SIZE_MAX / 2),
              HasSubstr("max_ctx"));
  // A sound file loads after all of those.
  auto model = load(write_bytes("hdr_ok.cbk", sound));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->forward(1, 0).size(), model->vocab_size());
  // Heads as wide as a threadgroup load and run.
  TestModelShape widest;
  widest.n_layers = 1;
  widest.n_heads = widest.n_kv = 1;
  widest.head_dim = 1024;
  auto wide = load(write_model("hdr_wide.cbk", widest));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->forward(1, 0).size(), wide->vocab_size());
  EXPECT_EQ(wide->forward(2, 1).size(), wide->vocab_size());
}

TEST(Load, MatrixShapeRulesStopTheLoad) {
  struct Case {
    const char* name;
    TestModelShape shape;
    const char* message;
  };
  TestModelShape vocab384;
  vocab384.vocab = 384;
  TestModelShape ffn320;
  ffn320.ffn = 320;
  TestModelShape odd_ic;  // no layers: the head's inputs are the model width
  odd_ic.n_layers = 0;
  odd_ic.hidden = 255;
  for (const Case& c : {Case{"vocab 384", vocab384, "oc must be a multiple of 256"},
                        Case{"ffn 320", ffn320, "oc must be a multiple of 256"},
                        Case{"odd hidden", odd_ic, "ic must be even"}}) {
    EXPECT_THAT(load_check_message(write_model("shape.cbk", c.shape)), HasSubstr(c.message))
        << c.name;
  }
}

// Wherever a load stops, every device buffer it made is gone again: before
// the first layer is built, between layers, in the middle of building a layer
// (its attention built, its feed-forward refused), and after the last layer.
TEST(Load, AStoppedLoadLeavesNoBufferBehind) {
  TestModelShape sound;
  sound.biases = true;
  const Layout l = layout(sound);
  const std::vector<unsigned char> whole = read_bytes(write_model("leak.cbk", sound));
  TestModelShape ffn320 = sound;
  ffn320.ffn = 320;
  TestModelShape vocab384 = sound;
  vocab384.vocab = 384;
  auto cut = [&](std::size_t size) {
    return write_bytes("leak_cut.cbk", std::vector<unsigned char>(whole.begin(), whole.begin() + static_cast<long>(size)));
  };
  backend::drain();
  (void)backend::ctx();  // the context and its buffers stay for the process
  const std::size_t before = gpu::live_buffers();
  struct Case {
    const char* where;
    std::string path;
  };
  for (const Case& c : {Case{"first layer's codebook", cut(l.layer0_wq_cb + 6)},
                        Case{"second layer", cut(l.embed_end + l.layer_bytes + 100)},
                        Case{"head's codebook", cut(l.body_end - 3)},
                        Case{"feed-forward of the first layer", write_model("leak_ffn.cbk", ffn320)},
                        Case{"output head", write_model("leak_head.cbk", vocab384)}}) {
    EXPECT_NE(load_check_message(c.path), "<no failed check>") << c.where;
    EXPECT_EQ(gpu::live_buffers(), before) << c.where;
  }
  auto model = load(write_bytes("leak_whole.cbk", whole));
  ASSERT_TRUE(model);
  EXPECT_GT(gpu::live_buffers(), before);
  model.reset();
  EXPECT_EQ(gpu::live_buffers(), before);
}

// In a process whose context has not been made yet: a creation that fails
// fails the load, is tried afresh by every later load (each failing the same
// way), and once it can succeed, loads work.
int loads_while_the_context_cannot_be_made() {
  static int tries = 0;
  const backend::ContextMaker system = backend::replace_context_maker([] {
    ++tries;
    return GpuCtx::create(nullptr, {});
  });
  const std::string path = write_model("no_device.cbk", TestModelShape{});
  int wrong = 0;
  for (int load = 1; load <= 3; ++load) {
    const std::string message = load_check_message(path);
    if (message != "no Metal device" || tries != load) {
      std::fprintf(stderr, "load %d: %s (%d tries)\n", load, message.c_str(), tries);
      ++wrong;
    }
  }
  backend::replace_context_maker(system);
  auto model = Model::load_cbk(path, kCtx);
  if (!std::holds_alternative<std::unique_ptr<Model>>(model)) ++wrong;
  return wrong;
}

TEST(Load, AContextThatCannotBeMadeFailsEveryLoadUntilItCan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(loads_while_the_context_cannot_be_made()), ::testing::ExitedWithCode(0), "");
}

TEST(Load, LoadingAnotherModelLeavesTheFirstUsable) {
  auto first = load(write_model("first.cbk", TestModelShape{}));
  ASSERT_TRUE(first);
  std::vector<float> before = first->forward(8, 0);
  TestModelShape other;
  other.seed = 99;
  other.vocab = 512;
  auto second = load(write_model("second.cbk", other));
  ASSERT_TRUE(second);
  // A load that stops half-way through a layer, too.
  std::vector<unsigned char> bytes = read_bytes(write_model("third.cbk", other));
  bytes.resize(layout(other).layer0_wq_cb + 100);
  EXPECT_THAT(load_check_message(write_bytes("third_cut.cbk", bytes)),
              HasSubstr("unexpected end of file"));
  EXPECT_EQ(first->forward(8, 0), before);
  EXPECT_EQ(second->forward(8, 0).size(), 512u);
}

// The table's formula, step by step in single precision, written here apart
// from the engine's function. Head widths whose exponent -2i/head_dim f32
// cannot hold exactly (96, 80, 7) make a double-precision computation land
// ulps away, and each such case is checked to do so.
TEST(RotaryTable, ComputedInSinglePrecision) {
  struct Case {
    std::int64_t head_dim;
    float theta, scale;
    std::size_t entries;
  };
  for (const Case& c : {Case{128, 10000.0f, 1.0f, 64}, Case{96, 10000.0f, 1.0f, 48},
                        Case{80, 5e5f, 1.0f, 40}, Case{7, 10000.0f, 1.0f, 3}, Case{96, 10000.0f, 2.0f, 48}}) {
    SCOPED_TRACE(c.head_dim);
    const std::vector<float> t = compute_inv_freq(c.head_dim, c.theta, c.scale);
    ASSERT_EQ(t.size(), c.entries);
    EXPECT_EQ(t[0], 1.0f / c.scale);
    std::size_t apart_from_double = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const float a = static_cast<float>(i), b = a * -2.0f, e = b / static_cast<float>(c.head_dim);
      const float want = std::pow(c.theta, e) / c.scale;
      EXPECT_EQ(t[i], want) << "entry " << i;
      const double exact = std::pow(double{c.theta}, -2.0 * double(i) / double(c.head_dim)) / c.scale;
      if (static_cast<float>(exact) != want) ++apart_from_double;
    }
    if (c.head_dim != 128) {
      EXPECT_GT(apart_from_double, 0u) << "this case cannot tell the precisions apart";
    }
  }
}

// A version 3 file stores the table the test-model writer worked out on its
// own; versions 1 and 2 have the engine compute it. The same weights give
// the same bits either way, for head widths where the precision shows.
TEST(RotaryTable, StoredAndComputedTablesGiveTheSameSteps) {
  for (std::int32_t head_dim : {64, 96}) {
    TestModelShape s;
    s.n_heads = s.n_kv = 8;  // qd and kvd multiples of 256 with either width
    s.head_dim = head_dim;
    s.rope_scale = 2.0f;
    s.version = 2;
    auto computed = load(write_model("rope_v2.cbk", s));
    s.version = 3;
    auto stored = load(write_model("rope_v3.cbk", s));
    ASSERT_TRUE(computed && stored);
    for (std::size_t l = 0; l < stored->layers.size(); ++l)
      EXPECT_EQ(test_read(stored->layers[l].attn.inv_freq), test_read(computed->layers[l].attn.inv_freq))
          << head_dim;
    for (std::size_t p = 0; p < 3; ++p)
      EXPECT_EQ(stored->forward(10 + p, p), computed->forward(10 + p, p)) << head_dim << " at " << p;
  }
}

TEST(TestModel, ConfigMatchesTheShape) {
  TestModelShape s;
  s.biases = true;
  s.rope_scale = 2.0f;
  s.eps = 1e-6f;
  auto j = nlohmann::json::parse(test_model_config_json(s));
  EXPECT_EQ(j["vocab_size"], s.vocab);
  EXPECT_EQ(j["hidden_size"], s.hidden);
  EXPECT_EQ(j["intermediate_size"], s.ffn);
  EXPECT_EQ(j["num_hidden_layers"], s.n_layers);
  EXPECT_EQ(j["num_attention_heads"], s.n_heads);
  EXPECT_EQ(j["num_key_value_heads"], s.n_kv);
  EXPECT_EQ(j["head_dim"], s.head_dim);
  EXPECT_EQ(j["rms_norm_eps"], 1e-6);
  EXPECT_EQ(j["rope_scaling"]["factor"], 2.0);
  EXPECT_EQ(j["model_type"], "qwen2");
}

}  // namespace
}  // namespace vt
