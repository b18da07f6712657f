/*
 * Builds a tokenizer from tokenizer.json and runs encoding and decoding through its components.
 * from_json parses the JSON and makes the normalizer, pre-tokenizer, decoder and model. It checks
 * the post-processor type, then registers added tokens, which needs the model and normalizer to
 * exist already. Encoding splits raw text around unnormalized added tokens, normalizes the
 * remaining pieces, and splits them again around normalized added tokens. It then pre-tokenizes
 * and hands the plain pieces to the model. Decoding maps ids back through added tokens, then the
 * model, drops special tokens and runs the decoder chain.
 */
#include "tokenizer/tokenizer.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "tokenizer/components.hpp"
#include "tokenizer/flat_map.hpp"
#include "tokenizer/json_load.hpp"
#include "tokenizer/unicode.hpp"

namespace vt::tok {

// One entry of added_tokens. single_word limits where a match may occur, lstrip and rstrip absorb
// the surrounding whitespace, normalized picks raw or normalized text for matching, and special
// makes decode skip it.
struct AddedToken {
  std::string content;
  bool single_word = false, lstrip = false, rstrip = false, normalized = true, special = false;
};

// Leftmost-longest matching of a set of texts.
struct TokenMatcher {
  U64Map children;               // (node << 8 | byte) -> child node
  std::vector<std::int32_t> end;  // per node: the pattern ending there, or -1
  std::vector<std::uint32_t> ids;  // per pattern: its token id
  std::array<bool, 256> first{};  // bytes a pattern can start with

  // Node 0 is the root and holds no pattern; each new node appends one end slot, so end.size() is
  // always the node count.
  TokenMatcher() : end{-1} {}

  // Walks the trie byte by byte and creates missing nodes on the way; empty texts are ignored, so
  // they can never match.
  void add(std::string_view text, std::uint32_t id) {
    if (text.empty()) return;
    first[static_cast<unsigned char>(text[0])] = true;
    std::uint32_t node = 0;
    for (char ch : text) {
      std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(ch);
      if (const auto* c = children.find(key)) {
        node = c->a;
      } else {
        auto next = static_cast<std::uint32_t>(end.size());
        end.push_back(-1);
        children.insert(key, {next, 0});
        node = next;
      }
    }
    // Of two patterns with the same text, the first one wins.
    if (end[node] < 0) {
      // end stores the pattern's index into ids, not the token id itself.
      end[node] = static_cast<std::int32_t>(ids.size());
      ids.push_back(id);
    }
  }
  bool empty() const { return ids.empty(); }

  // The longest pattern starting at i: its length and id.
  std::optional<std::pair<std::size_t, std::uint32_t>> longest_at(std::string_view s, std::size_t i) const {
    std::optional<std::pair<std::size_t, std::uint32_t>> best;
    std::uint32_t node = 0;
    // Follows the trie from i until a byte has no child, and remembers the last node that ends a
    // pattern. Example: with 'ab' and 'abcd' on 'abcx' at 0, the walk stops at x, so the result is
    // length 2 with the id of 'ab'.
    for (std::size_t k = i; k < s.size(); ++k) {
      std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(s[k]);
      const auto* c = children.find(key);
      if (!c) break;
      node = c->a;
      if (end[node] >= 0) best = std::make_pair(k + 1 - i, ids[static_cast<std::size_t>(end[node])]);
    }
    return best;
  }
};

struct TokenizerImpl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<Decoder> decoder;
  bool track_offsets = false;

  // added_ids and added_by_id are filled together in add_tokens; special_set holds the contents
  // flagged special, and decode skips tokens by comparing against it.
  std::unordered_map<std::string, std::uint32_t> added_ids;  // content -> id
  std::unordered_map<std::uint32_t, AddedToken> added_by_id;
  std::unordered_set<std::string> special_set;
  std::vector<std::uint32_t> special_list;
  // raw_matcher holds added tokens with normalized false and runs on the input text; norm_matcher
  // holds the others in normalized form and runs after normalization.
  TokenMatcher raw_matcher, norm_matcher;

  // An added token shadows a model token with the same text.
  std::optional<std::uint32_t> token_to_id(std::string_view t) const {
    auto it = added_ids.find(std::string(t));
    if (it != added_ids.end()) return it->second;
    return model->token_to_id(t);
  }

