// Unit tests of the tokenizer on small hand-made tokenizer.json files. The
// expected values agree with the reference implementation except where a
// case says otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer.hpp"

namespace {

using nlohmann::json;
using vt::tok::Tokenizer;
using Ids = std::vector<std::uint32_t>;

// Builds a complete tokenizer.json around the given model, with every optional stage set to null
// and no added tokens, so each test overrides only the stage it exercises.
json base(json model) {
  return {{"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr},
          {"added_tokens", json::array()}, {"normalizer", nullptr}, {"pre_tokenizer", nullptr},
          {"post_processor", nullptr}, {"decoder", nullptr}, {"model", model}};
}

// Goes through dump() so the text-parsing path of from_json is what gets tested. A failed load
// records a non-fatal failure with the loader's error and still returns the null pointer.
std::unique_ptr<Tokenizer> load(const json& j) {
  std::string error;
  auto t = Tokenizer::from_json(j.dump(), &error);
  EXPECT_TRUE(t) << error;
  return t;
}

// Records a failure with the error text when encode returns false, and returns whatever ids were
// written.
Ids encode(const Tokenizer& t, std::string_view text) {
  Ids ids;
  std::string error;
  EXPECT_TRUE(t.encode(text, ids, &error)) << error;
  return ids;
}

// Builds an added_tokens entry with every flag present, where "normalized" is the opposite of
// special. Entries in flags overwrite keys afterwards. For example, added(94, "Q", false,
// {{"normalized", false}}) gives a non-special token that is matched without normalization.
json added(std::uint32_t id, const std::string& content, bool special, json flags = json::object()) {
  json a = {{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
            {"rstrip", false}, {"normalized", !special}, {"special", special}};
  for (auto& [k, v] : flags.items()) a[k] = v;
  return a;
}

// The characters that stand for bytes in byte-level vocabularies.
std::vector<std::string> byte_chars() {
  std::vector<std::string> out(256);
  // n numbers the bytes outside the direct ranges in byte order, giving them code points 256, 257,
  // and so on.
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    // Bytes in these three ranges stand for themselves. The 68 others (0x00-0x20, 0x7F-0xA0 and
    // 0xAD) are remapped.
    bool direct = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    char32_t c = direct ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
    std::string s;
    // The largest code point is 256 + 67 = 323, below 0x800, so two UTF-8 bytes always suffice.
    // For example, byte 0 maps to 256, which is written as 0xC4 0x80.
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    out[b] = s;
  }
  return out;
}

// A byte-level model that marks the end of every word with "</w>": decoding
// what it encodes shows the normalized text and where it was split.
json probe(json normalizer, json pre_tokenizer) {
  json vocab = json::object();
  std::uint32_t id = 0;
  // Ids 0-255 are the bare byte characters, and ids 256-511 are the same characters followed by
  // "</w>".
  for (const auto& c : byte_chars()) vocab[c] = id++;
  for (const auto& c : byte_chars()) vocab[c + "</w>"] = id++;
  // With no merges, each byte character becomes one token. The suffix is ASCII in the direct
  // range, so the ByteLevel decoder writes it back unchanged and marks each word end.
  json model = {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array()}, {"end_of_word_suffix", "</w>"}};
  json j = base(model);
  j["normalizer"] = normalizer;
  // use_regex is false, so this stage only maps bytes to characters and does no splitting of its
  // own. Any word boundary therefore comes from the tested pre-tokenizer.
  json tail = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
  // The tested pre-tokenizer runs first, and the byte mapping runs second on each piece it
  // produced.
  j["pre_tokenizer"] = pre_tokenizer.is_null() ? tail : json{{"type", "Sequence"}, {"pretokenizers", {pre_tokenizer, tail}}};
  j["decoder"] = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
  return j;
}

// Encodes the text and decodes the ids again. With probe() models, the result is the normalized
// text with "</w>" after each pre-tokenized word.
std::string round_trip(const Tokenizer& t, std::string_view text) {
  Ids ids = encode(t, text);
  return t.decode(ids);
}

// Every malformed file must return null, and its error must contain the case's reason substring,
// such as the unknown type name or the offending token.
TEST(TokenizerLoad, RefusesBrokenFilesWithAReason) {
  json good_bpe = {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}, {"ab", 2}}}, {"merges", {"a b"}}};
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  // Replaces one top-level key of an otherwise valid file.
  auto with = [&](const char* key, json v) {
    json j = base(good_bpe);
    j[key] = v;
    return j.dump();
  };
  auto model = [&](json m) { return base(m).dump(); };
  std::vector<Case> cases = {
      {"not json", "{\"model\": ", "invalid tokenizer.json"},
      {"not an object", "[1, 2]", "object"},
      {"no model", R"({"normalizer": null})", "model"},
      {"unknown normalizer", with("normalizer", {{"type", "Upside"}}), "Upside"},
      {"unknown pre_tokenizer", with("pre_tokenizer", {{"type", "Nope"}}), "Nope"},
      {"unknown decoder", with("decoder", {{"type", "Nope"}}), "Nope"},
      {"bad split regex", with("pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}}), "(a"},
      {"bad behavior", with("pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", "a"}}}, {"behavior", "Sideways"}}), "Sideways"},
      {"merge of three", model({{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}}}, {"merges", {"a b c"}}}), "merge 1"},
      {"merge token unknown", model({{"type", "BPE"}, {"vocab", {{"a", 0}, {"ab", 2}}}, {"merges", {"a b"}}}), "'b'"},
      {"merged token unknown", model({{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}}}, {"merges", json::array({json::array({"a", "b"})})}}), "'ab'"},
      {"negative id", model({{"type", "BPE"}, {"vocab", {{"a", -1}}}, {"merges", json::array()}}), "\"a\""},
      {"unigram unk outside", model({{"type", "Unigram"}, {"vocab", json::array({json::array({"a", -1.0})})}, {"unk_id", 3}}), "unk_id"},
      {"unknown model", model({{"type", "Magic"}, {"vocab", json::object()}}), "Magic"},
      {"added token without flags", with("added_tokens", {{{"id", 5}, {"content", "x"}}}), "single_word"},
      {"prefix flag against scheme", with("pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "_"}, {"add_prefix_space", false}}), "prepend_scheme"},
      {"replacement of two chars", with("pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "ab"}}), "one character"},
  };
  // Wraps Lowercase in 1000 levels of Sequence. The loader must refuse this with an error
  // mentioning "nested" instead of loading it.
  json deep = {{"type", "Lowercase"}};
  for (int k = 0; k < 1000; ++k) deep = {{"type", "Sequence"}, {"normalizers", {deep}}};
  cases.push_back({"nested too deep", with("normalizer", deep), "nested"});
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Tokenizer::from_json(c.text, &error), nullptr) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

TEST(TokenizerLoad, LoadsEveryPostProcessorKind) {
  // The vocabulary has no special tokens, so whichever post-processor loads, encoding "a" must
  // give only id 0.
  json bpe = {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", json::array()}};
  for (json pp : {json{{"type", "TemplateProcessing"}, {"single", json::array()}, {"pair", json::array()}, {"special_tokens", json::object()}},
                  json{{"type", "BertProcessing"}, {"sep", {"[SEP]", 1}}, {"cls", {"[CLS]", 0}}},
                  json{{"type", "RobertaProcessing"}, {"sep", {"</s>", 2}}, {"cls", {"<s>", 0}}, {"trim_offsets", true}, {"add_prefix_space", true}},
                  json{{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", false}, {"use_regex", true}},
                  json{{"type", "Sequence"}, {"processors", {{{"type", "ByteLevel"}}}}}}) {
    json j = base(bpe);
    j["post_processor"] = pp;
    auto t = load(j);
    ASSERT_TRUE(t) << pp.dump();
    EXPECT_EQ(encode(*t, "a"), (Ids{0})) << "no special tokens are added";
  }
}

// Merges come either as "a b" strings or as two-element arrays. A merge's rank is its position in
// the list, and lower ranks are applied first.
TEST(TokenizerBpe, BothMergeFormsAndRankOrder) {
  json vocab = {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"bc", 4}, {"abc", 5}};
  struct Case {
    json merges;
    std::string text;
    Ids want;
  };
  // Traces: {"b c", "a b"} on "abc" merges b+c first, leaving a and bc. No "a bc" merge exists, so
  // the result is {0, 4}. With {"a b", "ab c"}, and no pre-tokenizer to split "abcabc", the merges
  // form ab and then abc twice, giving {5, 5}.
  std::vector<Case> cases = {
      {{"a b"}, "abc", {3, 2}},
      {json::array({json::array({"a", "b"})}), "abc", {3, 2}},
      {{"b c", "a b"}, "abc", {0, 4}},        // the lower rank wins
      {{"a b", "ab c"}, "abcabc", {5, 5}},
      {{"#version: 0.2", "a b"}, "ab", {3}},  // a version line is not a merge
      {json::array(), "cab", {2, 0, 1}},
  };
  for (const Case& c : cases) {
    auto t = load(base({{"type", "BPE"}, {"vocab", vocab}, {"merges", c.merges}}));
    EXPECT_EQ(encode(*t, c.text), c.want) << c.merges.dump();
  }
}

TEST(TokenizerBpe, UnknownsByteFallbackAndIgnoreMerges) {
  // Ids 4 and 5 are byte tokens in the "<0xNN>" form. The byte_fallback cases encode the two bytes
  // of one character as {4, 5}.
  json vocab = {{"<unk>", 0}, {"a", 1}, {"b", 2}, {"ab", 3}, {"<0xC3>", 4}, {"<0xA9>", 5}, {"aba", 6}};
  struct Case {
    const char* name;
    json options;
    std::string text;
    Ids want;
  };
  // The case "no byte tokens: unk" shows that if any byte of a character lacks a token, the whole
  // character becomes a single unk. In that case the second byte has no token, so the result is
  // {1, 0}.
  std::vector<Case> cases = {
      {"unknown dropped without unk token", json::object(), "bxya", {2, 1}},
      {"each unknown its own", {{"unk_token", "<unk>"}}, "axyb", {1, 0, 0, 2}},
      {"unknowns fused", {{"unk_token", "<unk>"}, {"fuse_unk", true}}, "axyb", {1, 0, 2}},
      {"bytes for a missing char", {{"unk_token", "<unk>"}, {"byte_fallback", true}}, "a\xC3\xA9", {1, 4, 5}},
      {"no byte tokens: unk", {{"unk_token", "<unk>"}, {"byte_fallback", true}}, "a\xC3\xA8", {1, 0}},
      // The bytes of a later character come before a pending unknown.
      {"bytes before pending unk", {{"unk_token", "<unk>"}, {"byte_fallback", true}}, "x\xC3\xA9", {4, 5, 0}},
      {"merges apply", json::object(), "aba", {3, 1}},
      {"whole word first", {{"ignore_merges", true}}, "aba", {6}},
  };
  for (const Case& c : cases) {
    json model = {{"type", "BPE"}, {"vocab", vocab}, {"merges", {"a b"}}};
    // Each case's options are copied over the base model keys before loading.
    for (auto& [k, v] : c.options.items()) model[k] = v;
    auto t = load(base(model));
    EXPECT_EQ(encode(*t, c.text), c.want) << c.name;
  }
  // An unk token missing from the vocabulary is an encode error.
  auto t = load(base({{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", json::array()}, {"unk_token", "<unk>"}}));
  Ids ids;
  std::string error;
  // The unk token "<unk>" is absent from the vocabulary, so the unknown "x" cannot be mapped.
  // encode must fail and name the token.
  EXPECT_FALSE(t->encode("ax", ids, &error));
  EXPECT_NE(error.find("<unk>"), std::string::npos);
}

TEST(TokenizerBpe, SubwordPrefixAndWordSuffix) {
  // Pieces after the first are looked up with the "##" prefix, so "abc" starts as a, ##b, ##c. The
  // merge "a ##b" yields "ab", id 3, giving {3, 2}.
  auto t = load(base({{"type", "BPE"},
                      {"vocab", {{"a", 0}, {"##b", 1}, {"##c", 2}, {"ab", 3}, {"b", 4}}},
                      {"merges", {"a ##b"}},
                      {"continuing_subword_prefix", "##"}}));
  EXPECT_EQ(encode(*t, "abc"), (Ids{3, 2}));
  // The last character of a word carries "</w>". "ab" becomes a, b</w>, which merges to ab</w> (id
  // 3). "bb" becomes b, b</w>, which has no merge, so the result is {1, 2}.
  auto s = load(base({{"type", "BPE"},
                      {"vocab", {{"a", 0}, {"b", 1}, {"b</w>", 2}, {"ab</w>", 3}}},
                      {"merges", {"a b</w>"}},
                      {"end_of_word_suffix", "</w>"}}));
  EXPECT_EQ(encode(*s, "ab"), (Ids{3}));
  EXPECT_EQ(encode(*s, "bb"), (Ids{1, 2}));
}

TEST(TokenizerModels, WordPieceWordLevelUnigram) {
  // WordPiece takes the longest vocabulary match from the left. "unaffable" becomes un, ##aff,
  // ##able. "aff" has no whole entry, so it becomes a, ##ff.
  auto wp = load(base({{"type", "WordPiece"},
                       {"vocab",
                        {{"[UNK]", 0}, {"un", 1}, {"##aff", 2}, {"##able", 3}, {"a", 4}, {"##ff", 5}, {"##\u00e9", 6}}},
                       {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"}, {"max_input_chars_per_word", 10}}));
  struct Case {
    const Tokenizer* t;
    std::string text;
    Ids want;
  };
  auto wl = load(base({{"type", "WordLevel"}, {"vocab", {{"<unk>", 0}, {"hello", 1}, {"world", 2}}}, {"unk_token", "<unk>"}}));
  json uni_vocab = json::array();
  // Unigram picks the segmentation with the highest total score. For "abc": ab + c = -3.5 beats
  // abc = -4, and a + b + c = -4.
  for (auto [piece, score] : std::vector<std::pair<const char*, double>>{
           {"<unk>", 0.0}, {"a", -1.0}, {"b", -1.0}, {"ab", -1.5}, {"abc", -4.0}, {"c", -2.0}, {"<0x78>", -1.0}})
    uni_vocab.push_back(json::array({piece, score}));
  auto uni = load(base({{"type", "Unigram"}, {"vocab", uni_vocab}, {"unk_id", 0}}));
  auto uni_bytes = load(base({{"type", "Unigram"}, {"vocab", uni_vocab}, {"unk_id", 0}, {"byte_fallback", true}}));
  // The word limit is max_input_chars_per_word = 10. A word longer than this becomes a single
  // [UNK] even when every piece is known.
  std::vector<Case> cases = {
      {wp.get(), "unaffable", {1, 2, 3}},
      {wp.get(), "aff", {4, 5}},
      {wp.get(), "unaffx", {0}},            // one missing piece: the whole word is unknown
      {wp.get(), "unableable", {1, 3, 3}},  // exactly 10 characters
      {wp.get(), "unaffableff", {0}},       // 11 characters, every piece known
      {wp.get(), "unaffableable", {0}},     // longer than 10 characters
      // 10 characters in 18 bytes: the limit counts characters.
      {wp.get(), "un\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", {1, 6, 6, 6, 6, 6, 6, 6, 6}},
      {wp.get(), "un\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", {0}},
      {wl.get(), "hello", {1}},
      {wl.get(), "hi", {0}},
      {uni.get(), "ab", {3}},               // -1.5 beats -1 + -1
      {uni.get(), "abc", {3, 5}},           // -3.5 beats -4
      {uni.get(), "ayyb", {1, 0, 2}},       // unknown characters fused into one
      {uni_bytes.get(), "axyb", {1, 0, 2}},  // fused unknown "xy" has no byte for 'y'
      {uni_bytes.get(), "axb", {1, 6, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(*c.t, c.text), c.want) << c.text;

  auto no_unk = load(base({{"type", "WordLevel"}, {"vocab", {{"a", 0}}}}));
  Ids ids;
  std::string error;
  // A WordLevel model without unk_token makes an unknown word an encode error.
  EXPECT_FALSE(no_unk->encode("b", ids, &error));
  auto uni_no_unk = load(base({{"type", "Unigram"}, {"vocab", json::array({json::array({"a", -1.0})})}}));
  // Without unk_id, the 'b' that has no piece makes the encode fail. A text made only of known
  // pieces still succeeds.
  EXPECT_FALSE(uni_no_unk->encode("ab", ids, &error));
  EXPECT_TRUE(uni_no_unk->encode("aa", ids, &error));
}

// probe() is given no pre-tokenizer here, so the whole normalized text is one word. Every expected
// output is therefore the normalized text plus a single "</w>".
TEST(TokenizerNormalizers, EachKind) {
  struct Case {
    json normalizer;
    std::string in, out;
  };
  std::vector<Case> cases = {
      {{{"type", "NFC"}}, "e\xCC\x81", "\xC3\xA9"},
      {{{"type", "NFD"}}, "\xC3\xA9", "e\xCC\x81"},
      {{{"type", "NFKC"}}, "\xEF\xAC\x81\xE2\x91\xA0", "fi1"},       // ligature, circled one
      {{{"type", "NFKD"}}, "\xC3\xA9\xEF\xBC\xA1", "e\xCC\x81" "A"},  // fullwidth A
      {{{"type", "Lowercase"}}, "\xC4\xB0Stanbul \xCE\xA3", "i\xCC\x87stanbul \xCF\x83"},
      {{{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}}, " \t a b \n", "a b \n"},
      {{{"type", "StripAccents"}}, "a\xCC\x81" "b\xE0\xA4\xBF", "ab"},  // every mark
      {{{"type", "Replace"}, {"pattern", {{"String", "a."}}}, {"content", "X"}}, "a.bab", "Xbab"},
      {{{"type", "Replace"}, {"pattern", {{"Regex", "a."}}}, {"content", "X"}}, "a.bab", "XbX"},
      {{{"type", "Prepend"}, {"prepend", "_"}}, "ab", "_ab"},
      {{{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true}, {"strip_accents", nullptr}, {"lowercase", true}},
       "H\xC3\xA9llo\x01\t\xE4\xB8\xAD" "b\xE0\xA4\xBF", "hello  \xE4\xB8\xAD b\xE0\xA4\xBF"},
      {{{"type", "Nmt"}}, "a\x01" "b\tc\xE2\x80\x8B" "d", "ab c d"},
      {{{"type", "Sequence"}, {"normalizers", {{{"type", "Lowercase"}}, {{"type", "Prepend"}, {"prepend", "-"}}}}}, "AB", "-ab"},
  };
  for (const Case& c : cases) {
    auto t = load(probe(c.normalizer, nullptr));
    EXPECT_EQ(round_trip(*t, c.in), c.out + "</w>") << c.normalizer.dump();
  }
}

TEST(TokenizerNormalizers, PrecompiledCharsmap) {
  // A double-array trie with one key, "A", whose replacement is "xy": the
  // root's offset 1 leads to unit 1 ^ 'A' = 64 (label 'A', a leaf, offset 2),
  // and unit 64 ^ 2 = 66 holds the value, the replacement's index 0.
  std::vector<std::uint32_t> units(128, 0);
  // Root unit: offset 1 is stored in the bits from 10 upward.
  units[0] = 1u << 10;
  // Unit 64: label 'A' (65) in the low byte, the leaf bit 8, and offset 2.
  units[64] = 65u | (1u << 8) | (2u << 10);
  // Value unit: bit 31 set, with the replacement's byte index 0 below it.
  units[66] = (1u << 31) | 0u;
  std::string bytes;
  auto put32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  // Layout: the trie size in bytes (128 × 4 = 512) as little-endian u32, then the units, then the
  // replacements, each ending in NUL.
  put32(static_cast<std::uint32_t>(units.size() * 4));
  for (auto u : units) put32(u);
  bytes += std::string("xy\0", 3);
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Hand-written base64: each 3 bytes become 4 characters, with '=' for a missing byte. Here 4 +
  // 512 + 3 = 519 bytes is a multiple of 3, so no padding is produced.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    b64 += kB64[(v >> 18) & 63];
    b64 += kB64[(v >> 12) & 63];
    b64 += i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : '=';
    b64 += i + 2 < bytes.size() ? kB64[v & 63] : '=';
  }
  auto t = load(probe({{"type", "Precompiled"}, {"precompiled_charsmap", b64}}, nullptr));
  EXPECT_EQ(round_trip(*t, "bAc"), "bxyc</w>");
  // A null charsmap loads and leaves the text unchanged.
  auto none = load(probe({{"type", "Precompiled"}, {"precompiled_charsmap", nullptr}}, nullptr));
  EXPECT_EQ(round_trip(*none, "bAc"), "bAc</w>");
}

TEST(TokenizerPreTokenizers, EachKind) {
  auto split = [](const char* pattern, const char* behavior, bool invert = false) {
    return json{{"type", "Split"}, {"pattern", {{"Regex", pattern}}}, {"behavior", behavior}, {"invert", invert}};
  };
  struct Case {
    json pre;
    std::string in, out;
  };
  // Each expected value lists the pieces, each ending in "</w>". Text a behavior removes does not
  // appear at all.
  std::vector<Case> cases = {
      {{{"type", "Whitespace"}}, "hi, you!  x_1", "hi</w>,</w>you</w>!</w>x_1</w>"},
      {{{"type", "WhitespaceSplit"}}, "hi, you!\u00a0x", "hi,</w>you!</w>x</w>"},
      {{{"type", "BertPreTokenizer"}}, "a.b  c$", "a</w>.</w>b</w>c</w>$</w>"},
      {{{"type", "Punctuation"}, {"behavior", "Isolated"}}, "a,,b", "a</w>,</w>,</w>b</w>"},
      {{{"type", "Digits"}, {"individual_digits", false}}, "a12b3", "a</w>12</w>b</w>3</w>"},
      {{{"type", "Digits"}, {"individual_digits", true}}, "a12\xC2\xB2", "a</w>1</w>2</w>\xC2\xB2</w>"},
      {{{"type", "CharDelimiterSplit"}, {"delimiter", "-"}}, "a-b--c", "a</w>b</w>c</w>"},
      {{{"type", "UnicodeScripts"}}, " ab\xE4\xB8\xAD\xE3\x81\x82 cd", "ab</w>\xE4\xB8\xAD\xE3\x81\x82 </w>cd</w>"},
      {{{"type", "UnicodeScripts"}}, "\xED\x95\x9C\xE4\xB8\xAD", "\xED\x95\x9C</w>\xE4\xB8\xAD</w>"},  // Hangul is not Han
      {split("-", "Removed"), "a-b--c", "a</w>b</w>c</w>"},
      {split("-", "Isolated"), "a-b", "a</w>-</w>b</w>"},
      {split("-", "MergedWithPrevious"), "a-b--c", "a-</w>b-</w>-</w>c</w>"},
      {split("-", "MergedWithNext"), "a-b--c", "a</w>-b</w>-</w>-c</w>"},
      {split("-", "Contiguous"), "a-b--c", "a</w>-</w>b</w>--</w>c</w>"},
      {split("a+", "Removed", true), "xaayb", "aa</w>"},
      {{{"type", "Split"}, {"pattern", {{"String", "."}}}, {"behavior", "Removed"}, {"invert", false}}, "a.b", "a</w>b</w>"},
      {{{"type", "Metaspace"}, {"replacement", "_"}, {"prepend_scheme", "always"}, {"split", true}}, "a b", "_a</w>_b</w>"},
      {{{"type", "Metaspace"}, {"replacement", "_"}, {"prepend_scheme", "never"}, {"split", false}}, "a b", "a_b</w>"},
      {{{"type", "Metaspace"}, {"replacement", "_"}, {"add_prefix_space", true}, {"prepend_scheme", "never"}}, "a b", "a</w>_b</w>"},
      {{{"type", "Sequence"}, {"pretokenizers", {{{"type", "WhitespaceSplit"}}, {{"type", "Digits"}, {"individual_digits", true}}}}}, "a1 2", "a</w>1</w>2</w>"},
  };
  for (const Case& c : cases) {
    auto t = load(probe(nullptr, c.pre));
    EXPECT_EQ(round_trip(*t, c.in), c.out) << c.pre.dump();
  }
}

TEST(TokenizerPreTokenizers, ByteLevelRegexAndPrefixSpace) {
  json j = probe(nullptr, nullptr);
  j["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}};
  auto t = load(j);
  EXPECT_EQ(round_trip(*t, "I'm  ok12"), " I</w>'m</w> </w> ok</w>12</w>");
}

TEST(TokenizerPreTokenizers, MetaspaceFirstOnlyAtTheStartOfTheInput) {
  json j = probe({{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}},
                 {{"type", "Metaspace"}, {"replacement", "_"}, {"prepend_scheme", "first"}, {"split", false}});
  // "<s>" is special, so it splits the input. The text on either side of it is normalized and
  // pre-tokenized separately.
  j["added_tokens"] = {added(600, "<s>", true)};
  auto t = load(j);
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"a b", "_a_b</w>"},
      {"<s>a b", "a_b</w>"},     // after an added token: not the start
      {"  a b", "a_b</w>"},      // the normalizer dropped what began the input
      {"a<s> b", "_a</w>b</w>"},  // each part is normalized on its own
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(*t, c.in), c.out) << c.in;
}

TEST(TokenizerDecoders, EachKind) {
  json vocab = {{"a", 0}, {"\xE2\x96\x81" "b", 1}, {"<0xE4>", 2}, {"<0xB8>", 3}, {"<0xAD>", 4},
                {"##c", 5}, {" ", 6}, {"d</w>", 7}, {"<pad>", 8}, {"|", 9}, {"\xC3\xA4", 10},
                {"\xC2\xB8", 11}, {"\xE2\x96\x81", 12}, {"x.", 13}};
  struct Case {
    json decoder;
    Ids ids;
    std::string out;
  };
  // The vocabulary mixes byte-map characters (10, 11), byte tokens (2-4) and prefixed or suffixed
  // pieces. Each decoder must handle the ids relevant to it, and any other ids pass through
  // unchanged.
  std::vector<Case> cases = {
      {{{"type", "ByteLevel"}}, {10, 11, 0}, "\xEF\xBF\xBD" "a"},  // a cut character
      {{{"type", "ByteLevel"}}, {1}, "\xE2\x96\x81" "b"},           // outside the map: its own bytes
      {{{"type", "ByteFallback"}}, {2, 3, 4, 0}, "\xE4\xB8\xAD" "a"},
      {{{"type", "ByteFallback"}}, {2, 3, 0}, "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},
      {{{"type", "Fuse"}}, {0, 6, 0}, "a a"},
      {{{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 1}}, {6, 0}, "a"},  // only spaces: empty (the reference aborts)
      {{{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}}, {1, 0}, " ba"},
      {{{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}, {0, 5, 13, 0}, "ac x. a"},
      {{{"type", "BPEDecoder"}, {"suffix", "</w>"}}, {7, 7}, "d d"},
      {{{"type", "CTC"}, {"pad_token", "<pad>"}, {"word_delimiter_token", "|"}, {"cleanup", true}}, {0, 0, 8, 0, 9, 0}, "aa a"},
      {{{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}}, {1, 1}, "b b"},
      {{{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "never"}, {"split", true}}, {12, 1}, "  b"},
      {{{"type", "Sequence"}, {"decoders", {{{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}}, {2, 3, 4, 6}, "\xE4\xB8\xAD "},
      {nullptr, {0, 7, 99}, "a d</w>"},  // no decoder: joined by spaces, unknown ids skipped
  };
  for (const Case& c : cases) {
    json j = base({{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "a"}});
    j["decoder"] = c.decoder;
    auto t = load(j);
    EXPECT_EQ(t->decode(c.ids), c.out) << c.decoder.dump();
  }
}

TEST(TokenizerAddedTokens, FlagsIdsAndSpecialSkipping) {
  json vocab = {{"<unk>", 0}, {"a", 1}, {"b", 2}, {"the", 3}};
  json j = base({{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "<unk>"}});
  j["normalizer"] = {{"type", "Lowercase"}};
  j["pre_tokenizer"] = {{"type", "WhitespaceSplit"}};
  // Added tokens missing from the vocabulary get ids after it (4, 5, 6, 7, 8) in file order, and
  // "<unk>" keeps its vocabulary id 0.
  j["added_tokens"] = {
      added(0, "<unk>", true),
      added(90, "<s>", true),                               // id from the file is not used
      added(91, "[M]", true, {{"lstrip", true}, {"rstrip", true}}),
      added(92, "word", false, {{"single_word", true}}),
      added(93, "XY", false),                               // matched after lowercasing
      added(94, "Q", false, {{"normalized", false}}),
  };
  auto t = load(j);
  EXPECT_EQ(t->token_to_id("<s>"), 4u);
  EXPECT_EQ(t->token_to_id("[M]"), 5u);
  EXPECT_EQ(t->token_to_id("XY"), 7u);
  EXPECT_EQ(t->token_to_id("xy"), std::nullopt);
  // A normalized token is stored by its normalized form, so "xy" reads back while token_to_id
  // still takes the file's "XY".
  EXPECT_EQ(t->id_to_token(7), "xy");  // a normalized token reads back normalized
  EXPECT_EQ(t->token_to_id("a"), 1u);
  // Only the entries marked special count: <unk>, <s> and [M].
  EXPECT_EQ(t->special_ids(), (Ids{0, 4, 5}));
  struct Case {
    std::string in;
    Ids want;
  };
  std::vector<Case> cases = {
      {"a<s>b", {1, 4, 2}},
      {"a  [M]  b", {1, 5, 2}},
      {"word words sword word", {6, 0, 0, 6}},
      {"xy XY", {7, 7}},
      {"q Q", {0, 8}},
      {"<S>", {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(*t, c.in), c.want) << c.in;
  // Decoding skips the special ids 4, 5 and 0 and joins the rest with spaces.
  EXPECT_EQ(t->decode(Ids{4, 1, 5, 2, 0, 7}), "a b xy");
}

TEST(TokenizerEncode, RefusesInvalidUtf8AndHandlesEmptyText) {
  auto t = load(probe(nullptr, nullptr));
  // ids starts non-empty so the test can check that encode replaces the output rather than
  // appending to it.
  Ids ids{1, 2};
  std::string error;
  // "\xC3(" is a lead byte followed by a non-continuation byte, so the text is refused with an
  // error naming UTF-8.
  EXPECT_FALSE(t->encode("a\xC3(", ids, &error));
  EXPECT_NE(error.find("UTF-8"), std::string::npos);
  EXPECT_TRUE(t->encode("", ids, &error));
  EXPECT_TRUE(ids.empty());
}

}  // namespace
