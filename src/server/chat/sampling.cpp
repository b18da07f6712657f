#include "server/chat/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vt::server {

namespace {

constexpr std::size_t kTopK = 256;

std::uint32_t greedy(std::span<const float> logits) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < logits.size(); ++i)
    if (logits[i] > logits[best]) best = i;  // ordered: a NaN never wins, a NaN at 0 is never beaten
  return static_cast<std::uint32_t>(best);
}

}  // namespace

std::uint64_t xorshift64(std::uint64_t& state) {
  std::uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  return x;
}

std::uint32_t next_tok(std::span<float> logits, std::uint64_t vocab_size, std::uint64_t& state,
                       float temperature, float top_p) {
  const std::size_t n = logits.size();
  const std::size_t m = vocab_size < n ? static_cast<std::size_t>(vocab_size) : n;
  std::fill(logits.begin() + static_cast<std::ptrdiff_t>(m), logits.end(),
            -std::numeric_limits<float>::infinity());

  if (temperature <= 0.0f) return greedy(logits);

  // A not-a-number logit has no place in the ordering, so it is no candidate.
  std::vector<std::uint32_t> cand;
  cand.reserve(m);
  for (std::size_t i = 0; i < m; ++i)
    if (!std::isnan(logits[i])) cand.push_back(static_cast<std::uint32_t>(i));

  const std::uint64_t x = xorshift64(state);
  if (cand.empty()) return greedy(logits);

  // Only the first 256 of the full descending order take part.
  const std::size_t len = std::min(cand.size(), kTopK);
  auto higher = [&](std::uint32_t a, std::uint32_t b) { return logits[a] > logits[b]; };
  std::partial_sort(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(len), cand.end(), higher);

  std::vector<float> p(len);
  const float max = logits[cand[0]];
  float sum = 0.0f;
  for (std::size_t j = 0; j < len; ++j) {
    p[j] = std::exp((logits[cand[j]] - max) / temperature);
    sum += p[j];
  }
  for (float& v : p) v /= sum;

  std::size_t k = len;
  float run = 0.0f;
  for (std::size_t c = 0; c < len; ++c) {
    run += p[c];
    if (run >= top_p) {
      k = c + 1;
      break;
    }
  }

  // The top 53 bits rounded to a float: u may come out as exactly 1.0.
  const float u = static_cast<float>(x >> 11) * 0x1p-53f;
  float w = 0.0f;
  for (std::size_t j = 0; j < k; ++j) w += p[j];
  float r = u * w;
  for (std::size_t j = 0; j < k; ++j) {
    if (r < p[j]) return cand[j];
    r -= p[j];
  }
  return cand[0];
}

}  // namespace vt::server