  void add_tokens(const std::vector<AddedToken>& tokens);
  void find_added(const NormalizedString& ns, const TokenMatcher& m, std::vector<Split>& out) const;
  bool encode(std::string_view text, std::vector<std::uint32_t>& ids, std::string* error) const;
  bool encode_text(std::string_view text, std::vector<std::uint32_t>& ids, std::string* error) const;
  std::string decode(std::span<const std::uint32_t> ids) const;
};

void TokenizerImpl::add_tokens(const std::vector<AddedToken>& tokens) {
  std::vector<std::string> special_order, plain_order;
  for (const AddedToken& t : tokens) {
    // Special contents are collected first, in input order and without duplicates. They are added
    // to the matchers first, so they win when two contents end up with the same matcher text.
    if (t.special && !t.content.empty() && special_set.insert(t.content).second)
      special_order.push_back(t.content);
  }
  std::unordered_set<std::string> plain_seen;
  std::optional<std::uint32_t> max;  // the largest id handed to an added token
  auto vocab = static_cast<std::uint64_t>(model->vocab_size());
  for (const AddedToken& t : tokens) {
    if (t.content.empty()) continue;
    std::uint32_t id;
    // A content that the model or an earlier added token already knows keeps that id, so a
    // repeated content reuses one id.
    if (auto known = token_to_id(t.content)) {
      id = *known;
    } else if (!max) {
      id = static_cast<std::uint32_t>(vocab);
    } else {
      // Past the model's vocabulary and every id handed out so far.
      id = (*max >= vocab || vocab == 0) ? *max + 1 : static_cast<std::uint32_t>(vocab);
    }
    // max counts every id used, known ones included, so a known id above the vocabulary pushes
    // later new ids past it.
    max = std::max(max.value_or(0), id);
    added_ids[t.content] = id;
    // A later entry with the same content overwrites the stored AddedToken for that id, so its
    // flags apply.
    added_by_id[id] = t;
    if (!special_set.count(t.content) && plain_seen.insert(t.content).second) plain_order.push_back(t.content);
  }
  // special_list ends up sorted and free of duplicate ids, whatever the input order.
  for (const std::string& c : special_order) special_list.push_back(added_ids.at(c));
  std::sort(special_list.begin(), special_list.end());
  special_list.erase(std::unique(special_list.begin(), special_list.end()), special_list.end());

  // Special tokens first, then the others; normalized ones are matched in
  // normalized text, so their own text is normalized too.
  auto order = special_order;
  order.insert(order.end(), plain_order.begin(), plain_order.end());
  for (const std::string& c : order) {
    std::uint32_t id = added_ids.at(c);
    AddedToken& t = added_by_id.at(id);
    if (!t.normalized) {
      raw_matcher.add(c, id);
    } else {
      // The token text is normalized once without offset tracking, because only the resulting text
      // is needed.
      NormalizedString ns = NormalizedString::make(c, false);
      if (normalizer) normalizer->normalize(ns);
      norm_matcher.add(ns.text, id);
      // The id then stands for the normalized text, also when decoding.
      if (t.content == c) t.content = ns.text;
    }
  }
}

namespace {

// Steps back over continuation bytes to the start of the last UTF-8 character, then classifies
// that character.
bool last_is_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  std::size_t len;
  return is_word_char(decode_utf8(s, i, len));
}

bool first_is_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t len;
  return is_word_char(decode_utf8(s, 0, len));
}

}  // namespace

