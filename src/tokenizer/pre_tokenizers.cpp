// Pre-tokenizers: each splits the unsettled parts of the text into words.
#include <algorithm>

#include "tokenizer/byte_level.hpp"
#include "tokenizer/components.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"

namespace vt::tok {

// Built once, on first use. The 188 bytes in the three direct ranges map to the code point of the
// same value; the other 68 take 256, 257 and so on in byte order. Byte 0 thus maps to U+0100, and
// the space byte, the 33rd of them, to U+0120. char_byte is the inverse table, with -1 for code
// points that stand for no byte.
const ByteLevelMap& byte_level_map() {
  static const ByteLevelMap map = [] {
    ByteLevelMap m;
    m.char_byte.fill(-1);
    std::array<bool, 256> direct{};
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      char32_t c = direct[b] ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      m.byte_char[b] = c;
      append_utf8(m.byte_utf8[b], c);
      m.char_byte[c] = static_cast<std::int16_t>(b);
    }
    return m;
  }();
  return map;
}

namespace {

using Parts = std::vector<NormalizedString>;

// Replaces every unsettled split by the non-empty parts f makes of it.
template <class F>
void split_each(std::vector<Split>& splits, F&& f) {
  // Settled splits (those with an id) pass through unchanged and in place. Unsettled ones are
  // replaced by the parts f makes of them, with empty parts dropped, so text order is kept.
  std::vector<Split> out;
  out.reserve(splits.size());
  Parts parts;
  for (Split& s : splits) {
    if (s.id) {
      out.push_back(std::move(s));
      continue;
    }
    parts.clear();
    f(s.ns, parts);
    for (NormalizedString& p : parts)
      if (!p.empty()) out.push_back({std::move(p), std::nullopt});
  }
  splits = std::move(out);
}

// Splits one string at every character for which pred holds, handling the matches by behavior.
void split_by(const NormalizedString& ns, const std::function<bool(char32_t)>& pred,
              SplitBehavior behavior, Parts& out) {
  // Reused per thread; find_pieces clears it before filling it.
  thread_local Pieces pieces;
  find_pieces(pred, ns.text, pieces);
  ns.split(pieces, behavior, out);
}

// Turns every byte of the text into the character the byte-level map gives it. When tracked, the
// first byte of each UTF-8 sequence replaces the source character and the others are inserted. A
// 2-byte "é" thus gives two characters that both keep its alignment.
void byte_level_encode(NormalizedString& ns) {
  const ByteLevelMap& m = byte_level_map();
  if (!ns.track) {
    std::string out;
    out.reserve(ns.text.size() * 2);
    for (char ch : ns.text) out += m.byte_utf8[static_cast<unsigned char>(ch)];
    ns.text = std::move(out);
    return;
  }
  std::vector<Change> changes;
  changes.reserve(ns.text.size());
  std::size_t i = 0;
  while (i < ns.text.size()) {
    std::size_t len = utf8_seq_len(static_cast<unsigned char>(ns.text[i]));
    for (std::size_t k = 0; k < len; ++k)
      changes.emplace_back(m.byte_char[static_cast<unsigned char>(ns.text[i + k])], k > 0 ? 1 : 0);
    i += len;
  }
  ns.transform(changes, 0);
}

// Prefixes a space, splits by the regex keeping matches and gaps alike, and only then maps bytes
// to characters, so the pattern runs on the unmapped text.
struct ByteLevel : PreTokenizer {
  bool add_prefix_space = true;
  std::unique_ptr<Regex> re;  // null when use_regex is off
  void pre_tokenize(std::vector<Split>& splits) const override {
    split_each(splits, [&](NormalizedString& ns, Parts& out) {
      // Parts that already start with a space are left alone; prepend changes nothing in an empty
      // part.
      if (add_prefix_space && ns.text[0] != ' ') ns.prepend(" ");
      if (re) {
        thread_local Pieces pieces;
        find_pieces(*re, ns.text, false, pieces);
        ns.split(pieces, SplitBehavior::isolated, out);
      } else {
        out.push_back(std::move(ns));
      }
    });
    // Every unsettled split left by the pass above is encoded exactly once.
    for (Split& s : splits)
      if (!s.id) byte_level_encode(s.ns);
  }
};

// Splits by a literal or regex pattern with the configured behaviour; invert swaps which runs
// count as matches.
struct SplitPre : PreTokenizer {
  std::unique_ptr<Regex> re;
  SplitBehavior behavior = SplitBehavior::isolated;
  bool invert = false;
  void pre_tokenize(std::vector<Split>& splits) const override {
    split_each(splits, [&](NormalizedString& ns, Parts& out) {
      thread_local Pieces pieces;
      find_pieces(*re, ns.text, invert, pieces);
      ns.split(pieces, behavior, out);
    });
  }
};

enum class PrependScheme { always, first, never };

struct Metaspace : PreTokenizer {
  char32_t replacement = U'\u2581';
  std::string rep_utf8;
  PrependScheme scheme = PrependScheme::always;
  bool split = true;
  // Only the first scheme reads orig_shift, which depends on tracked input offsets.
  bool needs_offsets() const override { return scheme == PrependScheme::first; }
  // Each space becomes the replacement, and a replacement is prepended when the text does not
  // already start with one. With split on, the text is then cut before each replacement so it
  // starts the next word: "hi there" becomes "▁hi" and "▁there".
  void pre_tokenize(std::vector<Split>& splits) const override {
    split_each(splits, [&](NormalizedString& ns, Parts& out) {
      thread_local Pieces pieces;
      find_pieces([](char32_t c) { return c == U' '; }, ns.text, pieces);
      ns.replace(pieces, rep_utf8);
      bool starts = ns.text.compare(0, rep_utf8.size(), rep_utf8) == 0;
      if (scheme == PrependScheme::always && !starts) ns.prepend(rep_utf8);
      // orig_shift 0 means the part begins at the start of the input, so only the first word gets
      // the prefix.
      if (scheme == PrependScheme::first && !starts && ns.orig_shift == 0) ns.prepend(rep_utf8);
      if (split) {
        char32_t r = replacement;
        split_by(ns, [r](char32_t c) { return c == r; }, SplitBehavior::merged_with_next, out);
      } else {
        out.push_back(std::move(ns));
      }
    });
  }
};

struct Whitespace : PreTokenizer {
  void pre_tokenize(std::vector<Split>& splits) const override {
    split_each(splits, [&](NormalizedString& ns, Parts& out) {
      // Runs of word characters and runs of other non-space characters;
      // white space between them is dropped.
      const std::string& t = ns.text;
      std::size_t i = 0, len;
      // For "ab, c" the runs are "ab", "," and "c"; the space after the comma closes that run and
      // is not kept.
      int run = 0;  // 0 none, 1 word, 2 other
      std::size_t start = 0;
      while (i < t.size()) {
        char32_t c = decode_utf8(t, i, len);
        int kind = is_word_char(c) ? 1 : is_white_space(c) ? 0 : 2;
        if (kind != run) {
          // A change of kind closes the current run; after white space, nothing is pushed until
          // the next non-space run ends.
          if (run != 0) out.push_back(ns.slice(start, i));
          start = i;
          run = kind;
        }
        i += len;
      }
      if (run != 0) out.push_back(ns.slice(start, t.size()));
    });
  }
};

struct WhitespaceSplit : PreTokenizer {
  void pre_tokenize(std::vector<Split>& splits) const override {
    split_each(splits, [&](NormalizedString& ns, Parts& out) {
      split_by(ns, is_white_space, SplitBehavior::removed, out);
    });
  }
};

// ASCII punctuation and symbols in the four printable ranges count directly; other code points go
// to is_punctuation.
bool is_punc(char32_t c) {
  if (c < 0x80)
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
  return is_punctuation(c);
}

struct Punctuation : PreTokenizer {
  SplitBehavior behavior = SplitBehavior::isolated;
  void pre_tokenize(std::vector<Split>& splits) const override {
    split_each(splits, [&](NormalizedString& ns, Parts& out) { split_by(ns, is_punc, behavior, out); });
  }
};

// Two passes: white space is removed first, then each punctuation character is cut out as a word
// of its own.
struct BertPre : PreTokenizer {
  void pre_tokenize(std::vector<Split>& splits) const override {
    split_each(splits, [&](NormalizedString& ns, Parts& out) {
      split_by(ns, is_white_space, SplitBehavior::removed, out);
    });
    split_each(splits, [&](NormalizedString& ns, Parts& out) {
      split_by(ns, is_punc, SplitBehavior::isolated, out);
    });
  }
};

// With individual set, each digit is its own word; otherwise runs of digits, and the runs between
// them, merge. For "ab12c" this gives "ab", "1", "2", "c" or "ab", "12", "c".
struct Digits : PreTokenizer {
  bool individual = false;
  void pre_tokenize(std::vector<Split>& splits) const override {
    auto behavior = individual ? SplitBehavior::isolated : SplitBehavior::contiguous;
    split_each(splits, [&](NormalizedString& ns, Parts& out) {
      split_by(ns, is_numeric, behavior, out);
    });
  }
};

// Splits at every delimiter character and drops the delimiters.
struct CharDelimiterSplit : PreTokenizer {
  char32_t delimiter = 0;
  void pre_tokenize(std::vector<Split>& splits) const override {
    split_each(splits, [&](NormalizedString& ns, Parts& out) {
      char32_t d = delimiter;
      split_by(ns, [d](char32_t c) { return c == d; }, SplitBehavior::removed, out);
    });
  }
};

struct UnicodeScripts : PreTokenizer {
  // Maps a character to the script it groups with; -1 means it groups with either neighbour.
  static int fixed_script(char32_t c) {
    if (c == 0x30FC) return script_han();
    std::uint8_t s = script_of(c);
    // A space, or a code point of no known script, joins either side.
    if (c == U' ' || s == 0) return -1;
    // Japanese kana go with Han; Hangul stays a script of its own.
    if (s == script_hiragana() || s == script_katakana()) return script_han();
    return s;
  }
  // A boundary is recorded at each character of known script that differs from the last known
  // script. Characters of no script stay with the part before them, so "ab カ" is cut into "ab "
  // and "カ".
  void pre_tokenize(std::vector<Split>& splits) const override {
    split_each(splits, [&](NormalizedString& ns, Parts& out) {
      const std::string& t = ns.text;
      std::vector<std::size_t> bounds;
      bool have_last = false;
      int last = 0;
      std::size_t i = 0, len;
      while (i < t.size()) {
        char32_t c = decode_utf8(t, i, len);
        int s = fixed_script(c);
        bool last_any = have_last && last == -1;
        if (s != -1 && !last_any && (!have_last || last != s)) bounds.push_back(i);
        if (s != -1) {
          last = s;
          have_last = true;
        }
        i += len;
      }
      // The text end closes the last part; each pair of neighbouring bounds gives one slice.
      bounds.push_back(t.size());
      for (std::size_t k = 0; k + 1 < bounds.size(); ++k) out.push_back(ns.slice(bounds[k], bounds[k + 1]));
    });
  }
};

struct SequencePre : PreTokenizer {
  std::vector<std::unique_ptr<PreTokenizer>> parts;
  // True when any part needs offsets.
  bool needs_offsets() const override {
    return std::any_of(parts.begin(), parts.end(), [](const auto& p) { return p->needs_offsets(); });
  }
  void pre_tokenize(std::vector<Split>& splits) const override {
    for (const auto& p : parts) p->pre_tokenize(splits);
  }
};

// Maps the required behavior string to a SplitBehavior; any other value is a load failure.
SplitBehavior parse_behavior(const Json& j, const char* what) {
  std::string b = string_field(j, "behavior", what);
  if (b == "Removed") return SplitBehavior::removed;
  if (b == "Isolated") return SplitBehavior::isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::merged_with_previous;
  if (b == "MergedWithNext") return SplitBehavior::merged_with_next;
  if (b == "Contiguous") return SplitBehavior::contiguous;
  load_fail(std::string(what) + ": unknown behavior \"" + b + "\"");
}

}  // namespace

