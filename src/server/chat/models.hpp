// Installed models, loading one of them, and the one loaded bundle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/model.hpp"
#include "server/core/context.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vt::server {

// The installed models: (id, label) pairs sorted by id, then label.
struct ModelEntry {
  std::string id;
  std::string label;
};
std::vector<ModelEntry> list_models(const std::string& models_root);

// The loaded-model bundle. Fields are released in declared order.
struct Loaded {
  std::string name;  // the model id it was loaded under
  std::unique_ptr<Model> model;
  std::unique_ptr<tok::Tokenizer> tokenizer;
  std::vector<std::uint32_t> eos_ids;  // ascending, no duplicates
  std::string template_name;           // chat-template family
  std::uint64_t vocab_size = UINT64_MAX;  // ids at or above it are never sampled

  Loaded() = default;
  Loaded(Loaded&&) = default;
  Loaded& operator=(Loaded&&) = delete;
  ~Loaded();
};

// Key/value cache rows of every loaded model.
inline constexpr std::size_t kMaxCtx = 1024;

// One plain directory name of the models root, valid UTF-8, no control
// characters. Every other id is an unknown model.
bool valid_model_id(std::string_view id);

// Stop ids of a model directory: eos_token_id of generation_config.json and
// config.json, then the known end-of-turn tokens the tokenizer has; sorted,
// without duplicates.
std::vector<std::uint32_t> collect_stop_ids(const std::string& dir, const tok::Tokenizer& tokenizer);

// The chat-template family a tokenizer's special tokens point to.
std::string detect_family(const tok::Tokenizer& tokenizer);

// The family of a model directory: meta.json's "template", else detected.
std::string template_family(const std::string& dir, const tok::Tokenizer& tokenizer);

// config.json's "vocab_size", or UINT64_MAX for no limit.
std::uint64_t vocab_limit(const std::string& dir);

// Loads {models_root}/{id}: the bundle, or an error text. A failed check
// inside it (model file, GPU set-up, tokenizer) propagates.
std::variant<std::unique_ptr<Loaded>, std::string> load_model(const std::string& models_root,
                                                             const std::string& id);

// Makes model `id` the loaded one, loading it when another (or none) is
// loaded. On failure the previous bundle stays and the error text of the
// reply comes back ("load {id}: {reason}" or the corrupt-model text).
std::optional<std::string> switch_model(ServerCtx& ctx, const std::string& id);

// Client text made safe for the error stream: control characters escaped.
std::string log_safe(std::string_view text);

}  // namespace vt::server
