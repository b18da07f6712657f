// Normalizers: each rewrites the text of one part before it is split.
#include <cstring>

#include "tokenizer/components.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"

namespace vt::tok {
namespace {

// Decodes s into code points, one per UTF-8 sequence.
std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0, len;
  while (i < s.size()) {
    out.push_back(decode_utf8(s, i, len));
    i += len;
  }
  return out;
}

// Replaces the text by a rewritten one, keeping the alignment of the
// characters the two share position by position.
void rewrite(NormalizedString& s, const std::string& result) {
  // Characters are paired by position, not by meaning: the i-th new character takes the i-th old
  // one's alignment. A shorter result lets its last character drop the surplus, so 3 old into 2
  // new gives (a,0), (b,-1). A longer one inserts the extras, so 3 into 4 ends with (d,1). An
  // empty result drops all m old characters through the initial offset.
  if (!s.track) {
    s.text = result;
    return;
  }
  auto before = chars_of(s.text);
  auto after = chars_of(result);
  std::vector<Change> changes;
  changes.reserve(after.size());
  std::size_t m = before.size(), k = after.size();
  for (std::size_t i = 0; i < k; ++i) {
    if (i < m) {
      int drop = (i + 1 == k && m > k) ? -static_cast<int>(m - k) : 0;
      changes.emplace_back(after[i], drop);
    } else {
      changes.emplace_back(after[i], 1);
    }
  }
  s.transform(changes, k == 0 ? m : 0);
}

// Applies one Unicode normalisation form to the whole text and aligns the result through rewrite.
struct UnicodeForm : Normalizer {
  NormForm form;
  explicit UnicodeForm(NormForm f) : form(f) {}
  void normalize(NormalizedString& s) const override {
    rewrite(s, normalize_form(s.text, form));
  }
};

struct Lowercase : Normalizer {
  void normalize(NormalizedString& s) const override { s.lowercase(); }
};

struct Strip : Normalizer {
  bool left, right;
  Strip(bool l, bool r) : left(l), right(r) {}
  void normalize(NormalizedString& s) const override { s.strip(left, right); }
};

// Drops every character that is_mark reports, whatever its kind of mark.
struct StripAccents : Normalizer {
  void normalize(NormalizedString& s) const override {
    s.filter([](char32_t c) { return !is_mark(c); });
  }
};

struct Replace : Normalizer {
  std::unique_ptr<Regex> re;
  std::string content;
  void normalize(NormalizedString& s) const override {
    // Reused per thread; find_pieces clears it before filling it.
    thread_local Pieces pieces;
    find_pieces(*re, s.text, false, pieces);
    // Each match becomes content; with no match the text is rebuilt unchanged.
    s.replace(pieces, content);
  }
};

struct Prepend : Normalizer {
  std::string prefix;
  void normalize(NormalizedString& s) const override { s.prepend(prefix); }
};

// Range test for the CJK ideograph blocks (unified, extensions and compatibility).
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Steps run in a fixed order: cleaning, spacing around CJK ideographs, accent stripping, then
// lowercasing. Each step is switched by its own flag.
struct BertNormalizer : Normalizer {
  bool clean_text = true, chinese = true, strip_accents = true, lower = true;
  void normalize(NormalizedString& s) const override {
    if (clean_text) {
      // Tab, newline and carriage return survive the filter and reach the white-space mapping
      // below.
      s.filter([](char32_t c) {
        if (c == '\t' || c == '\n' || c == '\r') return true;
        return !(c == 0 || c == 0xFFFD || is_other(c));
      });
      s.map([](char32_t c) -> char32_t { return is_white_space(c) ? U' ' : c; });
    }
    if (chinese) {
      // Each ideograph becomes a space that replaces it, then itself and a second space as
      // insertions, so all three inherit the ideograph's alignment. For example, "a中" becomes "a 中
      // ".
      std::vector<Change> changes;
      changes.reserve(s.text.size());
      std::size_t i = 0, len;
      while (i < s.text.size()) {
        char32_t c = decode_utf8(s.text, i, len);
        i += len;
        if (is_chinese_char(c)) {
          changes.emplace_back(U' ', 0);
          changes.emplace_back(c, 1);
          changes.emplace_back(U' ', 1);
        } else {
          changes.emplace_back(c, 0);
        }
      }
      s.transform(changes, 0);
    }
    if (strip_accents) {
      // Unlike the StripAccents normalizer, this keeps spacing and enclosing
      // marks.
      rewrite(s, normalize_form(s.text, NormForm::nfd));
      // The decomposition above leaves base letters and their marks as separate characters, so
      // dropping the nonspacing marks keeps the base letters.
      s.filter([](char32_t c) { return !is_nonspacing_mark(c); });
    }
    if (lower) s.lowercase();
  }
};

// Drops the listed control code points first. Then it turns tab, newline, form feed, carriage
// return, the other listed code points and U+200B to U+200F into a plain space.
struct Nmt : Normalizer {
  void normalize(NormalizedString& s) const override {
    s.filter([](char32_t c) {
      return !((c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) || c == 0x7F ||
               c == 0x8F || c == 0x9F);
    });
    s.map([](char32_t c) -> char32_t {
      switch (c) {
        case 0x9: case 0xA: case 0xC: case 0xD: case 0x1680: case 0x2028: case 0x2029:
        case 0x2581: case 0xFEFF: case 0xFFFD:
          return U' ';
        default:
          return (c >= 0x200B && c <= 0x200F) ? U' ' : c;
      }
    });
  }
};

// The character map of a SentencePiece normaliser: a double-array trie over
// UTF-8 keys whose values index NUL-terminated replacements.
struct Precompiled : Normalizer {
  // Double-array units read by transform; empty when the map had no trie, which makes normalize a
  // no-op.
  std::vector<std::uint32_t> trie;
  // Replacement strings back to back, each ended by a NUL; leaf values in the trie are byte
  // offsets into it.
  std::string normalized;