// The split pattern of byte-level tokenizers.
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Builds the pre-tokenizer named by the JSON "type" field; an unknown type or a malformed field
// ends in load_fail.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& j) {
  std::string type = type_of(j, "pre_tokenizer");
  if (type == "ByteLevel") {
    auto p = std::make_unique<ByteLevel>();
    p->add_prefix_space = bool_field(j, "add_prefix_space", true, "ByteLevel pre_tokenizer");
    // With use_regex off, re stays null and ByteLevel keeps each part whole.
    if (bool_field(j, "use_regex", true, "ByteLevel pre_tokenizer")) {
      std::string err;
      p->re = Regex::compile(kByteLevelPattern, &err);
      if (!p->re) load_fail(err);
    }
    return p;
  }
  if (type == "Split") {
    auto p = std::make_unique<SplitPre>();
    const Json& pattern = field(j, "pattern", "Split pre_tokenizer");
    std::string err;
    if (pattern.is_object() && pattern.contains("String"))
      p->re = Regex::literal(string_field(pattern, "String", "Split pattern"), &err);
    else if (pattern.is_object() && pattern.contains("Regex"))
      p->re = Regex::compile(string_field(pattern, "Regex", "Split pattern"), &err);
    else
      load_fail("Split pre_tokenizer: pattern must hold \"String\" or \"Regex\"");
    if (!p->re) load_fail("Split pre_tokenizer: " + err);
    p->behavior = parse_behavior(j, "Split pre_tokenizer");
    p->invert = bool_field(j, "invert", false, "Split pre_tokenizer");
    return p;
  }
  if (type == "Metaspace") {
    auto p = std::make_unique<Metaspace>();
    p->replacement = char_field(j, "replacement", U'\u2581', "Metaspace pre_tokenizer");
    append_utf8(p->rep_utf8, p->replacement);
    p->split = bool_field(j, "split", true, "Metaspace pre_tokenizer");
    // Without prepend_scheme, the scheme stays always.
    auto scheme = opt_string_field(j, "prepend_scheme", "Metaspace pre_tokenizer");
    if (scheme) {
      if (*scheme == "always") p->scheme = PrependScheme::always;
      else if (*scheme == "first") p->scheme = PrependScheme::first;
      else if (*scheme == "never") p->scheme = PrependScheme::never;
      else load_fail("Metaspace pre_tokenizer: unknown prepend_scheme \"" + *scheme + "\"");
    }
    // The older flag may stay beside the scheme only when the two agree.
    if (!bool_field(j, "add_prefix_space", true, "Metaspace pre_tokenizer") && p->scheme != PrependScheme::never)
      load_fail("Metaspace pre_tokenizer: add_prefix_space does not match prepend_scheme");
    return p;
  }
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
  if (type == "BertPreTokenizer") return std::make_unique<BertPre>();
  if (type == "UnicodeScripts") return std::make_unique<UnicodeScripts>();
  if (type == "Punctuation") {
    auto p = std::make_unique<Punctuation>();
    // Without a behavior field, punctuation is isolated.
    if (j.contains("behavior")) p->behavior = parse_behavior(j, "Punctuation pre_tokenizer");
    return p;
  }
  if (type == "Digits") {
    auto p = std::make_unique<Digits>();
    p->individual = bool_field(j, "individual_digits", false, "Digits pre_tokenizer");
    return p;
  }
  if (type == "CharDelimiterSplit") {
    auto p = std::make_unique<CharDelimiterSplit>();
    p->delimiter = char_field(j, "delimiter", 0, "CharDelimiterSplit pre_tokenizer");
    return p;
  }
  if (type == "Sequence") {
    auto p = std::make_unique<SequencePre>();
    const Json& list = field(j, "pretokenizers", "Sequence pre_tokenizer");
    if (!list.is_array()) load_fail("Sequence pre_tokenizer: pretokenizers must be a list");
    NestingGuard guard;
    for (const Json& item : list) p->parts.push_back(make_pre_tokenizer(item));
    return p;
  }
  load_fail("unknown pre_tokenizer type \"" + type + "\"");
}

}  // namespace vt::tok
