// The four models: BPE, WordPiece, WordLevel and Unigram.
#include <array>
#include <limits>
#include <mutex>
#include <queue>
#include <thread>
#include <algorithm>
#include <unordered_map>

#include "tokenizer/components.hpp"
#include "tokenizer/flat_map.hpp"
#include "tokenizer/json_load.hpp"
#include "tokenizer/unicode.hpp"

namespace vt::tok {
namespace {

// Id to token text for vocabularies given as text-to-id objects; the texts
// stay in the vocabulary's own storage.
struct IdTokens {
  // The vector is indexed by id, and a view with null data means the id has no token.
  std::vector<std::string_view> dense;
  std::unordered_map<std::uint32_t, std::string_view> sparse;

  void build(const StringIdMap& vocab) {
    std::uint64_t max_id = 0;
    vocab.for_each([&](std::string_view, std::uint32_t id) { max_id = std::max<std::uint64_t>(max_id, id); });
    // Ids are stored densely when they are compact. For example, 30000 tokens with a largest id of
    // 30521 give a vector of 30522 views, while 10 tokens with an id near four billion use the
    // sparse map.
    bool use_dense = max_id < 2 * vocab.size() + 1024;
    if (use_dense) dense.resize(vocab.size() ? max_id + 1 : 0);
    // Several texts with one id: the lexically first keeps it, so the
    // choice does not depend on hash order.
    vocab.for_each([&](std::string_view key, std::uint32_t id) {
      if (use_dense) {
        // An empty key is stored as a non-null empty view, so empty text stays distinct from "no
        // token".
        if (dense[id].data() == nullptr || key < dense[id]) dense[id] = key.data() ? key : std::string_view("", 0);
      } else {
        auto [it, fresh] = sparse.try_emplace(id, key);
        if (!fresh && key < it->second) it->second = key;
      }
    });
  }
  // In dense mode the sparse map stays empty, so an id past the vector's end finds nothing and
  // yields nullopt.
  std::optional<std::string_view> get(std::uint32_t id) const {
    if (id < dense.size()) {
      if (dense[id].data() == nullptr) return std::nullopt;
      return dense[id];
    }
    auto it = sparse.find(id);
    if (it == sparse.end()) return std::nullopt;
    return it->second;
  }
};

// Fails the load unless the file's vocabulary is there, has the form the
// model reads and held no malformed entry.
void check_vocab(const ModelTables& t, const char* what, ModelTables::VocabForm form, const char* shape) {
  // The checks run in order: a missing vocab is reported first, then the wrong form, then the
  // first malformed entry.
  if (t.vocab_form == ModelTables::VocabForm::absent) load_fail(std::string(what) + ": missing field \"vocab\"");
  if (t.vocab_form != form) load_fail(std::string(what) + ": vocab must be " + shape);
  if (t.error) load_fail(std::string(what) + ": " + *t.error);
}

// A model over the text-to-id vocabulary read with the file.
struct VocabModel : Model {
  StringIdMap vocab;
  IdTokens tokens;

  // build runs after the move, so the views in tokens point into this model's own arena, and they
  // stay valid only while vocab gets no further inserts.
  void take_vocab(ModelTables& t, const char* what) {
    check_vocab(t, what, ModelTables::VocabForm::object, "an object of token ids");
    vocab = std::move(t.vocab);
    tokens.build(vocab);
  }
  std::optional<std::uint32_t> token_to_id(std::string_view t) const override {
    if (const std::uint32_t* id = vocab.find(t)) return *id;
    return std::nullopt;
  }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override { return tokens.get(id); }
  std::size_t vocab_size() const override { return vocab.size(); }
};

// The ids of the "<0xHH>" tokens that byte fallback spells unknown text with.
struct ByteIds {
  // A 64-bit signed type lets -1 mark a missing byte next to any 32-bit id.
  std::array<std::int64_t, 256> ids;  // -1 where the vocabulary has none