  // Replacement for the shortest key that is a prefix of chunk, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    // Each unit packs a byte label, a leaf flag (bit 8) and an offset to its children. Walking
    // from the root, the position is xored with each input byte, and the unit there must carry
    // that byte as its label, or no key continues. On the first unit with the leaf flag, the unit
    // at its children position holds the offset of the replacement. The replacement is read up to
    // the next NUL or the end.
    if (trie.empty()) return std::nullopt;
    auto offset = [](std::uint32_t u) -> std::size_t {
      // Bits from 10 up give the offset, multiplied by 256 when bit 9 is set.
      return (u >> 10) << ((u & (1u << 9)) >> 6);
    };
    std::size_t pos = 0;
    std::uint32_t unit = trie[0];
    pos ^= offset(unit);
    for (char ch : chunk) {
      auto c = static_cast<unsigned char>(ch);
      // A NUL byte in the chunk ends the walk with no match.
      if (c == 0) break;
      pos ^= c;
      if (pos >= trie.size()) return std::nullopt;
      unit = trie[pos];
      // The mask keeps the label and bit 31, so a unit with bit 31 set never equals a byte and
      // ends the walk.
      if ((unit & ((1u << 31) | 0xFFu)) != c) return std::nullopt;
      pos ^= offset(unit);
      if ((unit >> 8) & 1u) {
        if (pos >= trie.size()) return std::nullopt;
        std::size_t index = trie[pos] & ((1u << 31) - 1);
        // Bounds checks here and above make a malformed table yield no replacement instead of
        // reading out of range.
        if (index > normalized.size()) return std::nullopt;
        std::size_t stop = normalized.find('\0', index);
        if (stop == std::string::npos) stop = normalized.size();
        return std::string_view(normalized).substr(index, stop - index);
      }
    }
    return std::nullopt;
  }

  // Appends the replacement's characters as replacing changes, then makes up the count difference.
  // Extra new characters become insertions, counted back from the end; a shortfall is added to the
  // last change as a drop. Old "a" and new "xyz" give (x,0), (y,1), (z,1); old "ab" and new "x"
  // give (x,-1).
  static void replace_changes(std::vector<Change>& changes, std::string_view old_part,
                              std::string_view new_part) {
    auto old_count = static_cast<long>(count_chars(old_part));
    auto news = chars_of(new_part);
    long diff = static_cast<long>(news.size()) - old_count;
    for (char32_t c : news) changes.emplace_back(c, 0);
    if (diff > 0) {
      long n = diff;
      for (auto it = changes.rbegin(); it != changes.rend() && n > 0; ++it, --n) it->second = 1;
    } else if (diff < 0 && !changes.empty()) {
      changes.back().second += static_cast<int>(diff);
    }
  }

  // Each grapheme shorter than 6 bytes is first looked up whole. Otherwise, or without a hit, each
  // code point is looked up on its own and kept unchanged when it has no entry.
  void normalize(NormalizedString& s) const override {
    if (trie.empty()) return;
    std::vector<Change> changes;
    changes.reserve(s.text.size());
    bool modified = false;
    std::string_view text = s.text;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t g = grapheme_len(text, i);
      std::string_view grapheme = text.substr(i, g);
      i += g;
      if (grapheme.size() < 6) {
        if (auto norm = transform(grapheme)) {
          modified = true;
          replace_changes(changes, grapheme, *norm);
          continue;
        }
      }
      std::size_t j = 0, len;
      while (j < grapheme.size()) {
        char32_t c = decode_utf8(grapheme, j, len);
        std::string_view part = grapheme.substr(j, len);
        j += len;
        if (auto norm = transform(part)) {
          modified = true;
          replace_changes(changes, part, *norm);
        } else {
          changes.emplace_back(c, 0);
        }
      }
    }
    // Without any replacement, the text and alignment are left exactly as they were.
    if (modified) s.transform(changes, 0);
  }
};

