// Choosing the next token from one vector of logits.
#pragma once

#include <cstdint>
#include <span>

namespace vt::server {

// One xorshift64 step (shifts 13, 7, 17); the new state is stored and returned.
std::uint64_t xorshift64(std::uint64_t& state);

// Greedy (first maximum) when temperature <= 0; otherwise temperature sampling
// over the 256 highest logits, cut to the nucleus of cumulative probability
// top_p, drawn with the caller's xorshift64 state (advanced one step).
// Logits at or above vocab_size are masked to -inf in place first. The result
// is below logits.size() whenever that is not 0, also for not-a-number logits.
std::uint32_t next_tok(std::span<float> logits, std::uint64_t vocab_size, std::uint64_t& state,
                       float temperature, float top_p);

}  // namespace vt::server
