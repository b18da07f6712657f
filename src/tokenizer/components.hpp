// The parts a tokenizer.json describes: normalizers, pre-tokenizers, the
// model and decoders, each built from its JSON object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/normalized.hpp"

namespace vt::tok {

using Json = nlohmann::json;

// A load failure with its reason; caught at the top of from_json.
struct LoadError {
  std::string message;
};
[[noreturn]] void load_fail(std::string message);

// Text the tokenizer cannot process (a pattern search that gave up); caught
// by encode, which then reports it.
struct TextError {
  std::string message;
};

// Held while a Sequence builds its parts: nesting past a sane depth fails the
// load instead of exhausting the stack.
class NestingGuard {
 public:
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

struct Normalizer {
  virtual ~Normalizer() = default;
  virtual void normalize(NormalizedString& s) const = 0;
};

// A part of the text on its way to the model; an added token found in the
// text is already settled and carries its id.
struct Split {
  NormalizedString ns;
  std::optional<std::uint32_t> id;
};

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  // Splits every unsettled part further.
  virtual void pre_tokenize(std::vector<Split>& splits) const = 0;
  // Whether this splitter needs to know where each part began in the input.
  virtual bool needs_offsets() const { return false; }
};

struct Model {
  virtual ~Model() = default;
  // Appends the ids of one word; false with *error when it cannot.
  virtual bool tokenize(std::string_view word, std::vector<std::uint32_t>& ids,
                        std::string* error) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string_view> id_to_token(std::uint32_t id) const = 0;
  virtual std::size_t vocab_size() const = 0;
};

struct Decoder {
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

std::unique_ptr<Normalizer> make_normalizer(const Json& j);
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& j);
struct ModelTables;
// The model from its JSON object and its vocabulary and merges, read apart.
std::unique_ptr<Model> make_model(const Json& j, ModelTables& tables);
std::unique_ptr<Decoder> make_decoder(const Json& j);
// Checks a post-processor's description; the tokenizer never adds special
// tokens, so nothing of it is kept.
void check_post_processor(const Json& j);

// Field readers that fail the load with a clear reason.
const Json& field(const Json& obj, const char* key, const char* what);
std::string string_field(const Json& obj, const char* key, const char* what);
std::optional<std::string> opt_string_field(const Json& obj, const char* key, const char* what);
bool bool_field(const Json& obj, const char* key, bool def, const char* what);
std::uint64_t uint_field(const Json& obj, const char* key, std::uint64_t def, const char* what);
char32_t char_field(const Json& obj, const char* key, char32_t def, const char* what);
std::string type_of(const Json& obj, const char* what);

}  // namespace vt::tok