  explicit ByteIds(const StringIdMap& vocab) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      // Byte 0x0A, for example, is looked up as "<0x0A>". The hex digits are upper case, so an
      // entry spelled "<0x0a>" is not found.
      char name[7] = {'<', '0', 'x', kHex[b >> 4], kHex[b & 15], '>', 0};
      const std::uint32_t* id = vocab.find(name);
      ids[b] = id ? static_cast<std::int64_t>(*id) : -1;
    }
  }
  // Passes the byte tokens of s to emit, if every byte of s has one.
  template <class F>
  bool spell(std::string_view s, F&& emit) const {
    // Every byte is checked before any token is emitted, so a failure emits nothing.
    for (char b : s)
      if (ids[static_cast<unsigned char>(b)] < 0) return false;
    for (char b : s) emit(static_cast<std::uint32_t>(ids[static_cast<unsigned char>(b)]));
    return true;
  }
};

// Word encodings remembered across calls; words past 256 bytes are not kept.
class WordCache {
 public:
  // A hit appends the cached ids to ids rather than replacing them.
  bool get(std::string_view word, std::vector<std::uint32_t>& ids) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(word);
    if (it == map_.end()) return false;
    ids.insert(ids.end(), it->second.begin(), it->second.end());
    return true;
  }
  // Once the cache holds 200000 words, new words are no longer stored; nothing is evicted, and
  // try_emplace never overwrites an existing entry.
  void put(std::string_view word, const std::uint32_t* ids, std::size_t n) const {
    if (word.size() >= 256) return;
    std::lock_guard lock(mu_);
    if (map_.size() >= kCapacity) return;
    map_.try_emplace(std::string(word), ids, ids + n);
  }

 private:
  static constexpr std::size_t kCapacity = 200000;
  // The transparent hash together with equal_to<> lets find take a string_view without building a
  // std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return hash_bytes(s); }
  };
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::vector<std::uint32_t>, Hash, std::equal_to<>> map_;
};

struct Bpe : VocabModel {
  U64Map merges;  // (left id, right id) -> (rank, merged id)
  std::optional<std::string> unk_token, prefix, suffix;
  bool fuse_unk = false, ignore_merges = false;
  std::optional<ByteIds> byte_ids;  // with byte fallback only
  WordCache cache;

  // prev and next link the symbols as a doubly linked list inside the vector. len is the symbol's
  // byte length in the word, and 0 marks a symbol absorbed into its left neighbour.
  struct Symbol {
    std::uint32_t c;
    std::int32_t prev, next;
    std::uint32_t len;
  };
  struct Merge {
    std::uint32_t pos, rank, new_id;
  };
  // priority_queue puts the greatest element on top, and this comparison makes that the lowest
  // rank, with ties going to the leftmost position. For example, rank 5 at position 1 comes before
  // rank 5 at position 3.
  struct MergeOrder {
    bool operator()(const Merge& a, const Merge& b) const {
      return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
    }
  };

