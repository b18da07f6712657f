// Tokenizer for the tokenizer.json format: load from text, token-to-id
// lookup, encode without added special tokens, decode skipping special tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vt::tok {

struct TokenizerImpl;

class Tokenizer {
 public:
  // Parses the text of a tokenizer.json. On failure returns null and sets
  // *error to a readable reason (shown after "load {id}: ").
  static std::unique_ptr<Tokenizer> from_json(std::string_view json_text, std::string* error);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  // The ids of added tokens marked special.
  std::vector<std::uint32_t> special_ids() const;

  // Encodes without adding special tokens. Returns false and sets *error when
  // the text cannot be tokenised.
  bool encode(std::string_view text, std::vector<std::uint32_t>& ids, std::string* error) const;

  // Decodes, skipping special tokens. Bytes that do not form valid UTF-8
  // decode to U+FFFD, as the reference implementation does.
  std::string decode(std::span<const std::uint32_t> ids) const;

 private:
  explicit Tokenizer(std::unique_ptr<TokenizerImpl> impl);
  std::unique_ptr<TokenizerImpl> impl_;
};

}  // namespace vt::tok
