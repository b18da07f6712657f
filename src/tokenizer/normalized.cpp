/*
 * Finds the runs of a text around pattern or predicate matches, and edits a NormalizedString while
 * keeping one input offset per output byte when tracking is on. Most edits (filter, map,
 * lowercase, strip) describe their result as a list of Change entries and hand it to transform.
 * transform walks the old text and the old alignment in step and builds both anew. replace and
 * prepend edit the bytes and the alignment directly. slice and split cut out parts whose alignment
 * is rebased to their own start, with the amount removed moving into orig_shift; with tracking off
 * the alignment stays empty and each edit only rewrites the text.
 */
#include "tokenizer/normalized.hpp"

#include <algorithm>

#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"

namespace vt::tok {

// Pieces cover the whole text in order, with gaps flagged invert and matches flagged !invert. For
// "a,b" with a match at [1,2) and invert false this gives {0,1,false}, {1,2,true}, {2,3,false}. An
// empty text still yields one empty piece, so split makes one empty part from it.
void find_pieces(const Regex& re, std::string_view text, bool invert, Pieces& out) {
  out.clear();
  if (text.empty()) {
    out.push_back({0, 0, invert});
    return;
  }
  // Reused per thread, so its capacity carries over between calls; the loop below takes its
  // entries as ordered [start, end) byte ranges.
  thread_local std::vector<std::pair<std::size_t, std::size_t>> matches;
  matches.clear();
  re.find_all(text, matches);
  std::size_t prev = 0;
  for (auto [s, e] : matches) {
    if (prev != s) out.push_back({prev, s, invert});
    out.push_back({s, e, !invert});
    prev = e;
  }
  if (prev != text.size()) out.push_back({prev, text.size(), invert});
}

// Each character that satisfies pred becomes a one-character match piece, and the bytes between
// matches form non-match pieces. For "a b" with a test for space the result is {0,1,false},
// {1,2,true}, {2,3,false}.
void find_pieces(const std::function<bool(char32_t)>& pred, std::string_view text, Pieces& out) {
  out.clear();
  if (text.empty()) {
    out.push_back({0, 0, false});
    return;
  }
  std::size_t last = 0, i = 0, len;
  while (i < text.size()) {
    char32_t c = decode_utf8(text, i, len);
    if (pred(c)) {
      if (last < i) out.push_back({last, i, false});
      out.push_back({i, i + len, true});
      last = i + len;
    }
    i += len;
  }
  // Emits the run after the last match; nothing is emitted when the text ends on a match.
  if (i > last) out.push_back({last, i, false});
}

// Each byte's alignment is the offset of the first byte of its character within s, so "aé" gets 0,
// 1, 1; shift records where s itself starts in the input.
NormalizedString NormalizedString::make(std::string_view s, bool track, std::size_t shift) {
  NormalizedString n;
  n.text.assign(s);
  n.track = track;
  n.orig_shift = shift;
  if (track) {
    n.align.resize(s.size());
    std::size_t i = 0, len;
    while (i < s.size()) {
      decode_utf8(s, i, len);
      for (std::size_t k = 0; k < len; ++k) n.align[i + k] = static_cast<std::uint32_t>(i);
      i += len;
    }
  }
  return n;
}

// Each Change consumes input characters from offset as it goes. Replacing changes (0 or negative)
// take the alignment of the input character at offset, then skip it and -ch more. Insertions
// (positive) take the alignment of the byte just before offset, or 0 at the very start. Every byte
// of an output character repeats that one alignment: for "ab" with changes (x,0), (y,1) the result
// is "xy" aligned 0, 0.
void NormalizedString::transform(const std::vector<Change>& changes, std::size_t initial_offset) {
  std::string out;
  out.reserve(text.size());
  if (!track) {
    for (auto [c, ch] : changes) append_utf8(out, c);
    text = std::move(out);
    return;
  }
  std::vector<std::uint32_t> na;
  na.reserve(text.size());
  std::size_t offset = 0;
  auto skip_char = [&] {
    if (offset < text.size()) offset += utf8_seq_len(static_cast<unsigned char>(text[offset]));
  };
  // Characters before the first change, such as leading ones dropped by filter or strip, are
  // passed over here rather than by any change.
  for (std::size_t k = 0; k < initial_offset; ++k) skip_char();
  for (auto [c, ch] : changes) {
    std::uint32_t a;
    if (ch > 0) {
      a = offset < 1 ? 0 : align[offset - 1];
    } else {
      // Past the end of the input, the last known alignment is reused instead of reading out of
      // range.
      a = offset < align.size() ? align[offset] : (align.empty() ? 0 : align.back());
      skip_char();
      for (int r = 0; r < -ch; ++r) skip_char();
    }
    std::size_t before = out.size();
    append_utf8(out, c);
    na.insert(na.end(), out.size() - before, a);
  }
  text = std::move(out);
  align = std::move(na);
}

// start and end are byte offsets into text. The slice's alignment is rebased so its first byte is
// 0, and the amount taken off is added to orig_shift, so orig_shift plus align still gives the
// input offset.
NormalizedString NormalizedString::slice(std::size_t start, std::size_t end) const {
  NormalizedString n;
  n.text.assign(text, start, end - start);
  n.track = track;
  if (!track) return n;
  // An empty slice has no byte to read an alignment from, so the byte offset start is added
  // instead.
  if (start >= end) {
    n.orig_shift = orig_shift + start;
    return n;
  }
  std::uint32_t o = align[start];
  n.orig_shift = orig_shift + o;
  n.align.assign(align.begin() + static_cast<std::ptrdiff_t>(start),
                 align.begin() + static_cast<std::ptrdiff_t>(end));
  for (auto& a : n.align) a -= o;
  return n;
}

void NormalizedString::prepend(std::string_view s) {
  if (text.empty() || s.empty()) return;
  if (!track) {
    text.insert(0, s);
    return;
  }
  // The first prepended character takes the place of the first character,
  // which is then inserted again after the prepended text.
  std::size_t first_len;
  decode_utf8(text, 0, first_len);
  // Every prepended byte takes the alignment of the current first byte, so the whole prefix maps
  // to where the text began.
  std::uint32_t a = align[0];
  text.insert(0, s);
  align.insert(align.begin(), s.size(), a);
}

// Pieces must be ordered byte ranges of this text; non-match pieces are only used through the gaps
// between matches. For "a b" with the space as match and content "▁" (3 bytes), the text becomes
// "a▁b" aligned 0, 1, 1, 1, 2.
void NormalizedString::replace(const Pieces& pieces, std::string_view content) {
  std::string out;
  out.reserve(text.size());
  std::vector<std::uint32_t> na;
  if (track) na.reserve(align.size());
  std::size_t last_end = 0;
  for (const Piece& p : pieces) {
    if (!p.is_match) continue;
    out.append(text, last_end, p.start - last_end);
    if (track) {
      na.insert(na.end(), align.begin() + static_cast<std::ptrdiff_t>(last_end),
                align.begin() + static_cast<std::ptrdiff_t>(p.start));
      // Inserted characters share the alignment of the byte before them,
      // here the last byte of the replaced run.
      std::uint32_t a = p.end < 1 ? 0 : align[p.end - 1];
      na.insert(na.end(), content.size(), a);
    }
    out.append(content);
    last_end = p.end;
  }
  out.append(text, last_end, std::string::npos);
  if (track) {
    na.insert(na.end(), align.begin() + static_cast<std::ptrdiff_t>(last_end), align.end());
    align = std::move(na);
  }
  text = std::move(out);
}

// Each kept character becomes a change that also drops the removed characters after it. Removed
// characters before the first kept one are dropped through transform's initial offset. For "xAyyB"
// keeping capitals, the changes are (A,-2), (B,0) with initial offset 1. If nothing is kept the
// changes are empty and the text becomes empty.
void NormalizedString::filter(const std::function<bool(char32_t)>& keep) {
  std::vector<Change> changes;
  changes.reserve(text.size());
  int removed = 0;
  std::size_t removed_start = 0;
  bool have_last = false;
  char32_t last_c = 0;
  std::size_t i = 0, len;
  while (i < text.size()) {
    char32_t c = decode_utf8(text, i, len);
    i += len;
    if (keep(c)) {
      if (have_last)
        changes.emplace_back(last_c, -removed);
      else
        removed_start = static_cast<std::size_t>(removed);
      last_c = c;
      have_last = true;
      removed = 0;
    } else {
      ++removed;
    }
  }
  if (have_last) changes.emplace_back(last_c, -removed);
  if (!have_last) removed_start = static_cast<std::size_t>(removed);
  transform(changes, removed_start);
}

// One replacing change per character, so alignments carry over character for character.
void NormalizedString::map(const std::function<char32_t(char32_t)>& f) {
  std::vector<Change> changes;
  changes.reserve(text.size());
  std::size_t i = 0, len;
  while (i < text.size()) {
    char32_t c = decode_utf8(text, i, len);
    i += len;
    changes.emplace_back(f(c), 0);
  }
  transform(changes, 0);
}

// When untracked, ASCII bytes are lowered directly without decoding; only other sequences go
// through the Unicode lowercase mapping.
void NormalizedString::lowercase() {
  if (!track) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0, len;
    while (i < text.size()) {
      auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
        ++i;
        continue;
      }
      char32_t c = decode_utf8(text, i, len);
      i += len;
      append_lowercase(out, c);
    }
    text = std::move(out);
    return;
  }
  // A character whose lowercase form has several code points gives a replacing change for the
  // first and inserted changes for the rest, so all of them keep the source character's alignment.
  std::vector<Change> changes;
  std::string buf;
  std::size_t i = 0, len;
  while (i < text.size()) {
    char32_t c = decode_utf8(text, i, len);
    i += len;
    buf.clear();
    append_lowercase(buf, c);
    std::size_t j = 0, l2;
    int k = 0;
    while (j < buf.size()) {
      changes.emplace_back(decode_utf8(buf, j, l2), k > 0 ? 1 : 0);
      j += l2;
      ++k;
    }
  }
  transform(changes, 0);
}