  // The left id goes in the high 32 bits and the right id in the low 32 bits.
  static std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }

  static void add(std::vector<Symbol>& syms, std::uint32_t c, std::size_t len) {
    auto n = static_cast<std::int32_t>(syms.size());
    if (n > 0) syms.back().next = n;
    syms.push_back({c, n - 1, -1, static_cast<std::uint32_t>(len)});
  }

  bool merge_word(std::string_view w, std::vector<std::uint32_t>& ids, std::string* error) const {
    // These thread-local buffers are reused across calls on the same thread, so each word does not
    // allocate new ones.
    thread_local std::vector<Symbol> syms;
    thread_local std::string piece;
    syms.clear();
    bool have_unk = false;
    std::uint32_t unk_id = 0;
    std::size_t unk_len = 0;
    std::size_t i = 0;
    while (i < w.size()) {
      std::size_t len = utf8_seq_len(static_cast<unsigned char>(w[i]));
      std::size_t end = i + len;
      bool last = end >= w.size();
      std::string_view s = w.substr(i, len);
      // The prefix goes before every character except the first, and the suffix after the last
      // one. With prefix "##" and suffix "</w>", for example, "ab" is looked up as "a" and
      // "##b</w>", and a one-character word "a" as "a</w>".
      if ((prefix && i > 0) || (suffix && last)) {
        piece.clear();
        if (prefix && i > 0) piece += *prefix;
        piece += s;
        if (suffix && last) piece += *suffix;
        s = piece;
      }
      if (const std::uint32_t* id = vocab.find(s)) {
        if (have_unk) {
          add(syms, unk_id, unk_len);
          have_unk = false;
        }
        // len counts only the character's own bytes, never the added prefix or suffix.
        add(syms, *id, len);
      } else {
        // The bytes go in before a pending unknown token, as the reference
        // does.
        bool done = byte_ids && byte_ids->spell(s, [&](std::uint32_t id) { add(syms, id, 1); });
        // If byte fallback fails and there is no unk token, the character adds no symbol at all.
        if (!done && unk_token) {
          // With fuse_unk, consecutive unknown characters extend one pending unk symbol; without
          // it, each unknown character becomes its own unk symbol.
          if (have_unk && fuse_unk) {
            unk_len += len;
          } else {
            if (have_unk) add(syms, unk_id, unk_len);
            const std::uint32_t* u = vocab.find(*unk_token);
            if (!u) {
              // The unk token is looked up only when a word needs it, so a missing unk token fails
              // only such words.
              if (error) *error = "unk token '" + *unk_token + "' is not in the vocabulary";
              return false;
            }
            have_unk = true;
            unk_id = *u;
            unk_len = len;
          }
        }
      }
      i = end;
    }
    if (have_unk) add(syms, unk_id, unk_len);

    thread_local std::vector<Merge> heap_store;
    heap_store.clear();
    std::priority_queue<Merge, std::vector<Merge>, MergeOrder> queue(MergeOrder{}, std::move(heap_store));
    // The queue is seeded with every adjacent pair that has a merge.
    for (std::size_t k = 0; k + 1 < syms.size(); ++k) {
      if (const auto* m = merges.find(pair_key(syms[k].c, syms[k + 1].c)))
        queue.push({static_cast<std::uint32_t>(k), m->a, m->b});
    }
    while (!queue.empty()) {
      Merge top = queue.top();
      queue.pop();
      Symbol& cur = syms[top.pos];
      // A queued entry may be out of date: its symbol may have been absorbed (len 0) or may now be
      // the last symbol.
      if (cur.len == 0 || cur.next == -1) continue;
      auto next_pos = static_cast<std::size_t>(cur.next);
      Symbol right = syms[next_pos];
      const auto* m = merges.find(pair_key(cur.c, right.c));
      // The pair at this position must still merge into the same id; if a neighbour changed after
      // the entry was queued, the lookup disagrees and the entry is dropped.
      if (!m || m->b != top.new_id) continue;  // a stale entry
      cur.c = top.new_id;
      cur.len += right.len;
      cur.next = right.next;
      syms[next_pos].len = 0;
      if (right.next > -1 && static_cast<std::size_t>(right.next) < syms.size())
        syms[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(top.pos);
      // The merged symbol forms new pairs with both of its neighbours. The right-hand pair is
      // queued at top.pos because cur keeps its position.
      if (cur.prev >= 0) {
        const Symbol& p = syms[static_cast<std::size_t>(cur.prev)];
        if (const auto* pm = merges.find(pair_key(p.c, cur.c)))
          queue.push({static_cast<std::uint32_t>(cur.prev), pm->a, pm->b});
      }
      if (cur.next >= 0 && static_cast<std::size_t>(cur.next) < syms.size()) {
        const Symbol& n = syms[static_cast<std::size_t>(cur.next)];
        if (const auto* nm = merges.find(pair_key(cur.c, n.c))) queue.push({top.pos, nm->a, nm->b});
      }
    }
    // A merge always absorbs the right neighbour into the left symbol, so the surviving symbols,
    // read in vector order, follow the text.
    for (const Symbol& s : syms)
      if (s.len != 0) ids.push_back(s.c);
    return true;
  }

  bool tokenize(std::string_view word, std::vector<std::uint32_t>& ids, std::string* error) const override {
    if (word.empty()) return true;
    // With ignore_merges, a word that is itself in the vocabulary is emitted directly, skipping
    // the cache and the merges.
    if (ignore_merges) {
      if (const std::uint32_t* id = vocab.find(word)) {
        ids.push_back(*id);
        return true;
      }
    }
    if (cache.get(word, ids)) return true;
    std::size_t before = ids.size();
    if (!merge_word(word, ids, error)) return false;
    // Only successful results are cached, taken from the part of ids this call appended.
    cache.put(word, ids.data() + before, ids.size() - before);
    return true;
  }
};

