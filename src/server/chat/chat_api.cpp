// The public model API: GET /v1/models and POST /v1/chat/completions.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "server/chat/chat_api.hpp"

#include "server/chat/generate.hpp"
#include "server/chat/models.hpp"
#include "server/chat/rate_limit.hpp"
#include "server/chat/templates.hpp"
#include "server/core/config.hpp"
#include "server/core/usage.hpp"
#include "server/http/reply.hpp"

namespace vt::server {

using nlohmann::json;

namespace {

// Counts as no choice of model.
constexpr std::string_view kAlias = "vantorel-4bit";
// Used when the request has no max_tokens, and still limited by the configured cap.
constexpr std::size_t kDefaultMaxTokens = 256;
constexpr std::size_t kLoggedPromptChars = 140;

// Tried in order: a non-empty model other than the alias, the configured default, the model
// already loaded, then the first model found under the models root; none when all are absent.
std::optional<std::string> resolve_model(const json& body, const ServerCtx& ctx) {
  // The alias counts as no choice at all, so it falls through to the default.
  if (auto m = json_string(body, "model"); m && !m->empty() && *m != kAlias) return *m;
  if (std::string d = cfg().default_model; !d.empty()) return d;
  if (ctx.current_model) return ctx.current_model->name;
  auto models = list_models(ctx.models_root);
  if (!models.empty()) return models.front().id;
  return std::nullopt;
}

// A missing or non-array "messages" gives no messages. A non-object entry becomes an empty user
// message, and a missing role stays "user".
std::vector<Message> read_messages(const json& body) {
  std::vector<Message> out;
  auto it = body.find("messages");
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    Message m{"user", ""};
    if (e.is_object()) {
      if (auto r = json_string(e, "role")) m.role = *r;
      if (auto c = json_string(e, "content")) m.content = *c;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// "[{model}] {first 140 characters, newlines as blanks}"; client text reaches
// the error stream with its control characters escaped.
void log_prompt(const std::string& model, const std::string& prompt) {
  // Bytes are appended until the 141st character would start, so a cut never splits a multi-byte
  // character.
  std::string head;
  std::size_t chars = 0;
  for (char c : prompt) {
    const bool starts_char = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts_char && ++chars > kLoggedPromptChars) break;
    // Only newlines are replaced here; log_safe escapes every other control character.
    head += c == '\n' ? ' ' : c;
  }
  std::fprintf(stderr, "[%s] %s\n", log_safe(model).c_str(), log_safe(head).c_str());
  std::fflush(stderr);
}

// The rate up to now; null when not finite.
json tok_per_s(std::size_t count, std::chrono::steady_clock::time_point start) {
  // Measured from the start of encoding up to now.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = tokens_per_second(count, seconds);
  return std::isfinite(rate) ? json(rate) : json(nullptr);
}

json usage_object(std::size_t count, std::chrono::steady_clock::time_point start) {
  return {{"completion_tokens", count}, {"tok_per_s", tok_per_s(count, start)}};
}

const char* finish_text(Finish f) { return f == Finish::length ? "length" : "stop"; }

std::string sse_event(const json& obj) { return "data: " + dump_json(obj) + "\n\n"; }

}  // namespace

// The divisor is at least a microsecond, so zero elapsed time does not divide by zero. The rate is
// rounded to one decimal: 100 tokens in 3 s gives 33.33…, then 333.3 rounds to 333, and the result
// is 33.3.
double tokens_per_second(std::size_t count, double seconds) {
  const double rate = static_cast<double>(count) / std::max(seconds, 1e-6);
  return std::round(rate * 10.0) / 10.0;
}

ChatParams settle_params(const json& body, std::string_view family, std::uint32_t max_tokens_cap) {
  ChatParams p;
  // A cap of 0 allows one token. With a cap of 512, asking for 1000 gives 512, and asking for
  // nothing gives 256.
  const std::uint64_t cap = max_tokens_cap == 0 ? 1 : max_tokens_cap;
  const std::uint64_t asked =
      json_unsigned(body, "max_tokens", UINT64_MAX).value_or(kDefaultMaxTokens);
  p.max_tokens = static_cast<std::size_t>(std::min(asked, cap));
  // The family, which the caller takes from the template name, selects the other set of defaults
  // below.
  const bool deepseek = family == "deepseek";
  // Request numbers and defaults alike pass through a double to a float.
  const auto number = [&](std::string_view key, double fallback) {
    return static_cast<float>(json_number(body, key).value_or(fallback));
  };
  // Temperature defaults to 0.6 for that family and 0.0 otherwise; repetition penalty defaults to
  // 1.1 for it and 1.3 otherwise.
  p.temperature = number("temperature", deepseek ? 0.6 : 0.0);
  p.top_p = number("top_p", 0.95);
  p.repetition_penalty = number("repetition_penalty", deepseek ? 1.1 : 1.3);
  return p;
}

Reply handle_models(Request&, ServerCtx& ctx) {
  json data = json::array();
  for (const auto& m : list_models(ctx.models_root))
    data.push_back({{"id", m.id}, {"label", m.label}, {"object", "model"}});
  return json_resp(dump_json(json{{"data", std::move(data)}, {"object", "list"}}));
}

std::optional<Reply> handle_chat(Request& req, ServerCtx& ctx) {
  // Chat is refused while the install job is running.
  if (ctx.install->lock()->running())
    return error_resp("a model is being compressed — please wait");

  const json body = read_json_body(req);

  // A limit of 0 turns rate limiting off.
  const std::uint32_t rpm = cfg().rate_limit_rpm;
  if (rpm != 0 && !rate_check(client_key(req), rpm)) {
    Reply r = error_resp("rate limit exceeded");
    // Rate-limited requests get status 429 instead of the error reply's default status.
    r.status = 429;
    return r;
  }

  const auto chosen = resolve_model(body, ctx);
  if (!chosen) return error_resp("no models available");
  const std::string& m = *chosen;
  // switch_model may load a different model; its error text becomes the reply.
  if (auto err = switch_model(ctx, m)) return error_resp(*err);
  // Valid only after a successful switch, which leaves current_model set.
  const Loaded& loaded = *ctx.current_model;

  // The template name also serves as the family for parameter defaults.
  const ChatParams p = settle_params(body, loaded.template_name, cfg().max_tokens_cap);

  const std::string prompt = build_prompt(read_messages(body), loaded.template_name);
  if (cfg().log_prompts) log_prompt(loaded.name, prompt);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> ids;
  if (auto err = encode_prompt(gen_parts(loaded), prompt, ids)) return error_resp(*err);

  // The context's seed source is used when one is set, otherwise a seed from the clock.
  const std::uint64_t seed = ctx.sampler_seed ? ctx.sampler_seed() : clock_seed();
  // Streams only when "stream" is the boolean true; if absent, false, or of another type, the
  // whole reply comes at once.
  if (json_bool(body, "stream") != true) {
    GenText out =
        generate(loaded, ids, p.max_tokens, p.repetition_penalty, p.temperature, p.top_p, seed);
    // Usage is recorded against the requested model name m, not the name of the loaded model.
    record_usage(ctx.models_root, m, out.gen.completion_tokens);
    json reply = {
        {"choices",
         json::array({{{"finish_reason", finish_text(out.gen.finish)},
                       {"index", 0},
                       {"message", {{"content", std::move(out.text)}, {"role", "assistant"}}}}})},
        {"id", "chatcmpl-vantorel"},
        {"model", m},
        {"object", "chat.completion"},
        {"usage", usage_object(out.gen.completion_tokens, start)}};
    return json_resp(dump_json(reply));
  }

  // From here on the reply is written by hand on the raw connection, so the handler returns no
  // Reply.
  RawConnection conn = req.take_over();
  // With Connection: close and no length, closing the connection marks the end of the stream.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Connection: close\r\nAccess-Control-Allow-Origin: " +
      allowed_origin(cfg().cors_origins) + "\r\nAccess-Control-Allow-Headers: *\r\n\r\n";
  // A client already gone before the head costs nothing; one that leaves
  // later only makes the writes fail, and generation runs to its end.
  if (!conn.write(head)) return std::nullopt;
  // Each generated piece goes out as its own event with a delta; the write result is ignored.
  auto sse_chunk_writer = [&](std::string_view piece) {
    conn.write(sse_event({{"choices", json::array({{{"delta", {{"content", piece}}}}})}}));
  };
  Generation gen = generate_stream(loaded, ids, p.max_tokens, sse_chunk_writer,
                                   p.repetition_penalty, p.temperature, p.top_p, seed);
  record_usage(ctx.models_root, m, gen.completion_tokens);
  // The closing event has an empty delta, the finish reason and the usage figures.
  json last_choice = {{"delta", json::object()}, {"finish_reason", finish_text(gen.finish)}};
  conn.write(sse_event({{"choices", json::array({std::move(last_choice)})},
                        {"usage", usage_object(gen.completion_tokens, start)}}));
  // The terminator event that marks the end of the stream.
  conn.write("data: [DONE]\n\n");
  return std::nullopt;
}

}  // namespace vt::server