void NormalizedString::strip(bool left, bool right) {
  std::vector<char32_t> chars;
  std::size_t i = 0, len;
  while (i < text.size()) {
    chars.push_back(decode_utf8(text, i, len));
    i += len;
  }
  // lead and trail count white-space characters, not bytes, matching the character counts that
  // transform skips and drops.
  std::size_t lead = 0, trail = 0;
  if (left)
    while (lead < chars.size() && is_white_space(chars[lead])) ++lead;
  if (right)
    while (trail < chars.size() && is_white_space(chars[chars.size() - 1 - trail])) ++trail;
  if (lead == 0 && trail == 0) return;
  std::vector<Change> changes;
  std::size_t count = chars.size();
  for (std::size_t k = 0; k < count; ++k) {
    // Only the middle characters become changes; the last of them drops the trail characters after
    // it, and lead is skipped through the initial offset. For "  ab " lead is 2, trail is 1 and
    // the changes are (a,0), (b,-1). A text that is all white space gives no changes and becomes
    // empty.
    if (k < lead || k + trail >= count) continue;
    changes.emplace_back(chars[k], k + trail + 1 == count ? -static_cast<int>(trail) : 0);
  }
  transform(changes, lead);
}

// Each behaviour first turns the pieces into parts, flagged false for kept and true for dropped.
// Every kept part is then sliced out, empty ones included.
void NormalizedString::split(const Pieces& pieces, SplitBehavior behavior,
                             std::vector<NormalizedString>& out) const {
  // Reused per thread; split only calls slice, which does not come back here.
  thread_local Pieces parts;
  parts.clear();
  switch (behavior) {
    case SplitBehavior::isolated:
      for (const Piece& p : pieces) parts.push_back({p.start, p.end, false});
      break;
    // Only this behaviour keeps match pieces flagged, so they are the ones dropped.
    case SplitBehavior::removed:
      parts = pieces;
      break;
    // Neighbouring pieces with the same flag merge, so a run of matches becomes one part, as does
    // the text between runs.
    case SplitBehavior::contiguous: {
      bool prev = false;
      for (const Piece& p : pieces) {
        if (p.is_match == prev && !parts.empty())
          parts.back().end = p.end;
        else
          parts.push_back({p.start, p.end, false});
        prev = p.is_match;
      }
      break;
    }
    // A match right after a non-match joins that part; a match after another match, or first in
    // the text, starts its own part.
    case SplitBehavior::merged_with_previous: {
      bool prev = false;
      for (const Piece& p : pieces) {
        if (p.is_match && !prev && !parts.empty())
          parts.back().end = p.end;
        else
          parts.push_back({p.start, p.end, false});
        prev = p.is_match;
      }
      break;
    }
    // Walking backwards, a match right before a non-match extends that part's start over itself.
    // For "a▁b" with ▁ as the match this gives "a" and "▁b".
    case SplitBehavior::merged_with_next: {
      bool prev = false;
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->is_match && !prev && !parts.empty())
          parts.back().start = it->start;
        else
          parts.push_back({it->start, it->end, false});
        prev = it->is_match;
      }
      // Restores forward order after the backward walk.
      std::reverse(parts.begin(), parts.end());
      break;
    }
  }
  for (const Piece& p : parts) {
    if (!p.is_match) out.push_back(slice(p.start, p.end));
  }
}

}  // namespace vt::tok