std::unique_ptr<Model> make_bpe(const Json& j, ModelTables& t) {
  auto m = std::make_unique<Bpe>();
  const char* what = "BPE model";
  m->take_vocab(t, what);
  m->unk_token = opt_string_field(j, "unk_token", what);
  m->prefix = opt_string_field(j, "continuing_subword_prefix", what);
  m->suffix = opt_string_field(j, "end_of_word_suffix", what);
  m->fuse_unk = bool_field(j, "fuse_unk", false, what);
  // byte_ids is built from m->vocab, so this line must come after take_vocab has moved the
  // vocabulary in.
  if (bool_field(j, "byte_fallback", false, what)) m->byte_ids.emplace(m->vocab);
  m->ignore_merges = bool_field(j, "ignore_merges", false, what);

  // This check comes after take_vocab, so a missing vocab is reported before missing merges.
  if (!t.merges_present) load_fail("BPE model: missing field \"merges\"");
  m->merges.reserve(t.merges.size());
  std::size_t prefix_len = m->prefix ? m->prefix->size() : 0;

  // Resolving the merges' ids is most of a large file's load; the vocabulary
  // is only read here, so the work is shared between threads.
  struct Resolved {
    std::uint32_t a, b, merged;
  };
  std::vector<Resolved> resolved(t.merges.size());
  std::vector<std::string> errors;
  // Each call fills resolved[from, to) and stops at its first bad merge. It writes the message
  // into its own error string, so no two threads share one.
  auto resolve = [&](std::size_t from, std::size_t to, std::string& error) {
    std::string joined;
    for (std::size_t k = from; k < to; ++k) {
      auto [a, b] = t.merge(k);
      const std::uint32_t* ida = m->vocab.find(a);
      const std::uint32_t* idb = m->vocab.find(b);
      if (!ida || !idb) {
        error = "BPE model: merge token '" + std::string(ida ? b : a) + "' is not in the vocabulary";
        return;
      }
      // The merged text is a followed by b without the prefix's length of bytes. For example, a =
      // "he", b = "##llo" and prefix "##" give "hello".
      if (b.size() < prefix_len) {
        error = "BPE model: merge token '" + std::string(b) + "' is shorter than the subword prefix";
        return;
      }
      joined.assign(a);
      joined.append(b.substr(prefix_len));
      const std::uint32_t* idn = m->vocab.find(joined);
      if (!idn) {
        error = "BPE model: merged token '" + joined + "' is not in the vocabulary";
        return;
      }
      resolved[k] = {*ida, *idb, *idn};
    }
  };
  std::size_t n = t.merges.size();
  // Fewer than 50000 merges use one thread. Otherwise hardware_concurrency is clamped to the range
  // 1 to 4, so a reported 0 becomes 1.
  std::size_t workers = n < 50000 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  errors.resize(workers);
  {
    std::vector<std::thread> threads;
    // Worker w resolves [n*w/workers, n*(w+1)/workers) and the main thread resolves [0,
    // n/workers). For example, n = 100000 with 4 workers gives four contiguous ranges of 25000.
    for (std::size_t w = 1; w < workers; ++w)
      threads.emplace_back([&, w] { resolve(n * w / workers, n * (w + 1) / workers, errors[w]); });
    resolve(0, n / workers, errors[0]);
    for (auto& th : threads) th.join();
  }
  // The chunks are contiguous, in order, and each stops at its first bad merge, so the error
  // reported is the earliest bad merge in the file.
  for (const std::string& e : errors)
    if (!e.empty()) load_fail(e);
  // Inserted in rank order: of two equal pairs the later one counts.
  for (std::size_t k = 0; k < n; ++k)
    m->merges.insert(Bpe::pair_key(resolved[k].a, resolved[k].b), {static_cast<std::uint32_t>(k), resolved[k].merged});
  return m;
}

