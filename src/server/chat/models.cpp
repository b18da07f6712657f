/*
 * Finds and loads models under a models root directory. list_models and load_model both gate ids
 * through valid_model_id and require model.cbk, listing also tokenizer.json. load_model reads the
 * tokenizer, then the stop ids, template family and vocab limit from optional JSON side files,
 * then the model file; switch_model puts the result into ServerCtx only when all of that
 * succeeded. next_scalar is the strict UTF-8 decoder behind both id validation and log_safe
 * escaping.
 */
#include "server/chat/models.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace vt::server {

namespace fs = std::filesystem;
using nlohmann::json;

// Resets the model before the tokenizer, the declared order of the fields.
Loaded::~Loaded() {
  model.reset();
  tokenizer.reset();
}

namespace {

// Reads a whole file; the system's error text on failure.
std::optional<std::string> read_text(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The error text is taken before close, which may change errno.
      std::string err = std::strerror(errno);
      ::close(fd);
      return err;
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::nullopt;
}

// An optional side file: absent, unreadable or not a JSON object gives none.
std::optional<json> read_json_object(const std::string& path) {
  std::string text;
  if (read_text(path, text)) return std::nullopt;
  // The parser takes a NUL byte for the end of the text, so a file holding
  // one would pass with whatever follows it; valid JSON never holds one.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // With exceptions off, a parse error yields a discarded value, which is not an object and so
  // gives none.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

std::optional<std::string> text_field(const std::optional<json>& doc, const char* key) {
  if (!doc) return std::nullopt;
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool present(const fs::path& p) {
  std::error_code ec;
  // The error_code overload: a failure while checking the path counts as absent instead of
  // throwing.
  return fs::exists(p, ec);
}

// Decodes one scalar value at text[i]; none for an invalid sequence.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i) {
  // Precondition: i < text.size(). On none, i is left where it was.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  i += len;
  return cp;
}

// C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_ids(const std::optional<json>& doc, std::vector<std::uint64_t>& ids) {
  if (!doc) return;
  auto it = doc->find("eos_token_id");
  if (it == doc->end()) return;
  // Only unsigned integers count; negative or fractional values, and such array entries, are
  // skipped.
  if (it->is_number_unsigned()) {
    ids.push_back(it->get<std::uint64_t>());
  } else if (it->is_array()) {
    for (const auto& e : *it)
      if (e.is_number_unsigned()) ids.push_back(e.get<std::uint64_t>());
  }
}

}  // namespace

bool valid_model_id(std::string_view id) {
  // Excluding "/", "." and ".." keeps models_root + "/" + id a direct child of the root.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < id.size();) {
    auto c = next_scalar(id, i);
    if (!c || is_control(*c)) return false;
  }
  return true;
}

std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[12];
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    auto c = next_scalar(text, i);
    if (!c) {
      // An invalid byte is escaped on its own and the scan resumes at the next byte, since
      // next_scalar left i unchanged.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[at]));
      out += buf;
      ++i;
    } else if (is_control(*c)) {
      std::snprintf(buf, sizeof buf, *c < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(*c));
      out += buf;
    } else {
      out.append(text.substr(at, i - at));
    }
  }
  return out;
}

std::vector<ModelEntry> list_models(const std::string& models_root) {
  std::vector<ModelEntry> out;
  std::error_code ec;
  fs::directory_iterator it(models_root, ec), end;
  if (ec) return out;
  // increment(ec) ends the scan at the first iteration error, keeping the entries already found.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A name no request could load is no installed model.
    if (!valid_model_id(name)) continue;
    const fs::path dir = fs::path(models_root) / name;
    std::error_code dir_ec;
    if (!fs::is_directory(dir, dir_ec) || !present(dir / "model.cbk") || !present(dir / "tokenizer.json"))
      continue;
    // The label falls back to the id when meta.json is absent, malformed or has no string "label".
    auto label = text_field(read_json_object((dir / "meta.json").string()), "label");
    out.push_back({name, label ? *label : name});
  }
  std::sort(out.begin(), out.end(), [](const ModelEntry& a, const ModelEntry& b) {
    return a.id != b.id ? a.id < b.id : a.label < b.label;
  });
  return out;
}

