/*
 * Runs text generation over a loaded model. gen_parts wraps the bundle's tokenizer and model in
 * the callbacks of GenParts, and encode_prompt turns the prompt into ids and checks them against
 * the model's rows. run_generation feeds those ids through forward, then samples one token at a
 * time with next_tok until the budget, a stop id or the context window ends it. A RecentWindow
 * tracks the latest ids for the repetition penalty, and a PieceWriter hands the sink only the new,
 * complete part of each fresh decode of all generated ids. generate_stream and generate wrap
 * run_generation, the latter collecting the pieces into one string.
 */
#include "server/chat/generate.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

#include "server/chat/models.hpp"
#include "server/chat/sampling.hpp"

namespace vt::server {

// The lambdas hold raw pointers into the bundle, so the Loaded must outlive the returned parts;
// model and tokenizer must be set, as vocab_size is read at once.
GenParts gen_parts(const Loaded& loaded) {
  GenParts parts;
  const tok::Tokenizer* tokenizer = loaded.tokenizer.get();
  Model* model = loaded.model.get();
  parts.encode = [tokenizer](std::string_view text, std::vector<std::uint32_t>& ids, std::string* error) {
    return tokenizer->encode(text, ids, error);
  };
  parts.decode = [tokenizer](std::span<const std::uint32_t> ids) { return tokenizer->decode(ids); };
  parts.forward = [model](std::size_t tok, std::size_t pos) { return model->forward(tok, pos); };
  parts.model_vocab = model->vocab_size();
  parts.eos_ids = loaded.eos_ids;
  parts.vocab_size = loaded.vocab_size;
  return parts;
}

std::optional<std::string> encode_prompt(const GenParts& parts, std::string_view prompt,
                                         std::vector<std::uint32_t>& ids) {
  ids.clear();
  std::string reason;
  if (!parts.encode(prompt, ids, &reason)) return "tokenizer encode error: " + reason;
  // Only the ids the window keeps reach the model.
  const std::size_t first = ids.size() > kContextWindow ? ids.size() - kContextWindow : 0;
  for (std::size_t i = first; i < ids.size(); ++i)
    if (ids[i] >= parts.model_vocab)
      return "prompt token " + std::to_string(ids[i]) + " is outside the model's vocabulary (" +
             std::to_string(parts.model_vocab) + "): the tokenizer does not match the model";
  return std::nullopt;
}

std::uint64_t clock_seed() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return kPreEpochSeed;
  const auto ns = duration_cast<nanoseconds>(since).count();
  // Setting bit 0 keeps the state non-zero, since a xorshift64 state of zero stays zero forever.
  return static_cast<std::uint64_t>(ns) | 1u;
}

void apply_repetition_penalty(std::span<float> logits, std::span<const std::uint32_t> window_ids,
                              float penalty) {
  // Written as a negation so a NaN penalty also does nothing. Each id in window_ids is penalised
  // once per call, so callers pass distinct ids; with penalty 1.25 a logit of 2.0 becomes 1.6 and
  // -2.0 becomes -2.5.
  if (!(penalty > 1.0f)) return;
  for (std::uint32_t id : window_ids) {
    if (id >= logits.size()) continue;
    float& l = logits[id];
    l = l > 0.0f ? l / penalty : l * penalty;
  }
}

std::string_view complete_part(std::string_view decoded) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  while (decoded.ends_with(kReplacement)) decoded.remove_suffix(kReplacement.size());
  return decoded;
}

namespace {

// The most recent ids of the sequence, with the distinct ids among them.
struct RecentWindow {
  std::deque<std::uint32_t> ids;
  std::vector<std::uint32_t> distinct;

  void rebuild() {
    distinct.assign(ids.begin(), ids.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  }
  void push(std::uint32_t id) {
    ids.push_back(id);
    // Dropping the oldest id may or may not remove its last occurrence, so distinct is rebuilt
    // from the deque; below the limit a new id is only inserted in sorted place.
    if (ids.size() > kRepetitionWindow) {
      ids.pop_front();
      rebuild();
    } else if (!std::binary_search(distinct.begin(), distinct.end(), id)) {
      distinct.insert(std::upper_bound(distinct.begin(), distinct.end(), id), id);
    }
  }
};

// Hands on decoded text. Text is held back while it ends in an incomplete
// character, and text that no longer begins with what was handed on cannot
// be sent (it is never taken back).
struct PieceWriter {
  const Sink& sink;
  std::string sent;

