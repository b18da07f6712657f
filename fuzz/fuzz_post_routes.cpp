// The POST routes' body handling: any body on /admin/save, /admin/token-new,
// /admin/token-revoke, /install and /v1/chat/completions is answered with a
// JSON reply (or, for a stream, a whole event stream), never a crash. Usage
// counts exactly the completions served, a saved configuration reads back as
// the one in force, and a started install job ends.
//
// Input: [route][body...]. The models root holds a small working model, one
// whose file is cut, one whose tokenizer does not load and one without a
// model file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/test_model.hpp"
#include "fuzz_support.hpp"
#include "server/admin/config_store.hpp"
#include "server/core/config.hpp"
#include "server/core/context.hpp"
#include "server/core/usage.hpp"
#include "server/loop.hpp"
#include "tokenizer/unicode.hpp"

namespace {

using namespace vt::server;
using nlohmann::json;

constexpr std::string_view kRoutes[] = {"/admin/save", "/admin/token-new", "/admin/token-revoke",
                                        "/install", "/v1/chat/completions"};

ServerCtx* g_ctx = nullptr;
Config g_base;

void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  vt::fuzz::expect(out.good(), "cannot write " + path);
}

// A byte-level BPE tokenizer: ids 0-255 are the bytes, a few merges, and the
// two turn markers of the chatml family as special added tokens. Its ids stay
// inside the test model's 512-entry vocabulary, and multi-byte characters
// span several tokens.
std::string byte_level_tokenizer() {
  json vocab = json::object();
  unsigned extra = 0;
  std::string alphabet[256];
  for (unsigned b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    std::string s;
    vt::tok::append_utf8(s, printable ? b : 256 + extra++);
    alphabet[b] = s;
    vocab[s] = b;
  }
  const std::string space = alphabet[' '];
  json merges = json::array();
  unsigned next = 256;
  for (auto [a, b] : {std::pair{space, std::string("t")}, {"h", "e"}, {space + "t", "he"}, {"i", "n"}}) {
    merges.push_back(a + " " + b);
    vocab[a + b] = next++;
  }
  json added = json::array();
  for (std::string_view marker : {"<|im_start|>", "<|im_end|>"}) {
    added.push_back({{"id", next}, {"content", marker}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", true}});
    vocab[std::string(marker)] = next++;
  }
  json doc = {{"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr},
              {"added_tokens", added}, {"normalizer", nullptr},
              {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
              {"post_processor", nullptr}, {"decoder", {{"type", "ByteLevel"}}},
              {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
  return doc.dump();
}

void make_models(const std::string& root) {
  vt::TestModelShape shape;
  shape.version = 3;
  shape.biases = true;
  shape.n_layers = 1;
  shape.hidden = 256;
  shape.n_heads = 2;
  shape.n_kv = 2;
  shape.head_dim = 128;
  shape.ffn = 256;
  shape.vocab = 512;
  const std::string tokenizer = byte_level_tokenizer();
  for (std::string_view id : {"tiny", "cut", "badtok", "nofile"}) {
    const std::string dir = root + "/" + std::string(id);
    vt::fuzz::expect(::mkdir(dir.c_str(), 0755) == 0, "cannot create " + dir);
    write_text(dir + "/tokenizer.json", id == "badtok" ? std::string("{\"model\":") : tokenizer);
    if (id != "nofile") vt::write_test_model(dir + "/model.cbk", shape);
  }
  write_text(root + "/tiny/generation_config.json", "{\"eos_token_id\": 261}");
  const std::string cut = root + "/cut/model.cbk";
  struct stat st{};
  vt::fuzz::expect(::stat(cut.c_str(), &st) == 0 && ::truncate(cut.c_str(), st.st_size / 2) == 0,
                   "cannot cut the model file");
}

std::uint64_t total_requests() {
  std::uint64_t n = 0;
  for (const auto& [id, c] : usage_snapshot()) n += c.requests;
  return n;
}

// A whole event stream: the head, "data: {json}" events, then [DONE].
bool whole_stream(const std::string& raw) {
  const std::string_view head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  std::size_t body = raw.find("\r\n\r\n");
  if (!raw.starts_with(head) || body == std::string::npos) return false;
  std::string_view rest = std::string_view(raw).substr(body + 4);
  bool done = false;
  while (!rest.empty()) {
    if (done || !rest.starts_with("data: ")) return false;
    std::size_t end = rest.find("\n\n");
    if (end == std::string_view::npos) return false;
    std::string_view payload = rest.substr(6, end - 6);
    if (payload == "[DONE]") done = true;
    else if (!json::accept(payload)) return false;
    rest.remove_prefix(end + 2);
  }
  return done;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Install jobs then end at once ("HOME is not set") without running any
  // outside program.
  ::unsetenv("HOME");
  ::setenv("VANTOREL_THREADS", "2", 0);
  static ServerCtx ctx;
  ctx.models_root = vt::fuzz::make_scratch_dir("vt-fuzz-routes");
  ctx.listen_bind = "127.0.0.1";
  ctx.listen_port = 8088;
  ctx.install = std::make_shared<vt::Locked<InstallStatus>>();
  make_models(ctx.models_root);
  g_ctx = &ctx;
  g_base.bind = "127.0.0.1";
  g_base.max_tokens_cap = 6;
  g_base.log_prompts = false;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ServerCtx& ctx = *g_ctx;
  publish_config(g_base);
  const std::string_view route = kRoutes[data[0] % std::size(kRoutes)];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  Request req;
  req.method = "POST";
  req.url = std::string(route);
  req.headers = {{"Host", "localhost"}, {"Content-Type", "application/json"}};
  req.peer = "127.0.0.1";
  req.read_body = [&body] { return body; };
  std::string streamed;
  bool taken_over = false;
  req.take_over = [&] {
    taken_over = true;
    return RawConnection{[&streamed](std::string_view bytes) {
      streamed.append(bytes);
      return true;
    }};
  };

  const std::uint64_t before = total_requests();
  std::optional<Reply> reply = handle_request(req, ctx);
  const std::uint64_t counted = total_requests() - before;

  static const bool debug = std::getenv("VT_FUZZ_DEBUG") != nullptr;
  if (debug) std::fprintf(stderr, "%.*s -> %s\n", static_cast<int>(route.size()), route.data(),
                          reply ? reply->body.c_str() : streamed.c_str());

  bool completion = false;
  if (reply) {
    vt::fuzz::expect(!taken_over, "a reply came back for a connection that was taken over");
    vt::fuzz::expect(reply->status == 200, "a POST route answered with status " + std::to_string(reply->status));
    json parsed = json::parse(reply->body, nullptr, false);
    vt::fuzz::expect(!parsed.is_discarded(), "a JSON reply that is not JSON: " + reply->body);
    completion = parsed.is_object() && parsed.value("object", "") == "chat.completion";
    if (completion) {
      const auto& tokens = parsed["usage"]["completion_tokens"];
      vt::fuzz::expect(tokens.is_number_unsigned() && tokens.get<std::uint64_t>() <= g_base.max_tokens_cap,
                       "a completion over the token cap");
    }
    if (route == "/admin/save" && parsed.is_object() && parsed.value("ok", false)) {
      ConfigParse saved = parse_config(vt::fuzz::read_file(config_path(ctx.models_root)));
      vt::fuzz::expect(saved.config.has_value(), "a saved configuration does not read back: " + saved.error);
      vt::fuzz::expect(*saved.config == cfg(), "the saved configuration differs from the one in force");
    }
  } else {
    vt::fuzz::expect(taken_over && route == "/v1/chat/completions", "no reply and no stream");
    vt::fuzz::expect(whole_stream(streamed), "a cut or malformed event stream: " + streamed);
    completion = true;
  }
  vt::fuzz::expect(counted == (completion ? 1u : 0u),
                   "usage counted " + std::to_string(counted) + " requests for " +
                       (completion ? "one completion" : "no completion"));

  if (route == "/install") {
    // The job fails at once without HOME; it must end and leave the server free.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ctx.install->lock()->running()) {
      vt::fuzz::expect(std::chrono::steady_clock::now() < deadline, "an install job never ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return 0;
}