struct WordPiece : VocabModel {
  std::string unk = "[UNK]", prefix = "##";
  std::uint64_t max_chars = 100;

  bool push_unk(std::vector<std::uint32_t>& ids, std::string* error) const {
    const std::uint32_t* u = vocab.find(unk);
    if (!u) {
      if (error) *error = "WordPiece: the unknown token '" + unk + "' is not in the vocabulary";
      return false;
    }
    ids.push_back(*u);
    return true;
  }

  bool tokenize(std::string_view word, std::vector<std::uint32_t>& ids, std::string* error) const override {
    // The limit counts characters rather than bytes, and a longer word becomes a single unknown
    // token.
    if (count_chars(word) > max_chars) return push_unk(ids, error);
    std::size_t mark = ids.size();
    std::size_t start = 0;
    std::string sub;
    // Matching is greedy and longest first: from start, the longest remaining substring is tried,
    // then shorter ones. With a vocabulary of "un", "##aff" and "##able", for example, "unaffable"
    // gives "un", "##aff" and "##able".
    while (start < word.size()) {
      std::size_t end = word.size();
      bool found = false;
      while (start < end) {
        sub.clear();
        if (start > 0) sub += prefix;
        sub.append(word.substr(start, end - start));
        if (const std::uint32_t* id = vocab.find(sub)) {
          ids.push_back(*id);
          found = true;
          break;
        }
        // Drop the last character.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(word[k]) & 0xC0) == 0x80) --k;
        end = k;
      }
      if (!found) {
        // If any position matches nothing, the pieces already pushed for this word are removed and
        // a single unknown token replaces them.
        ids.resize(mark);
        return push_unk(ids, error);
      }
      start = end;
    }
    return true;
  }
};

std::unique_ptr<Model> make_wordpiece(const Json& j, ModelTables& t) {
  auto m = std::make_unique<WordPiece>();
  const char* what = "WordPiece model";
  m->take_vocab(t, what);
  m->unk = opt_string_field(j, "unk_token", what).value_or("[UNK]");
  m->prefix = opt_string_field(j, "continuing_subword_prefix", what).value_or("##");
  m->max_chars = uint_field(j, "max_input_chars_per_word", 100, what);
  return m;
}

struct WordLevel : VocabModel {
  std::string unk = "<unk>";
  bool tokenize(std::string_view word, std::vector<std::uint32_t>& ids, std::string* error) const override {
    // The whole word is looked up, with the unknown token as the fallback.
    const std::uint32_t* id = vocab.find(word);
    if (!id) id = vocab.find(unk);
    if (!id) {
      if (error) *error = "WordLevel: the unknown token '" + unk + "' is not in the vocabulary";
      return false;
    }
    ids.push_back(*id);
    return true;
  }
};

std::unique_ptr<Model> make_wordlevel(const Json& j, ModelTables& t) {
  auto m = std::make_unique<WordLevel>();
  const char* what = "WordLevel model";
  m->take_vocab(t, what);
  m->unk = opt_string_field(j, "unk_token", what).value_or("<unk>");
  return m;
}

struct Unigram : Model {
  std::vector<std::string> pieces;
  std::vector<double> scores;
  StringIdMap piece_ids;  // the last of equal pieces wins
  // Byte trie: child of (node, byte) and whether a node ends a piece.
  U64Map children;
  // Node 0 is the root, and a node's number is its index in leaf. A child's key is node << 8 |
  // byte, and value.a holds the child's number.
  std::vector<bool> leaf{false};
  std::optional<std::uint32_t> unk_id;
  double min_score = std::numeric_limits<double>::infinity();
  std::optional<ByteIds> byte_ids;  // with byte fallback only
  WordCache cache;

