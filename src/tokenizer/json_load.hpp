// Reads a tokenizer.json in one pass. The model's vocabulary and merges,
// which make up nearly all of a large file, go straight into compact tables
// instead of a JSON tree; everything else is kept as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/components.hpp"
#include "tokenizer/flat_map.hpp"

namespace vt::tok {

struct ModelTables {
  enum class VocabForm { absent, null, object, list, other } vocab_form = VocabForm::absent;
  StringIdMap vocab;                                  // object form: text -> id
  std::vector<std::pair<std::string, double>> pieces;  // list form: [piece, score]
  bool merges_present = false;
  // Merges in order ("#version" lines left out), their texts in one arena.
  struct Merge {
    std::uint32_t offset, left_len, right_len;
  };
  std::string merge_text;
  std::vector<Merge> merges;
  void add_merge(std::string_view a, std::string_view b) {
    merges.push_back({static_cast<std::uint32_t>(merge_text.size()), static_cast<std::uint32_t>(a.size()),
                      static_cast<std::uint32_t>(b.size())});
    merge_text.append(a);
    merge_text.append(b);
  }
  std::pair<std::string_view, std::string_view> merge(std::size_t i) const {
    const Merge& m = merges[i];
    std::string_view all = merge_text;
    return {all.substr(m.offset, m.left_len), all.substr(m.offset + m.left_len, m.right_len)};
  }
  std::optional<std::string> error;                  // the first malformed entry
};

// Fails the load (LoadError) on malformed JSON.
Json parse_tokenizer_json(std::string_view text, ModelTables& tables);

}  // namespace vt::tok