// Appends ns to out as pieces in text order: unmatched stretches with no id and matched added
// tokens with their ids. Matching is greedy, left to right, taking the longest pattern at each
// position.
void TokenizerImpl::find_added(const NormalizedString& ns, const TokenMatcher& m,
                               std::vector<Split>& out) const {
  const std::string& s = ns.text;
  // With no patterns and no offset tracking, the whole string passes through as one split, even if
  // it is empty. With tracking, the loop is skipped and only the tail emit runs, which yields
  // nothing for empty text.
  if (m.empty() && !ns.track) {
    out.push_back({ns, std::nullopt});
    return;
  }
  std::size_t start_offset = 0;
  // emit never produces an empty piece.
  auto emit = [&](std::size_t a, std::size_t b, std::optional<std::uint32_t> id) {
    if (a < b) out.push_back({ns.slice(a, b), id});
  };
  std::size_t i = m.empty() ? s.size() : 0;
  while (i < s.size()) {
    // The first-byte table skips positions where no pattern can begin, without a trie lookup.
    if (!m.first[static_cast<unsigned char>(s[i])]) {
      ++i;
      continue;
    }
    auto hit = m.longest_at(s, i);
    if (!hit) {
      ++i;
      continue;
    }
    std::size_t start = i, stop = i + hit->first;
    i = stop;  // the next search starts after this match, whatever is stripped
    const AddedToken& t = added_by_id.at(hit->second);
    // single_word needs a non-word character or a string edge on both sides; otherwise the match
    // is dropped and its bytes stay in plain text. For example, the token 'ab' in 'xab y' is
    // rejected because x is a word character.
    if (t.single_word) {
      bool start_space = start == 0 || !last_is_word(std::string_view(s).substr(0, start));
      bool stop_space = stop == s.size() || !first_is_word(std::string_view(s).substr(stop));
      if (!start_space || !stop_space) continue;
    }
    // lstrip extends the token backwards over whitespace one character at a time, but never before
    // start_offset, so it cannot reclaim text that has already been emitted. In 'a  <s>', the
    // token grows to cover both spaces and the piece before it is just 'a'.
    if (t.lstrip) {
      std::size_t k = start;
      while (k > 0) {
        std::size_t p = k - 1;
        while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        std::size_t len;
        if (!is_white_space(decode_utf8(s, p, len))) break;
        k = p;
      }
      start = std::max(k, start_offset);
    }
    // rstrip absorbs the whitespace that follows into the token's own piece.
    if (t.rstrip) {
      std::size_t len;
      while (stop < s.size() && is_white_space(decode_utf8(s, stop, len))) stop += len;
    }
    if (start_offset < start) emit(start_offset, start, std::nullopt);
    emit(start, stop, hit->second);
    // start_offset marks the end of the emitted text; the gap from it to the next token becomes a
    // piece without an id.
    start_offset = stop;
  }
  if (start_offset < s.size()) emit(start_offset, s.size(), std::nullopt);
}

// A TextError, such as the one find_all throws when the engine gives up, becomes a false return
// with its message and an empty id list.
bool TokenizerImpl::encode(std::string_view text, std::vector<std::uint32_t>& ids, std::string* error) const {
  try {
    return encode_text(text, ids, error);
  } catch (const TextError& e) {
    ids.clear();
    if (error) *error = e.message;
    return false;
  }
}

bool TokenizerImpl::encode_text(std::string_view text, std::vector<std::uint32_t>& ids, std::string* error) const {
  ids.clear();
  // Invalid UTF-8 is refused before any component sees it.
  if (!is_valid_utf8(text)) {
    if (error) *error = "input is not valid UTF-8";
    return false;
  }
  // Empty text succeeds with no ids.
  if (text.empty()) return true;
  std::vector<Split> splits;
  // First pass: added tokens with normalized false are found in the raw text, before normalization
  // can change it.
  find_added(NormalizedString::make(text, track_offsets), raw_matcher, splits);
  std::vector<Split> second;
  second.reserve(splits.size());
  for (Split& sp : splits) {
    if (sp.id) {
      second.push_back(std::move(sp));
      continue;
    }
    // Only the unmatched pieces are normalized, each on its own, and then searched for normalized
    // added tokens.
    if (normalizer) normalizer->normalize(sp.ns);
    find_added(sp.ns, norm_matcher, second);
  }
  splits.clear();
  // Plain pieces that normalization left empty are dropped; token pieces are always kept.
  for (Split& sp : second)
    if (sp.id || !sp.ns.empty()) splits.push_back(std::move(sp));
  // The pre-tokenizer receives the whole split list, token pieces included.
  if (pre_tokenizer) pre_tokenizer->pre_tokenize(splits);
  for (const Split& sp : splits) {
    if (sp.id) {
      ids.push_back(*sp.id);
    } else if (!model->tokenize(sp.ns.text, ids, error)) {
      ids.clear();
      return false;
    }
  }
  return true;
}

// Added tokens take precedence over the model when looking up text; unknown ids are skipped.
std::string TokenizerImpl::decode(std::span<const std::uint32_t> ids) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    std::optional<std::string_view> t;
    auto it = added_by_id.find(id);
    if (it != added_by_id.end())
      t = it->second.content;
    else
      t = model->id_to_token(id);
    // The skip compares text, so a model token whose text equals a special content is skipped as
    // well.
    if (!t || (!special_set.empty() && special_set.count(std::string(*t)))) continue;
    tokens.emplace_back(*t);
  }
  // Without a decoder, tokens are joined with single spaces, so ['a','b'] gives 'a b'.
  if (!decoder) {
    std::string out;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      if (k) out += ' ';
      out += tokens[k];
    }
    return out;
  }
  // decode_chain rewrites the token list in place, and the results are joined with no separator.
  decoder->decode_chain(tokens);
  std::string out;
  for (const auto& t : tokens) out += t;
  return out;
}