  void offer(std::string_view text) {
    // A decode that rewrote earlier text is skipped; sent only grows, so a later offer must still
    // extend it to be sent.
    if (!text.starts_with(sent)) return;
    std::string_view piece = text.substr(sent.size());
    if (piece.empty()) return;
    sink(piece);
    sent.assign(text);
  }
};

}  // namespace

Generation run_generation(const GenParts& parts, std::span<const std::uint32_t> prompt_ids,
                          std::size_t max_tokens, const Sink& sink, float repetition_penalty,
                          float temperature, float top_p, std::uint64_t seed) {
  std::uint64_t state = seed;
  Generation result;
  if (prompt_ids.empty()) return result;
  // Keeps the last 1020 ids, so prompt positions stay within 0..1019.
  if (prompt_ids.size() > kContextWindow) prompt_ids = prompt_ids.last(kContextWindow);
  const std::size_t len = prompt_ids.size();

  RecentWindow window;
  const std::size_t keep = std::min(len, kRepetitionWindow);
  window.ids.assign(prompt_ids.end() - static_cast<std::ptrdiff_t>(keep), prompt_ids.end());
  window.rebuild();

  std::vector<float> logits;
  // Every prompt id goes through forward at its own position; only the logits of the last one are
  // used for sampling.
  for (std::size_t j = 0; j < len; ++j) logits = parts.forward(prompt_ids[j], j);
  apply_repetition_penalty(logits, window.distinct, repetition_penalty);
  std::uint32_t tok = next_tok(logits, parts.vocab_size, state, temperature, top_p);

  // len is at most kContextWindow, so room cannot underflow; a 1020-id prompt leaves room 0 and
  // ends at the first non-stop token with Finish::length and no completion tokens.
  const std::size_t room = kContextWindow - len;
  std::vector<std::uint32_t> generated;
  PieceWriter out{sink, {}};
  std::string text;
  std::size_t pos = len;
  for (;;) {
    // Checked before the stop test, so max_tokens 0 gives Finish::length even when the first
    // sampled token is a stop id.
    if (generated.size() == max_tokens) {
      result.finish = Finish::length;
      break;
    }
    // The stop token itself is neither kept, decoded nor counted.
    if (std::binary_search(parts.eos_ids.begin(), parts.eos_ids.end(), tok)) break;
    if (generated.size() == room) {
      result.finish = Finish::length;
      break;
    }
    generated.push_back(tok);
    window.push(tok);
    // The whole generated sequence is decoded each step, since a token's text can depend on its
    // neighbours; the writer sends only what is new.
    text = parts.decode(generated);
    out.offer(complete_part(text));

    // The last pushed token is forwarded at position len + room - 1 at most, which is 1019.
    logits = parts.forward(tok, pos++);
    apply_repetition_penalty(logits, window.distinct, repetition_penalty);
    tok = next_tok(logits, parts.vocab_size, state, temperature, top_p);
  }
  // Whatever was held back goes out now, completed or not.
  out.offer(text);
  result.completion_tokens = generated.size();
  return result;
}

Generation generate_stream(const Loaded& loaded, std::span<const std::uint32_t> prompt_ids,
                           std::size_t max_tokens, const Sink& sink, float repetition_penalty,
                           float temperature, float top_p, std::uint64_t seed) {
  return run_generation(gen_parts(loaded), prompt_ids, max_tokens, sink, repetition_penalty,
                        temperature, top_p, seed);
}

GenText generate(const Loaded& loaded, std::span<const std::uint32_t> prompt_ids,
                 std::size_t max_tokens, float repetition_penalty, float temperature, float top_p,
                 std::uint64_t seed) {
  GenText out;
  out.gen = generate_stream(
      loaded, prompt_ids, max_tokens, [&](std::string_view piece) { out.text += piece; },
      repetition_penalty, temperature, top_p, seed);
  return out;
}

}  // namespace vt::server
