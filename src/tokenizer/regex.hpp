// Oniguruma patterns over UTF-8 text, searched the way the split and replace
// components need: leftmost matches, left to right, never an empty match
// right where the previous match ended.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::tok {

struct RegexHandle;

class Regex {
 public:
  // Compiles a pattern; on failure returns null and sets *error.
  static std::unique_ptr<Regex> compile(std::string_view pattern, std::string* error);
  // A pattern that matches the text literally.
  static std::unique_ptr<Regex> literal(std::string_view text, std::string* error);
  ~Regex();

  // Appends the [start, end) byte ranges of all matches in text; throws
  // TextError when the engine gives up on the text.
  void find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

 private:
  explicit Regex(std::unique_ptr<RegexHandle> handle);
  std::unique_ptr<RegexHandle> handle_;
};

}  // namespace vt::tok
