/*
 * Provides the UTF-8 and Unicode helpers that the tokenizer components use. It counts and
 * validates UTF-8, repairs invalid bytes with replacement characters, classifies characters,
 * lowercases, applies normalization forms, and finds scripts and grapheme lengths. ASCII input
 * takes fast paths. Other characters are classified through utf8proc categories and through range
 * tables from unicode_tables.inc. Those tables are searched by binary search, so they must be
 * sorted by first code point and must not overlap.
 */
#include "tokenizer/unicode.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "common/check.hpp"

namespace vt::tok {
namespace {

struct CodeRange {
  char32_t first, last;
};
struct ScriptRange {
  char32_t first, last;
  std::uint8_t script;
};

#include "tokenizer/unicode_tables.inc"

int category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

}  // namespace

// Counts characters by counting bytes that are not continuation bytes (10xxxxxx); it assumes valid
// UTF-8 and does not check it.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

// Rejects overlong forms, surrogates and values above U+10FFFF through lead-byte ranges and
// second-byte limits. C0, C1 and F5 to FF never lead a sequence. E0 needs a second byte of at
// least A0, ED one below A0, F0 at least 90 and F4 below 90.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) { ++i; continue; }
    auto cont = [&](std::size_t k) {
      return i + k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto b1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      if (b0 == 0xE0 && b1 < 0xA0) return false;
      if (b0 == 0xED && b1 >= 0xA0) return false;
      i += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      if (b0 == 0xF0 && b1 < 0x90) return false;
      if (b0 == 0xF4 && b1 >= 0x90) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

void append_lossy_utf8(std::string& out, std::string_view s) {
  // Each maximal prefix of a well-formed sequence that cannot be completed
  // counts as one error, as the Unicode recommendation for U+FFFD says.
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0, n = s.size();
  out.reserve(out.size() + n);
  while (i < n) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // A byte that can never start a sequence, such as a continuation byte, C0, C1 or F5 to FF,
      // becomes one replacement character on its own.
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool ok = true;
    // k stops at the first byte that breaks the sequence, so the whole invalid prefix becomes one
    // U+FFFD and scanning resumes at the offending byte. For example, E2 82 41 gives U+FFFD then
    // 'A', and F0 9F at the end of the input gives a single U+FFFD.
    for (; k <= need; ++k) {
      if (i + k >= n) { ok = false; break; }
      auto b = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) { ok = false; break; }
    }
    if (ok) {
      out.append(s.data() + i, need + 1);
      i += need + 1;
    } else {
      out.append(kReplacement);
      i += k;
    }
  }
}

// Besides tab through carriage return and space, the listed code points are those of the Unicode
// White_Space property.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Letters (categories Lu through Lo), letter numbers (Nl), and code points in a kOtherAlphabetic
// range count as alphabetic. The range is found by searching for the last range that starts at or
// below c.
bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  int cat = category(c);
  if ((cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) || cat == UTF8PROC_CATEGORY_NL)
    return true;
  auto it = std::upper_bound(std::begin(kOtherAlphabetic), std::end(kOtherAlphabetic), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(kOtherAlphabetic) && c <= std::prev(it)->last;
}

// Categories Nd, Nl and No all count as numeric.
bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  int cat = category(c);
  return cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO;
}

// No character below U+0300 is a mark, so the category lookup is skipped for them.
bool is_mark(char32_t c) {
  if (c < 0x300) return false;
  int cat = category(c);
  return cat >= UTF8PROC_CATEGORY_MN && cat <= UTF8PROC_CATEGORY_ME;
}

bool is_nonspacing_mark(char32_t c) {
  if (c < 0x300) return false;
  return category(c) == UTF8PROC_CATEGORY_MN;
}

// Word characters are letters as is_alphabetic defines them, marks, decimal digits, connector
// punctuation, and the zero-width non-joiner and joiner.
bool is_word_char(char32_t c) {
  if (c < 0x80)
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '_';
  if (c == 0x200C || c == 0x200D) return true;
  int cat = category(c);
  if (cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_PC) return true;
  if (cat >= UTF8PROC_CATEGORY_MN && cat <= UTF8PROC_CATEGORY_ME) return true;
  return is_alphabetic(c);
}

bool is_punctuation(char32_t c) {
  int cat = category(c);
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

// Cc and every category that utf8proc numbers after it count as other.
bool is_other(char32_t c) {
  return category(c) >= UTF8PROC_CATEGORY_CC;
}

// ASCII is lowercased directly. U+0130 lowercases to i followed by a combining dot above, two code
// points that the single result of utf8proc_tolower cannot express.
void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  } else if (c == 0x130) {
    out.append("i\xCC\x87");
  } else {
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
}

// Pure ASCII is returned unchanged, because every normalization form leaves it as it is.
// utf8proc_map allocates the result, and the unique_ptr frees it after it has been copied into the
// returned string.
std::string normalize_form(std::string_view s, NormForm form) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (ascii) return std::string(s);
  int flags = UTF8PROC_STABLE;
  switch (form) {
    case NormForm::nfc: flags |= UTF8PROC_COMPOSE; break;
    case NormForm::nfd: flags |= UTF8PROC_DECOMPOSE; break;
    case NormForm::nfkc: flags |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case NormForm::nfkd: flags |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(flags));
  check(n >= 0 && out != nullptr, "unicode normalisation failed on valid text");
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> hold(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Returns 0 for a code point that lies in no range.
std::uint8_t script_of(char32_t c) {
  auto it = std::upper_bound(std::begin(kScriptRanges), std::end(kScriptRanges), c,
                             [](char32_t v, const ScriptRange& r) { return v < r.first; });
  if (it == std::begin(kScriptRanges)) return 0;
  --it;
  return c <= it->last ? it->script : 0;
}
std::uint8_t script_han() { return kScriptHan; }
std::uint8_t script_hiragana() { return kScriptHiragana; }
std::uint8_t script_katakana() { return kScriptKatakana; }

// Gives the byte length of the grapheme cluster starting at i. It feeds successive code point
// pairs to utf8proc's stateful break test until the test reports a break or the text ends. The
// first character is always included.
std::size_t grapheme_len(std::string_view s, std::size_t i) {
  std::size_t len;
  char32_t prev = decode_utf8(s, i, len);
  std::size_t j = i + len;
  utf8proc_int32_t state = 0;
  while (j < s.size()) {
    char32_t c = decode_utf8(s, j, len);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(c), &state))
      break;
    prev = c;
    j += len;
  }
  return j - i;
}

}  // namespace vt::tok