  void add_to_trie(std::string_view s) {
    std::uint32_t node = 0;
    for (char ch : s) {
      std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(ch);
      if (const auto* c = children.find(key)) {
        node = c->a;
      } else {
        auto next = static_cast<std::uint32_t>(leaf.size());
        leaf.push_back(false);
        children.insert(key, {next, 0});
        node = next;
      }
    }
    // An empty piece never marks the root, so empty pieces are never matched.
    if (!s.empty()) leaf[node] = true;
  }

  // Best segmentation of one word into piece texts (unknown runs fused).
  bool segment(std::string_view s, std::vector<std::string_view>& out, std::string* error) const {
    struct Node {
      std::uint32_t id = 0;
      double score = 0;
      std::int64_t starts_at = -1;
    };
    // An unknown character scores 10 below the lowest piece score.
    const double unk_score = min_score - 10.0;
    // best[i] holds the best path ending at byte i. starts_at -1 means no path has reached i yet,
    // and best[0] starts at score 0.
    std::vector<Node> best(s.size() + 1);
    std::size_t start = 0;
    while (start < s.size()) {
      double here = best[start].score;
      bool single = false;
      std::size_t mblen = utf8_seq_len(static_cast<unsigned char>(s[start]));
      std::uint32_t node = 0;
      // Walking the trie along the bytes from start finds every piece that begins here.
      for (std::size_t k = start; k < s.size(); ++k) {
        std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(s[k]);
        const auto* c = children.find(key);
        if (!c) break;
        node = c->a;
        if (!leaf[node]) continue;
        std::size_t end = k + 1;
        // Each leaf node comes from a piece that make_unigram also put into piece_ids, so the
        // lookup finds an id.
        const std::uint32_t* id = piece_ids.find(s.substr(start, end - start));
        double cand = scores[*id] + here;
        Node& t = best[end];
        if (t.starts_at < 0 || cand > t.score) {
          t.score = cand;
          t.starts_at = static_cast<std::int64_t>(start);
          t.id = *id;
        }
        // single records whether some piece covers exactly the one character at start; when none
        // does, an unk edge is added below.
        if (end - start == mblen) single = true;
      }
      if (!single) {
        Node& t = best[start + mblen];
        double cand = unk_score + here;
        if (t.starts_at < 0 || cand > t.score) {
          // A missing unk id is an error only when the unk edge would actually be taken.
          if (!unk_id) {
            if (error) *error = "Unigram: the model has no unknown token for text outside its vocabulary";
            return false;
          }
          t.score = cand;
          t.starts_at = static_cast<std::int64_t>(start);
          t.id = *unk_id;
        }
      }
      // start advances one whole character at a time, so pieces are only ever looked up from
      // character boundaries.
      start += mblen;
    }
    // Walk back, fusing runs of unknown pieces into one.
    std::size_t end = s.size();
    std::size_t fused_start = 0, fused_end = 0;
    bool fusing = false;
    out.clear();
    while (end > 0) {
      const Node& n = best[end];
      auto st = static_cast<std::size_t>(n.starts_at);
      // Consecutive unk nodes merge into one span; two adjacent unknown characters, for example,
      // become one part.
      if (unk_id && n.id == *unk_id) {
        if (!fusing) fused_end = end;
        fusing = true;
        fused_start = st;
      } else {
        if (fusing) {
          out.push_back(s.substr(fused_start, fused_end - fused_start));
          fusing = false;
        }
        out.push_back(s.substr(st, end - st));
      }
      end = st;
    }
    if (fusing) out.push_back(s.substr(fused_start, fused_end - fused_start));
    // The parts were collected from the end backwards, so they are reversed here.
    std::reverse(out.begin(), out.end());
    return true;
  }

