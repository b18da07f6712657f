// A plain reference of the transformer step for checking the engine: its own
// parser of the model file, dense matrices dequantised from the codebooks,
// plain loops, and f16 rounding at every point where the engine stores f16.
// Sums are formed in double, so the reference sits at least as close to the
// exact step as the engine does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt::ref {

struct Matrix {
  std::size_t ic = 0, oc = 0;
  std::vector<float> w;  // oc rows of ic values, centroids rounded to f16
};

struct Layer {
  std::vector<float> attn_norm, mlp_norm;
  Matrix wq, wk, wv, wo, w_gate, w_up, w_down;
  std::vector<float> bq, bk, bv;  // empty without biases
  std::vector<float> k_cache, v_cache;  // f16-rounded values, one row per position
};

struct Model {
  std::size_t n_layers = 0, hidden = 0, n_heads = 0, n_kv = 0, head_dim = 0, ffn = 0, vocab = 0;
  float eps = 0, rope_theta = 0, rope_scale = 1;
  std::vector<float> inv_freq;
  std::vector<float> embed;
  std::vector<Layer> layers;
  std::vector<float> final_norm;
  Matrix lm_head;
};

// Parses a sound file; throws std::runtime_error on anything else.
Model load(const std::string& path);

// One step at position pos (positions fed 0, 1, 2, ... in turn).
std::vector<float> forward(Model& m, std::size_t tok, std::size_t pos);

// The value as f16 would hold it (round to nearest, ties to even).
float round_f16(float v);

}  // namespace vt::ref
