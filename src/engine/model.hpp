// A loaded transformer: the model file reader builds it, the forward pass runs
// it one token at a time, and releasing it frees every buffer it holds.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vt {

// The only failures returned as values: the file cannot be opened, or its
// first four bytes cannot be read. Every other defect is a failed check.
struct LoadError {
  std::string message;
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

  // The length of the logits: token ids at or above it have no embedding row.
  std::size_t vocab_size() const;

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model();

  std::vector<float> embed;
  std::size_t hidden = 0;
  std::size_t vocab = 0;
  float eps = 0.0f;

 private:
  Model() = default;
};

}  // namespace vt
