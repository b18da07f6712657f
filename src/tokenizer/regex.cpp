/*
 * Wraps Oniguruma so that a pattern is compiled once into an owned handle and then searched many
 * times over UTF-8 text. compile initialises the library on first use, builds the regex and turns
 * engine errors into a message. literal escapes text into a pattern and then goes through compile.
 * find_all walks the text left to right with a per-thread match region and collects byte ranges.
 * It steps past empty matches that touch the previous match, and turns engine failures into
 * TextError.
 */
#include "tokenizer/regex.hpp"

#include <mutex>

#include <oniguruma.h>

#include "tokenizer/components.hpp"
#include "tokenizer/unicode.hpp"

namespace vt::tok {

// Owns the compiled Oniguruma regex and frees it only when one was stored, so a handle left null
// by a failed compile is destroyed without a free.
struct RegexHandle {
  OnigRegex reg = nullptr;
  ~RegexHandle() {
    if (reg) onig_free(reg);
  }
};

namespace {

// Runs onig_initialize once per process, with UTF-8 as the only encoding, before the first pattern
// is built; std::call_once keeps concurrent first compiles from racing.
void init_onig() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// One region per thread, reused by every search.
struct RegionHolder {
  OnigRegion* region = onig_region_new();
  ~RegionHolder() { onig_region_free(region, 1); }
};

// Each thread lazily gets its own region, which is freed at thread exit, so concurrent find_all
// calls on one shared Regex never write into the same region.
OnigRegion* thread_region() {
  thread_local RegionHolder holder;
  return holder.region;
}

}  // namespace

Regex::Regex(std::unique_ptr<RegexHandle> handle) : handle_(std::move(handle)) {}
Regex::~Regex() = default;

std::unique_ptr<Regex> Regex::compile(std::string_view pattern, std::string* error) {
  init_onig();
  auto handle = std::make_unique<RegexHandle>();
  OnigErrorInfo info{};
  auto start = reinterpret_cast<const OnigUChar*>(pattern.data());
  int r = onig_new(&handle->reg, start, start + pattern.size(), ONIG_OPTION_NONE,
                   ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (r != ONIG_NORMAL) {
    // Clears the pointer so that the handle's destructor does not free a regex the engine did not
    // produce.
    handle->reg = nullptr;
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, r, &info);
    if (error) *error = "invalid regular expression '" + std::string(pattern) + "': " +
                        reinterpret_cast<const char*>(buf);
    return nullptr;
  }
  return std::unique_ptr<Regex>(new Regex(std::move(handle)));
}

std::unique_ptr<Regex> Regex::literal(std::string_view text, std::string* error) {
  std::string escaped;
  // In the common case each byte gains at most one backslash; control bytes take four bytes each
  // and may grow the string further.
  escaped.reserve(text.size() * 2);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes 0x80 and above pass unchanged, which keeps multi-byte UTF-8 characters intact; ASCII
    // letters, digits, space and underscore need no escape, while every other byte is escaped, so
    // 'a.b' becomes 'a\.b'.
    bool plain = c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                 c == ' ' || c == '_';
    if (!plain) {
      // Control bytes and DEL are written as a two-digit hex escape instead of a backslash before
      // the raw byte; for example, byte 0x0A becomes \x0a.
      if (c < 0x20 || c == 0x7F) {
        static constexpr char kHex[] = "0123456789abcdef";
        escaped += "\\x";
        escaped += kHex[c >> 4];
        escaped += kHex[c & 15];
        continue;
      }
      escaped += '\\';
    }
    escaped += ch;
  }
  return compile(escaped, error);
}

void Regex::find_all(std::string_view text,
                     std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  OnigRegion* region = thread_region();
  auto base = reinterpret_cast<const OnigUChar*>(text.data());
  const OnigUChar* end = base + text.size();
  // last_end is where the next search begins; last_match_end and have_last remember where the
  // previous accepted match ended.
  std::size_t last_end = 0;
  bool have_last = false;
  std::size_t last_match_end = 0;
  // The loop also runs when the start equals the text size, so an empty match at the very end can
  // still be found.
  while (last_end <= text.size()) {
    onig_region_clear(region);
    int r = onig_search(handle_->reg, base, end, base + last_end, end, region, ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      // The engine gave up (its backtracking limit): the text is refused.
      OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(buf, r);
      throw TextError{std::string("pattern search failed: ") + reinterpret_cast<const char*>(buf)};
    }
    auto s = static_cast<std::size_t>(region->beg[0]);
    auto e = static_cast<std::size_t>(region->end[0]);
    // Example: a* on 'ab' first accepts [0,1). The search from 1 finds an empty [1,1) that touches
    // that end, so it steps past 'b' to 2. There it accepts [2,2), since the last end was 1.
    // Stepping by a whole UTF-8 sequence keeps searches on character starts, and the step of 1 at
    // the end makes the loop exit.
    if (s == e && have_last && last_match_end == e) {
      // An empty match right after the previous one: step over one character.
      last_end += last_end < text.size() ? utf8_seq_len(static_cast<unsigned char>(text[last_end])) : 1;
      continue;
    }
    last_end = e;
    last_match_end = e;
    have_last = true;
    out.emplace_back(s, e);
  }
}

}  // namespace vt::tok
