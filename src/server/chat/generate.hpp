// The generation loop: prompt ids through the engine, then sampled tokens one
// at a time, each new piece of decoded text handed to a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vt::server {

struct Loaded;

// Positions 0..1019: below the 1024 rows the loader gives the model's caches.
inline constexpr std::size_t kContextWindow = 1020;
inline constexpr std::size_t kRepetitionWindow = 128;
inline constexpr std::uint64_t kPreEpochSeed = 0x9e3779b97f4a7c15ULL;

// What the loop needs of a loaded model; generation over a Loaded fills it
// from the bundle, tests from a scripted engine.
struct GenParts {
  std::function<bool(std::string_view text, std::vector<std::uint32_t>& ids, std::string* error)> encode;
  std::function<std::string(std::span<const std::uint32_t> ids)> decode;
  std::function<std::vector<float>(std::size_t tok, std::size_t pos)> forward;
  std::size_t model_vocab = 0;  // rows of the embedding table: prompt ids must stay below it
  std::vector<std::uint32_t> eos_ids;  // ascending
  std::uint64_t vocab_size = UINT64_MAX;  // sampling limit
};

GenParts gen_parts(const Loaded& loaded);

enum class Finish { stop, length };

struct Generation {
  std::size_t completion_tokens = 0;
  // length: the token budget or the context window ended it; stop: a stop
  // token did, or there was nothing to generate.
  Finish finish = Finish::stop;
};

struct GenText {
  std::string text;
  Generation gen;
};

using Sink = std::function<void(std::string_view piece)>;

// Tokenises the prompt (no special tokens added) into ids. An error text
// comes back when the tokenizer refuses the text or an id has no row in the
// model; the request is then answered with it and nothing is generated.
std::optional<std::string> encode_prompt(const GenParts& parts, std::string_view prompt,
                                         std::vector<std::uint32_t>& ids);

// The state of a fresh generator: the wall clock in nanoseconds with bit 0
// set (never zero), or the fixed seed for a clock before the epoch.
std::uint64_t clock_seed();

// Runs the loop on already encoded prompt ids; joined, the pieces equal the
// decode of the generated ids.
Generation run_generation(const GenParts& parts, std::span<const std::uint32_t> prompt_ids,
                          std::size_t max_tokens, const Sink& sink, float repetition_penalty,
                          float temperature, float top_p, std::uint64_t seed);

// One generation over the loaded model, its sampler seeded with `seed`
// (clock_seed() for each request).
Generation generate_stream(const Loaded& loaded, std::span<const std::uint32_t> prompt_ids,
                           std::size_t max_tokens, const Sink& sink, float repetition_penalty,
                           float temperature, float top_p, std::uint64_t seed);
GenText generate(const Loaded& loaded, std::span<const std::uint32_t> prompt_ids,
                 std::size_t max_tokens, float repetition_penalty, float temperature, float top_p,
                 std::uint64_t seed);

// Divides positive logits of the window's ids by the penalty and multiplies
// the others; ids past the logits are skipped. A penalty <= 1 does nothing.
void apply_repetition_penalty(std::span<float> logits, std::span<const std::uint32_t> window_ids,
                              float penalty);

// The text that may be handed on from a decoded text: all of it but a
// trailing run of U+FFFD, which a later token may still turn into a
// character.
std::string_view complete_part(std::string_view decoded);

}  // namespace vt::server