  bool tokenize(std::string_view word, std::vector<std::uint32_t>& ids, std::string* error) const override {
    if (word.empty()) return true;
    if (cache.get(word, ids)) return true;
    thread_local std::vector<std::string_view> parts;
    if (!segment(word, parts, error)) return false;
    std::size_t before = ids.size();
    // Each part becomes its piece id if it has one, else its byte tokens, else the unk id. A fused
    // unknown span is spelled byte by byte only when every byte has a token.
    for (std::string_view p : parts) {
      if (const std::uint32_t* id = piece_ids.find(p)) {
        ids.push_back(*id);
        continue;
      }
      if (byte_ids && byte_ids->spell(p, [&](std::uint32_t id) { ids.push_back(id); })) continue;
      if (!unk_id) {
        if (error) *error = "Unigram: the model has no unknown token for text outside its vocabulary";
        // On failure, ids is cut back to its size before this word.
        ids.resize(before);
        return false;
      }
      ids.push_back(*unk_id);
    }
    cache.put(word, ids.data() + before, ids.size() - before);
    return true;
  }
  std::optional<std::uint32_t> token_to_id(std::string_view t) const override {
    if (const std::uint32_t* id = piece_ids.find(t)) return *id;
    return std::nullopt;
  }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override {
    if (id >= pieces.size()) return std::nullopt;
    return std::string_view(pieces[id]);
  }
  std::size_t vocab_size() const override { return pieces.size(); }
};

std::unique_ptr<Model> make_unigram(const Json& j, ModelTables& t) {
  auto m = std::make_unique<Unigram>();
  const char* what = "Unigram model";
  check_vocab(t, what, ModelTables::VocabForm::list, "a list of [piece, score]");
  m->pieces.reserve(t.pieces.size());
  m->scores.reserve(t.pieces.size());
  m->piece_ids.reserve(t.pieces.size());
  for (auto& [piece, score] : t.pieces) {
    // Ids are positions in the list. A repeated piece keeps every entry in pieces, but piece_ids
    // maps its text to the last one.
    auto id = static_cast<std::uint32_t>(m->pieces.size());
    m->piece_ids.insert(piece, id);
    m->add_to_trie(piece);
    m->pieces.push_back(std::move(piece));
    m->scores.push_back(score);
    // min_score feeds the unknown-character score in segment.
    if (score < m->min_score) m->min_score = score;
  }
  auto unk = j.find("unk_id");
  if (unk != j.end() && !unk->is_null()) {
    if (!unk->is_number_unsigned()) load_fail("Unigram model: unk_id must be a non-negative integer");
    // An unk_id with an empty vocabulary or outside the list fails the load.
    if (m->pieces.empty()) load_fail("Unigram model: the vocabulary is empty");
    if (unk->get<std::uint64_t>() >= m->pieces.size()) load_fail("Unigram model: unk_id is outside the vocabulary");
    m->unk_id = unk->get<std::uint32_t>();
  }
  // The byte tokens are looked up among the piece texts.
  if (bool_field(j, "byte_fallback", false, what)) m->byte_ids.emplace(m->piece_ids);
  return m;
}

}  // namespace

std::unique_ptr<Model> make_model(const Json& j, ModelTables& tables) {
  if (!j.is_object()) load_fail("model must be an object");
  std::string type;
  if (j.contains("type")) {
    type = type_of(j, "model");
  } else {
    // Files without a type: the first kind whose fields are all there.
    if (tables.merges_present) type = "BPE";
    else if (tables.vocab_form == ModelTables::VocabForm::list) type = "Unigram";
    else if (j.contains("continuing_subword_prefix") && j.contains("max_input_chars_per_word")) type = "WordPiece";
    else type = "WordLevel";
  }
  if (type == "BPE") return make_bpe(j, tables);
  if (type == "WordPiece") return make_wordpiece(j, tables);
  if (type == "WordLevel") return make_wordlevel(j, tables);
  if (type == "Unigram") return make_unigram(j, tables);
  load_fail("unknown model type \"" + type + "\"");
}

}  // namespace vt::tok
