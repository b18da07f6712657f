// Decoders: each rewrites the list of token texts on the way back to text.
#include <algorithm>

#include "tokenizer/byte_level.hpp"
#include "tokenizer/components.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"

namespace vt::tok {
namespace {

// Replaces every occurrence; an empty pattern occurs at every character
// boundary, both ends included.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern puts the replacement around every UTF-8 character: "ab" with "-" gives
  // "-a-b-", and an empty string gives just "-".
  std::string out;
  if (from.empty()) {
    std::size_t i = 0;
    out.append(to);
    while (i < s.size()) {
      std::size_t len = utf8_seq_len(static_cast<unsigned char>(s[i]));
      out.append(s, i, len);
      out.append(to);
      i += len;
    }
    s = std::move(out);
    return;
  }
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // With a non-empty pattern, pos stays 0 only when nothing was found, so the string is left
  // untouched.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Maps each character of every token back to the byte it stands for and joins all the bytes before
// converting them to text, since one character's bytes may be spread over several tokens; the
// result is a single token.
struct ByteLevelDec : Decoder {
  void decode_chain(std::vector<std::string>& tokens) const override {
    const ByteLevelMap& m = byte_level_map();
    std::string bytes;
    for (const std::string& t : tokens) {
      std::size_t mark = bytes.size();
      std::size_t i = 0, len;
      bool all = true;
      while (i < t.size()) {
        char32_t c = decode_utf8(t, i, len);
        i += len;
        // A character past the table, or one with a negative entry in it, counts as unmapped.
        if (c >= m.char_byte.size() || m.char_byte[c] < 0) {
          all = false;
          break;
        }
        bytes.push_back(static_cast<char>(m.char_byte[c]));
      }
      // A token with a character outside the map stands for its own bytes.
      if (!all) {
        // Drops the bytes already added for this token, so each token is mapped whole or not at
        // all.
        bytes.resize(mark);
        bytes += t;
      }
    }
    std::string text;
    append_lossy_utf8(text, bytes);
    tokens.assign(1, std::move(text));
  }
};

enum class PrependScheme { always, first, never };

// Turns each replacement character into a space, except in the first token when the scheme is not
// never, where every replacement character is removed; ["▁Hello", "▁world"] becomes ["Hello", "
// world"].
struct MetaspaceDec : Decoder {
  char32_t replacement = U'\u2581';
  PrependScheme scheme = PrependScheme::always;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const std::string& t = tokens[k];
      std::string out;
      out.reserve(t.size());
      bool drop = k == 0 && scheme != PrependScheme::never;
      std::size_t i = 0, len;
      while (i < t.size()) {
        char32_t c = decode_utf8(t, i, len);
        if (c == replacement) {
          if (!drop) out.push_back(' ');
        } else {
          out.append(t, i, len);
        }
        i += len;
      }
      tokens[k] = std::move(out);
    }
  }
};

