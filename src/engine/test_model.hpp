// Writes synthetic .cbk model files of any version and shape from a seed, for
// tests, benchmarks and debugging. Magnitudes follow trained models: weights
// scaled by 1/sqrt(inputs) so activations keep unit size through the layers,
// norms near 1, small embeddings and biases.
#pragma once

#include <cstdint>
#include <string>

namespace vt {

struct TestModelShape {
  int version = 3;      // 1, 2 or 3
  bool biases = false;  // version 3 only: qkv_bias and the bias vectors
  std::int32_t n_layers = 2;
  std::int32_t hidden = 256;
  std::int32_t n_heads = 8;
  std::int32_t n_kv = 4;
  std::int32_t head_dim = 64;
  std::int32_t ffn = 512;
  std::int32_t vocab = 256;
  float rope_theta = 10000.0f;
  float rope_scale = 1.0f;
  float eps = 1e-5f;
  std::uint64_t seed = 1;
};

// The two named shapes of the decode benchmark: "1.1b" and "7b". Returns
// false for any other name.
bool named_test_shape(const std::string& name, TestModelShape* shape);

// Writes the model file; a failed write is a failed check. Returns the number
// of bytes written.
std::uint64_t write_test_model(const std::string& path, const TestModelShape& shape);

// A config.json that matches the shape, as a checkpoint's would.
std::string test_model_config_json(const TestModelShape& shape);

}  // namespace vt