std::vector<std::uint32_t> collect_stop_ids(const std::string& dir, const tok::Tokenizer& tokenizer) {
  std::vector<std::uint64_t> ids;
  append_ids(read_json_object(dir + "/generation_config.json"), ids);
  append_ids(read_json_object(dir + "/config.json"), ids);
  // Known end-of-turn tokens of several families are added only when this tokenizer has them.
  for (const char* t : {"<|im_end|>", "<|eot_id|>", "</s>", "<|endoftext|>", "<|EOT|>",
                        "<｜end▁of▁sentence｜>"})
    if (auto id = tokenizer.token_to_id(t)) ids.push_back(*id);
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (std::uint64_t id : ids) out.push_back(static_cast<std::uint32_t>(id));
  // Sorted and deduplicated so the generation loop can binary_search them.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string detect_family(const tok::Tokenizer& tokenizer) {
  // The order matters: a tokenizer holding both <|eot_id|> and <|im_start|> is llama3, and one
  // matching none is zephyr.
  if (tokenizer.token_to_id("<｜User｜>") && tokenizer.token_to_id("<｜Assistant｜>")) return "deepseek";
  if (tokenizer.token_to_id("<|eot_id|>")) return "llama3";
  if (tokenizer.token_to_id("<|im_start|>")) return "chatml";
  return "zephyr";
}

std::string template_family(const std::string& dir, const tok::Tokenizer& tokenizer) {
  // A meta.json template is taken verbatim; build_prompt treats names it does not know as zephyr.
  if (auto t = text_field(read_json_object(dir + "/meta.json"), "template")) return *t;
  return detect_family(tokenizer);
}

std::uint64_t vocab_limit(const std::string& dir) {
  auto doc = read_json_object(dir + "/config.json");
  if (doc) {
    auto it = doc->find("vocab_size");
    if (it != doc->end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  }
  // UINT64_MAX leaves next_tok masking nothing.
  return UINT64_MAX;
}

std::variant<std::unique_ptr<Loaded>, std::string> load_model(const std::string& models_root,
                                                             const std::string& id) {
  const std::string unknown = "unknown model '" + id + "'";
  // An invalid id and a missing model file give the same text, so the reply does not tell them
  // apart.
  if (!valid_model_id(id)) return unknown;
  const std::string dir = models_root + "/" + id;
  if (!present(dir + "/model.cbk")) return unknown;

  auto loaded = std::make_unique<Loaded>();
  // A hostile tokenizer.json or side file (one that never ends, say) may
  // exhaust memory or trip the library's containers: refused like a
  // tokenizer that does not load, not the end of the server. A failed check
  // still counts as a corrupt model.
  try {
    std::string text;
    if (auto err = read_text(dir + "/tokenizer.json", text)) return *err;
    std::string error;
    loaded->tokenizer = tok::Tokenizer::from_json(text, &error);
    if (!loaded->tokenizer) return error;
    loaded->eos_ids = collect_stop_ids(dir, *loaded->tokenizer);
    loaded->template_name = template_family(dir, *loaded->tokenizer);
    loaded->vocab_size = vocab_limit(dir);
  } catch (const CheckFailed&) {
    // Rethrown so switch_model can report it as a corrupt model; any other standard exception
    // becomes the error text.
    throw;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }

  // The model file is read only after the tokenizer and side files succeeded; kMaxCtx sets its
  // cache rows.
  auto model = Model::load_cbk(dir + "/model.cbk", kMaxCtx);
  if (auto* e = std::get_if<LoadError>(&model)) return e->message;
  loaded->model = std::move(std::get<std::unique_ptr<Model>>(model));
  loaded->name = id;
  return loaded;
}

std::optional<std::string> switch_model(ServerCtx& ctx, const std::string& id) {
  // The id already loaded is not reloaded.
  if (ctx.current_model && ctx.current_model->name == id) return std::nullopt;
  // The id comes from the client, so it is escaped before it reaches stderr.
  std::fprintf(stderr, "loading %s ...\n", log_safe(id).c_str());
  std::fflush(stderr);
  std::variant<std::unique_ptr<Loaded>, std::string> result;
  try {
    result = load_model(ctx.models_root, id);
  } catch (const CheckFailed& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    return "model '" + id + "' is corrupt (truncated .cbk) — re-export needed";
  }
  // On either failure path ctx.current_model is left as it was.
  if (auto* err = std::get_if<std::string>(&result)) return "load " + id + ": " + *err;
  // The old bundle goes only once the new one stands.
  ctx.current_model.reset();
  ctx.current_model = std::move(std::get<std::unique_ptr<Loaded>>(result));
  return std::nullopt;
}

}  // namespace vt::server