// "<0xHH>" with two hexadecimal digits, an optional '+' sign taking the
// place of the first one (the way the reference reads the digits).
std::optional<unsigned char> byte_token(std::string_view t) {
  // "<0x41>" gives 0x41, "<0x+A>" gives 0x0A, and "<0x4G>" or any length other than six gives
  // none.
  if (t.size() != 6 || t.substr(0, 3) != "<0x" || t[5] != '>') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int lo = hex(t[4]);
  if (lo < 0) return std::nullopt;
  if (t[3] == '+') return static_cast<unsigned char>(lo);
  int hi = hex(t[3]);
  if (hi < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

// Gathers each run of consecutive byte tokens: if the run's bytes form valid UTF-8 they become one
// token, so "<0x68>" "<0x69>" become "hi"; otherwise each byte token becomes one U+FFFD.
struct ByteFallbackDec : Decoder {
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string pending;
    std::size_t pending_count = 0;
    auto flush = [&] {
      if (pending_count == 0) return;
      if (is_valid_utf8(pending)) {
        out.push_back(pending);
      } else {
        // One replacement per byte token in the run, so an invalid run of three yields three
        // replacement characters.
        for (std::size_t k = 0; k < pending_count; ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      pending.clear();
      pending_count = 0;
    };
    for (std::string& t : tokens) {
      if (auto b = byte_token(t)) {
        pending.push_back(static_cast<char>(*b));
        ++pending_count;
      } else {
        flush();
        out.push_back(std::move(t));
      }
    }
    flush();
    tokens = std::move(out);
  }
};

// Concatenates every token into one, with nothing between them.
struct FuseDec : Decoder {
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
};

// Removes up to start copies of content from the front of each token and up to stop copies from
// the back, stopping at the first other character; with content ' ', start 1 and stop 2, "  a "
// becomes " a".
struct StripDec : Decoder {
  char32_t content = 0;
  std::size_t start = 0, stop = 0;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) {
      std::vector<std::size_t> offs;  // byte offset of each character, then the end
      std::vector<char32_t> chars;
      std::size_t i = 0, len;
      while (i < t.size()) {
        offs.push_back(i);
        chars.push_back(decode_utf8(t, i, len));
        i += len;
      }
      offs.push_back(t.size());
      std::size_t n = chars.size();
      std::size_t start_cut = 0;
      for (std::size_t k = 0; k < std::min(start, n) && chars[k] == content; ++k) start_cut = k + 1;
      std::size_t stop_cut = n;
      for (std::size_t k = 0; k < std::min(stop, n) && chars[n - 1 - k] == content; ++k) stop_cut = n - 1 - k;
      // A token made only of the stripped character would be cut from both
      // ends past itself; it becomes empty.
      if (stop_cut < start_cut) stop_cut = start_cut;
      t = t.substr(offs[start_cut], offs[stop_cut] - offs[start_cut]);
    }
  }
};

struct ReplaceDec : Decoder {
  std::unique_ptr<Regex> re;
  std::string content;
  void decode_chain(std::vector<std::string>& tokens) const override {
    // One buffer per thread, reused across tokens and calls; find_pieces fills it for each token.
    thread_local Pieces pieces;
    for (std::string& t : tokens) {
      try {
        find_pieces(*re, t, false, pieces);
      } catch (const TextError&) {
        continue;  // a token the pattern engine gives up on stays as it is
      }
      std::string out;
      // Each match is replaced by content and the text between matches is copied, so an empty
      // content deletes every match.
      for (const Piece& p : pieces) {
        if (p.is_match)
          out += content;
        else
          out.append(t, p.start, p.end - p.start);
      }
      t = std::move(out);
    }
  }
};

// The replacements run in this order over one token: "it 's ." becomes "it's." once " ." and " 's"
// have been applied.
void wordpiece_cleanup(std::string& s) {
  replace_all(s, " .", ".");
  replace_all(s, " ?", "?");
  replace_all(s, " !", "!");
  replace_all(s, " ,", ",");
  replace_all(s, " ' ", "'");
  replace_all(s, " n't", "n't");
  replace_all(s, " 'm", "'m");
  replace_all(s, " do not", " don't");
  replace_all(s, " 's", "'s");
  replace_all(s, " 've", "'ve");
  replace_all(s, " 're", "'re");
}

// Every token after the first loses a leading prefix, or else gains a leading space; ["un",
// "##able", "it"] becomes ["un", "able", " it"]. Cleanup then runs on each token on its own.
struct WordPieceDec : Decoder {
  std::string prefix = "##";
  bool cleanup = true;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      std::string& t = tokens[k];
      if (k != 0) {
        if (t.compare(0, prefix.size(), prefix) == 0)
          t.erase(0, prefix.size());
        else
          t = " " + t;
      }
      if (cleanup) wordpiece_cleanup(t);
    }
  }
};

// The suffix marks a word's end: it becomes a space, except in the last token where it is dropped,
// so ["hi</w>", "there</w>"] becomes ["hi ", "there"].
struct BpeDec : Decoder {
  std::string suffix = "</w>";
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t k = 0; k < tokens.size(); ++k)
      replace_all(tokens[k], suffix, k + 1 == tokens.size() ? "" : " ");
  }
};

struct CtcDec : Decoder {
  std::string pad = "<pad>", delimiter = "|";
  bool cleanup = true;
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      // Compares with the previous input token, not its cleaned form, so repeats collapse before
      // pad removal: ["<pad>", "h", "h", "e", "|"] gives ["h", "e", " "].
      if (k > 0 && tokens[k] == tokens[k - 1]) continue;
      std::string t = tokens[k];
      replace_all(t, pad, "");
      if (cleanup) {
        wordpiece_cleanup(t);
        replace_all(t, delimiter, " ");
      }
      // Tokens left empty, such as a lone pad token, are removed from the list.
      if (!t.empty()) out.push_back(std::move(t));
    }
    tokens = std::move(out);
  }
};

