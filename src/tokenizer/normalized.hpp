// Text on its way through normalisation and pre-tokenisation. Besides the
// text itself it can keep, per byte, where that byte came from in the input:
// only a Metaspace splitter that prepends to the first word needs this, so it
// is tracked only for tokenizers that have one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::tok {

class Regex;

enum class SplitBehavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

// A run of the text that matched a pattern, or the run between two matches.
struct Piece {
  std::size_t start, end;
  bool is_match;
};
using Pieces = std::vector<Piece>;

// The runs of text around and between the matches of re (the runs flipped
// when invert is set).
void find_pieces(const Regex& re, std::string_view text, bool invert, Pieces& out);
// Every character for which pred holds is a match of its own.
void find_pieces(const std::function<bool(char32_t)>& pred, std::string_view text, Pieces& out);

// One output character of a transformation and how it relates to the input:
// 0 replaces one input character, 1 is inserted, -n replaces one input
// character and drops the n that follow it.
using Change = std::pair<char32_t, int>;

struct NormalizedString {
  std::string text;
  std::vector<std::uint32_t> align;  // tracked only: input offset of each byte
  std::size_t orig_shift = 0;        // input offset of this string's start
  bool track = false;

  static NormalizedString make(std::string_view s, bool track, std::size_t shift = 0);

  bool empty() const { return text.empty(); }

  // Rebuilds the text from changes covering the whole text, the first
  // initial_offset input characters being dropped.
  void transform(const std::vector<Change>& changes, std::size_t initial_offset);
  NormalizedString slice(std::size_t start, std::size_t end) const;
  void prepend(std::string_view s);
  // Replaces every match of the pieces with content.
  void replace(const Pieces& pieces, std::string_view content);
  void filter(const std::function<bool(char32_t)>& keep);
  void map(const std::function<char32_t(char32_t)>& f);
  void lowercase();
  void strip(bool left, bool right);
  // Splits by the pieces of this string's text; empty parts are kept.
  void split(const Pieces& pieces, SplitBehavior behavior, std::vector<NormalizedString>& out) const;
};

}  // namespace vt::tok