// Only validates the post-processor and builds nothing. Sequence recurses into each item under a
// NestingGuard, and any other type must be one of the four accepted names.
void check_post_processor(const Json& j) {
  std::string type = type_of(j, "post_processor");
  if (type == "Sequence") {
    const Json& list = field(j, "processors", "Sequence post_processor");
    if (!list.is_array()) load_fail("Sequence post_processor: processors must be a list");
    NestingGuard guard;
    for (const Json& item : list) check_post_processor(item);
    return;
  }
  if (type != "TemplateProcessing" && type != "BertProcessing" && type != "RobertaProcessing" &&
      type != "ByteLevel")
    load_fail("unknown post_processor type \"" + type + "\"");
}

namespace {

// A missing or null added_tokens gives an empty list. Each entry must have an unsigned id and all
// five boolean flags; the id is only checked, because add_tokens assigns ids itself.
std::vector<AddedToken> read_added_tokens(const Json& root) {
  std::vector<AddedToken> out;
  auto it = root.find("added_tokens");
  if (it == root.end() || it->is_null()) return out;
  if (!it->is_array()) load_fail("added_tokens must be a list");
  for (const Json& e : *it) {
    const char* what = "added token";
    AddedToken t;
    if (!field(e, "id", what).is_number_unsigned()) load_fail("added token: id must be a non-negative integer");
    t.content = string_field(e, "content", what);
    auto flag = [&](const char* key) {
      const Json& v = field(e, key, what);
      if (!v.is_boolean()) load_fail(std::string("added token: field \"") + key + "\" must be true or false");
      return v.get<bool>();
    };
    t.single_word = flag("single_word");
    t.lstrip = flag("lstrip");
    t.rstrip = flag("rstrip");
    t.normalized = flag("normalized");
    t.special = flag("special");
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<TokenizerImpl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

// Null fields count as absent. The model and normalizer must exist before add_tokens, which asks
// the model for its vocabulary size and known ids and normalizes token texts.
std::unique_ptr<Tokenizer> Tokenizer::from_json(std::string_view json_text, std::string* error) {
  try {
    ModelTables tables;
    Json root = parse_tokenizer_json(json_text, tables);
    if (!root.is_object()) load_fail("tokenizer.json must hold a JSON object");
    auto impl = std::make_unique<TokenizerImpl>();
    auto part = [&](const char* key) -> const Json* {
      auto it = root.find(key);
      return it == root.end() || it->is_null() ? nullptr : &*it;
    };
    if (const Json* n = part("normalizer")) impl->normalizer = make_normalizer(*n);
    if (const Json* p = part("pre_tokenizer")) impl->pre_tokenizer = make_pre_tokenizer(*p);
    if (const Json* p = part("post_processor")) check_post_processor(*p);
    if (const Json* d = part("decoder")) impl->decoder = make_decoder(*d);
    const Json* m = part("model");
    if (!m) load_fail("missing field \"model\"");
    impl->model = make_model(*m, tables);
    // Offsets are tracked only when the pre-tokenizer asks for them.
    impl->track_offsets = impl->pre_tokenizer && impl->pre_tokenizer->needs_offsets();
    impl->add_tokens(read_added_tokens(root));
    return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
  } catch (const LoadError& e) {
    if (error) *error = e.message;
  } catch (const TextError& e) {
    if (error) *error = "added tokens: " + e.message;
  } catch (const Json::exception& e) {
    if (error) *error = std::string("invalid tokenizer.json: ") + e.what();
  }
  return nullptr;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  return impl_->token_to_id(token);
}

// Added tokens are checked first, so a normalized added token returns its normalized text.
std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  auto it = impl_->added_by_id.find(id);
  if (it != impl_->added_by_id.end()) return it->second.content;
  if (auto t = impl_->model->id_to_token(id)) return std::string(*t);
  return std::nullopt;
}

std::vector<std::uint32_t> Tokenizer::special_ids() const { return impl_->special_list; }

bool Tokenizer::encode(std::string_view text, std::vector<std::uint32_t>& ids, std::string* error) const {
  return impl_->encode(text, ids, error);
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids) const { return impl_->decode(ids); }

}  // namespace vt::tok