// Passes the whole list through each decoder in list order, each one working on the previous one's
// output.
struct SequenceDec : Decoder {
  std::vector<std::unique_ptr<Decoder>> parts;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& d : parts) d->decode_chain(tokens);
  }
};

}  // namespace

// Picks the decoder by its "type" field and reads its options, using defaults where a field is
// absent; an unknown type fails the load.
std::unique_ptr<Decoder> make_decoder(const Json& j) {
  std::string type = type_of(j, "decoder");
  if (type == "ByteLevel") return std::make_unique<ByteLevelDec>();
  if (type == "Metaspace") {
    auto d = std::make_unique<MetaspaceDec>();
    d->replacement = char_field(j, "replacement", U'\u2581', "Metaspace decoder");
    auto scheme = opt_string_field(j, "prepend_scheme", "Metaspace decoder");
    if (scheme) {
      if (*scheme == "always") d->scheme = PrependScheme::always;
      else if (*scheme == "first") d->scheme = PrependScheme::first;
      else if (*scheme == "never") d->scheme = PrependScheme::never;
      else load_fail("Metaspace decoder: unknown prepend_scheme \"" + *scheme + "\"");
    }
    // add_prefix_space set to false is accepted only together with prepend_scheme "never"; when it
    // is absent it defaults to true and passes.
    if (!bool_field(j, "add_prefix_space", true, "Metaspace decoder") && d->scheme != PrependScheme::never)
      load_fail("Metaspace decoder: add_prefix_space does not match prepend_scheme");
    return d;
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDec>();
  if (type == "Fuse") return std::make_unique<FuseDec>();
  if (type == "Strip") {
    auto d = std::make_unique<StripDec>();
    d->content = char_field(j, "content", U' ', "Strip decoder");
    d->start = uint_field(j, "start", 0, "Strip decoder");
    d->stop = uint_field(j, "stop", 0, "Strip decoder");
    return d;
  }
  if (type == "Replace") {
    auto d = std::make_unique<ReplaceDec>();
    const Json& pattern = field(j, "pattern", "Replace decoder");
    std::string err;
    // A "String" pattern matches its text literally and a "Regex" pattern as a regular expression;
    // on failure err gives the reason.
    if (pattern.is_object() && pattern.contains("String"))
      d->re = Regex::literal(string_field(pattern, "String", "Replace pattern"), &err);
    else if (pattern.is_object() && pattern.contains("Regex"))
      d->re = Regex::compile(string_field(pattern, "Regex", "Replace pattern"), &err);
    else
      load_fail("Replace decoder: pattern must hold \"String\" or \"Regex\"");
    if (!d->re) load_fail("Replace decoder: " + err);
    d->content = string_field(j, "content", "Replace decoder");
    return d;
  }
  if (type == "WordPiece") {
    auto d = std::make_unique<WordPieceDec>();
    d->prefix = opt_string_field(j, "prefix", "WordPiece decoder").value_or("##");
    d->cleanup = bool_field(j, "cleanup", true, "WordPiece decoder");
    return d;
  }
  if (type == "BPEDecoder") {
    auto d = std::make_unique<BpeDec>();
    d->suffix = opt_string_field(j, "suffix", "BPEDecoder").value_or("</w>");
    return d;
  }
  if (type == "CTC") {
    auto d = std::make_unique<CtcDec>();
    d->pad = opt_string_field(j, "pad_token", "CTC decoder").value_or("<pad>");
    d->delimiter = opt_string_field(j, "word_delimiter_token", "CTC decoder").value_or("|");
    d->cleanup = bool_field(j, "cleanup", true, "CTC decoder");
    return d;
  }
  if (type == "Sequence") {
    auto d = std::make_unique<SequenceDec>();
    const Json& list = field(j, "decoders", "Sequence decoder");
    if (!list.is_array()) load_fail("Sequence decoder: decoders must be a list");
    // Each nested Sequence holds another guard while its parts are built recursively.
    NestingGuard guard;
    for (const Json& item : list) d->parts.push_back(make_decoder(item));
    return d;
  }
  load_fail("unknown decoder type \"" + type + "\"");
}

}  // namespace vt::tok
