// The chat-completions routes, and what a chat request asks for, settled from
// its body and the live settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/core/context.hpp"
#include "server/http/http.hpp"

namespace vt::server {

// GET /v1/models and POST /v1/chat/completions. handle_chat returns none
// when it took the connection over for an event stream.
Reply handle_models(Request& req, ServerCtx& ctx);
std::optional<Reply> handle_chat(Request& req, ServerCtx& ctx);

struct ChatParams {
  std::size_t max_tokens = 0;
  float temperature = 0.0f;
  float top_p = 0.0f;
  float repetition_penalty = 0.0f;
};

// max_tokens: a non-negative integer, else 256, capped by max_tokens_cap (a
// cap of 0 counting as 1). The three numbers take any JSON number; their
// defaults follow the template family ("deepseek" samples by default).
ChatParams settle_params(const nlohmann::json& body, std::string_view family,
                         std::uint32_t max_tokens_cap);

// Tokens per second over a span, to one decimal place, half away from zero;
// a span under a microsecond counts as one.
double tokens_per_second(std::size_t count, double seconds);

}  // namespace vt::server