// The standard base64 alphabet; -1 for anything else, including the padding sign, which the caller
// handles first.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Bits collect in acc, six per character, and a byte is emitted whenever eight are available. Two
// characters therefore give 12 bits: one byte, with four bits left over. Padding is only counted;
// a data character after it, or one outside the alphabet, is a load failure.
std::string base64_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = base64_value(c);
    if (v < 0 || pad > 0) load_fail("precompiled_charsmap is not valid base64");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The decoded map is a 4-byte trie size in host byte order, then that many bytes of 32-bit trie
// units, then the replacement strings. A null or empty map gives a normalizer with no trie, which
// changes nothing.
std::unique_ptr<Normalizer> make_precompiled(const Json& j) {
  auto p = std::make_unique<Precompiled>();
  const Json& map = field(j, "precompiled_charsmap", "Precompiled normalizer");
  if (map.is_null()) return p;
  if (!map.is_string()) load_fail("Precompiled normalizer: precompiled_charsmap must be a string");
  std::string bytes = base64_decode(map.get_ref<const std::string&>());
  if (bytes.empty()) return p;
  if (bytes.size() < 4) load_fail("Precompiled normalizer: charsmap too short");
  std::uint32_t trie_size;
  std::memcpy(&trie_size, bytes.data(), 4);
  // The size must be whole 4-byte units and fit in the bytes that follow the size field.
  if (trie_size % 4 != 0 || trie_size > bytes.size() - 4)
    load_fail("Precompiled normalizer: charsmap trie size out of range");
  p->trie.resize(trie_size / 4);
  std::memcpy(p->trie.data(), bytes.data() + 4, trie_size);
  p->normalized = bytes.substr(4 + trie_size);
  if (!is_valid_utf8(p->normalized))
    load_fail("Precompiled normalizer: charsmap replacements are not valid UTF-8");
  return p;
}

// Runs each part on the same string in list order, each part seeing the previous one's output.
struct Sequence : Normalizer {
  std::vector<std::unique_ptr<Normalizer>> parts;
  void normalize(NormalizedString& s) const override {
    for (const auto& n : parts) n->normalize(s);
  }
};

}  // namespace

// Builds the normalizer named by the JSON "type" field; an unknown type or a malformed field ends
// in load_fail.
std::unique_ptr<Normalizer> make_normalizer(const Json& j) {
  std::string type = type_of(j, "normalizer");
  if (type == "NFC") return std::make_unique<UnicodeForm>(NormForm::nfc);
  if (type == "NFD") return std::make_unique<UnicodeForm>(NormForm::nfd);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(NormForm::nfkc);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(NormForm::nfkd);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Nmt") return std::make_unique<Nmt>();
  if (type == "Strip")
    return std::make_unique<Strip>(bool_field(j, "strip_left", true, "Strip normalizer"),
                                   bool_field(j, "strip_right", true, "Strip normalizer"));
  if (type == "Replace") {
    auto r = std::make_unique<Replace>();
    const Json& pattern = field(j, "pattern", "Replace normalizer");
    std::string err;
    if (pattern.is_object() && pattern.contains("String"))
      r->re = Regex::literal(string_field(pattern, "String", "Replace pattern"), &err);
    else if (pattern.is_object() && pattern.contains("Regex"))
      r->re = Regex::compile(string_field(pattern, "Regex", "Replace pattern"), &err);
    else
      load_fail("Replace normalizer: pattern must hold \"String\" or \"Regex\"");
    if (!r->re) load_fail("Replace normalizer: " + err);
    r->content = string_field(j, "content", "Replace normalizer");
    return r;
  }
  if (type == "Prepend") {
    auto p = std::make_unique<Prepend>();
    p->prefix = string_field(j, "prepend", "Prepend normalizer");
    return p;
  }
  if (type == "BertNormalizer") {
    auto b = std::make_unique<BertNormalizer>();
    b->clean_text = bool_field(j, "clean_text", true, "BertNormalizer");
    b->chinese = bool_field(j, "handle_chinese_chars", true, "BertNormalizer");
    b->lower = bool_field(j, "lowercase", true, "BertNormalizer");
    // A missing or null strip_accents takes the value of lowercase.
    auto it = j.find("strip_accents");
    if (it == j.end() || it->is_null())
      b->strip_accents = b->lower;
    else
      b->strip_accents = bool_field(j, "strip_accents", b->lower, "BertNormalizer");
    return b;
  }
  if (type == "Precompiled") return make_precompiled(j);
  if (type == "Sequence") {
    auto s = std::make_unique<Sequence>();
    const Json& list = field(j, "normalizers", "Sequence normalizer");
    if (!list.is_array()) load_fail("Sequence normalizer: normalizers must be a list");
    // The guard stays alive across the recursive calls that build the nested list.
    NestingGuard guard;
    for (const Json& item : list) s->parts.push_back(make_normalizer(item));
    return s;
  }
  load_fail("unknown normalizer type \"" + type + "\"");
}

}  // namespace vt::tok
