// UTF-8 and the Unicode character properties the tokenizer components use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::tok {

// Length of the UTF-8 sequence that starts with this lead byte (1 for a
// stray continuation byte, so that a scan always advances).
inline std::size_t utf8_seq_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

inline std::size_t utf8_len(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Decodes the character at s[i] of valid UTF-8 text and sets len to its size.
inline char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) { len = 1; return c0; }
  if (c0 < 0xE0) { len = 2; return ((c0 & 0x1Fu) << 6) | (b(1) & 0x3Fu); }
  if (c0 < 0xF0) { len = 3; return ((c0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu); }
  len = 4;
  return ((c0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
}

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Number of characters of valid UTF-8 text.
std::size_t count_chars(std::string_view s);

// Strict UTF-8 check (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Appends s with every maximal invalid subsequence replaced by one U+FFFD.
void append_lossy_utf8(std::string& out, std::string_view s);

// The White_Space property.
bool is_white_space(char32_t c);
// The Alphabetic property.
bool is_alphabetic(char32_t c);
// General category N (Nd, Nl, No).
bool is_numeric(char32_t c);
// A word character of a regular expression's \w: Alphabetic, M, Nd, Pc and
// the two join controls.
bool is_word_char(char32_t c);
// General category P.
bool is_punctuation(char32_t c);
// General category C except unassigned code points (Cc, Cf, Cs, Co).
bool is_other(char32_t c);
// General category M.
bool is_mark(char32_t c);
// General category Mn.
bool is_nonspacing_mark(char32_t c);

// Full lowercase mapping of one character (U+0130 maps to two characters).
void append_lowercase(std::string& out, char32_t c);

enum class NormForm { nfc, nfd, nfkc, nfkd };
// Unicode normalisation of valid UTF-8 text.
std::string normalize_form(std::string_view s, NormForm form);

// Script number of a character (see unicode_tables.inc); 0 is Unknown.
std::uint8_t script_of(char32_t c);
std::uint8_t script_han();
std::uint8_t script_hiragana();
std::uint8_t script_katakana();

// Byte length of the extended grapheme cluster starting at s[i].
std::size_t grapheme_len(std::string_view s, std::size_t i);

}  // namespace vt::tok
