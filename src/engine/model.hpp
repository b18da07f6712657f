// A loaded transformer: the model file reader builds it, the forward pass runs
// it one token at a time, and releasing it frees every buffer it holds.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/cbk.hpp"
#include "gpu/backend.hpp"

namespace vt {

// The only failures returned as values: the file cannot be opened, or its
// first four bytes cannot be read. Every other defect is a failed check.
struct LoadError {
  std::string message;
};

// Releasing a block frees its fields in declared order: every matrix follows
// a vector whose release has drained the GPU, so no queued pass still reads
// a matrix when it goes.
struct AttnBlock {
  DevF32 attn_norm;
  QuantLinear wq, wk, wv, wo;
  DevHalf k_cache, v_cache;  // row p: the rotated key / the value of position p
  DevHalf x_h;
  DevF32 q, k, v;
  DevHalf q_h, k_h, v_h;
  DevHalf att_h;
  DevF32 out;
  DevF32 inv_freq;
  std::optional<DevF32> bq, bk, bv;  // all present or all absent
  std::size_t n_heads = 0;
  std::size_t n_kv = 0;
  std::size_t head_dim = 0;
  float eps = 0.0f;

  AttnBlock() = default;
  AttnBlock(AttnBlock&&) = default;
  AttnBlock& operator=(AttnBlock&&) = delete;
  ~AttnBlock() { release(); }
  void release();
};

struct MlpBlock {
  DevF32 mlp_norm;
  QuantLinear w_gate, w_up, w_down;
  DevHalf x_h;
  DevF32 g, u;
  DevHalf h;
  DevF32 d;
  float eps = 0.0f;

  MlpBlock() = default;
  MlpBlock(MlpBlock&&) = default;
  MlpBlock& operator=(MlpBlock&&) = delete;
  ~MlpBlock() { release(); }
  void release();
};

struct Layer {
  AttnBlock attn;
  MlpBlock mlp;
};

struct Model {
  // Reads a .cbk file of any version; each layer's key and value caches hold
  // max_ctx positions.
  static std::variant<std::unique_ptr<Model>, LoadError> load_cbk(const std::string& path,
                                                                  std::size_t max_ctx);

  // Runs token tok at position pos and returns the raw logits, one per
  // vocabulary entry. A token without an embedding row or a position without a
  // cache row is a failed check, raised before anything is queued.
  std::vector<float> forward(std::size_t tok, std::size_t pos);
  // Queues the whole step without waiting.
  void run_forward(std::size_t tok, std::size_t pos);

  // The length of the logits: token ids at or above it have no embedding row.
  std::size_t vocab_size() const;

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model();

  HostVec<float> embed;  // vocab rows of hidden values, widened from f16
  std::vector<Layer> layers;
  DevF32 final_norm;
  QuantLinear lm_head;
  DevHalf x;   // residual stream
  DevHalf xn;  // final normalised state
  DevF32 logits;
  std::size_t hidden = 0;
  std::size_t vocab = 0;
  float eps = 0.0f;

 private:
  Model() = default;
};

}  // namespace vt
