/*
 * Serves the fixed list of recommended models and a live search of the model hub, both as JSON
 * objects. catalog_report turns each fixed row into a metrics object at the current carbon
 * intensity and marks it installed when its model.cbk exists. A search takes the q value from the
 * URL, probes GPU memory through nvidia-smi, fetches the hub answer with curl and turns each
 * usable hub entry into one object through hub_entry. Failures do not end the request: missing GPU
 * output gives 24.0 GiB, and an answer that is not a JSON array gives an empty model list.
 */
#include "server/install/catalog.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "server/core/endpoints.hpp"
#include "server/core/process.hpp"
#include "server/http/reply.hpp"

namespace vt::server {

using nlohmann::json;

namespace {

// Each id is also the directory name that model_file_present looks under, so changing an id hides
// an installed model.
constexpr std::array<CatalogRow, 8> kCatalog = {{
    {"tinyllama", "TinyLlama/TinyLlama-1.1B-Chat-v1.0", "TinyLlama 1.1B Chat", "zephyr", 1.1},
    {"llama2-7b-chat", "NousResearch/Llama-2-7b-chat-hf", "Llama-2 7B Chat", "llama2", 6.7},
    {"deepseek-coder-6.7b", "deepseek-ai/deepseek-coder-6.7b-instruct", "DeepSeek-Coder 6.7B",
     "deepseek", 6.7},
    {"codellama-7b-instruct", "codellama/CodeLlama-7b-Instruct-hf", "CodeLlama 7B Instruct",
     "llama2", 6.7},
    {"llama2-7b-base", "NousResearch/Llama-2-7b-hf", "Llama-2 7B base", "plain", 6.7},
    {"vicuna-7b", "lmsys/vicuna-7b-v1.5", "Vicuna 7B v1.5", "llama2", 6.7},
    {"qwen25-7b", "Qwen/Qwen2.5-7B-Instruct", "Qwen2.5 7B Instruct", "chatml", 7.6},
    {"llama31-8b", "unsloth/Meta-Llama-3.1-8B-Instruct", "Llama-3.1 8B Instruct", "llama3", 8.0},
}};

// ASCII lower-casing: every test below looks for ASCII text, and no other
// character lower-cases into a match.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

// Anything other than a non-negative integer counts as 0, so a missing, negative (-3), fractional
// or string count never reaches the reply.
std::uint64_t count_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

std::string text_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The caller has already checked that el holds a non-empty string id; el["id"] relies on that.
json hub_entry(const json& el, const std::string& models_root, double vram_gb, double g) {
  const std::string id = el["id"].get<std::string>();
  const std::string lid = lower(id);

  std::optional<std::vector<std::string>> tags;
  if (auto it = el.find("tags"); it != el.end() && it->is_array()) {
    tags.emplace();
    for (const json& t : *it)
      if (t.is_string()) tags->push_back(t.get<std::string>());
  }

  std::optional<double> p;
  // The total is a raw parameter count: 6,738,415,616 becomes 673.84 hundredths of a billion
  // before nearest, and is then divided back by 100.
  if (auto st = el.find("safetensors"); st != el.end() && st->is_object()) {
    if (auto total = st->find("total");
        total != st->end() && total->is_number() && total->get<double>() > 0.0)
      p = nearest(total->get<double>() / 1000000000.0 * 100.0) / 100.0;
  }
  if (!p) p = params_from_id(id);

  // A repository id becomes one directory level, e.g. "Qwen/Qwen2.5-7B-Instruct" gives
  // "Qwen_Qwen2.5-7B-Instruct".
  std::string name = id;
  for (char& c : name)
    if (c == '/') c = '_';

  std::string model_type, arch0;
  if (auto cfg_it = el.find("config"); cfg_it != el.end() && cfg_it->is_object()) {
    model_type = text_field(*cfg_it, "model_type");
    if (auto ar = cfg_it->find("architectures");
        ar != cfg_it->end() && ar->is_array() && !ar->empty() && (*ar)[0].is_string())
      arch0 = (*ar)[0].get<std::string>();
  }

  // Quantisation is judged only from the lower-cased id, not from tags or config.
  const bool quantised = contains_any(
      lid, {"gguf", "gptq", "awq", "bnb", "-fp8", "int4", "int8", "-4bit", "-8bit", "exl2"});
  // model_type must match exactly, while the first architecture only has to contain the text, and
  // that test is case-sensitive.
  const bool supported = model_type == "mistral" || model_type == "llama" ||
                         model_type == "qwen2" ||
                         contains_any(arch0, {"Llama", "Mistral", "Qwen2"});
  bool compatible = false;
  std::string reason;
  // reason is empty only for a compatible entry; an unsupported one gets its model_type, else its
  // first architecture, which may itself be empty.
  if (supported && !quantised) {
    compatible = true;
  } else if (supported) {
    reason = "already quantized";
  } else {
    reason = !model_type.empty() ? model_type : arch0;
  }

  std::string about = lid + " ";
  if (tags) {
    for (size_t k = 0; k < tags->size(); ++k) {
      if (k) about += ' ';
      about += lower((*tags)[k]);
    }
  }
  // The first match wins in this order, so "deepseek-coder-6.7b-instruct" is "Code generation"
  // even though it also contains "instruct".
  std::string blurb = "Text generation";
  if (contains_any(about, {"code", "coder", "starcoder"}))
    blurb = "Code generation";
  else if (contains_any(about, {"vision", "-vl", "llava"}))
    blurb = "Vision + language";
  else if (contains_any(about, {"math", "reason", "-r1"}))
    blurb = "Math & reasoning";
  else if (contains_any(about, {"instruct", "chat", "-it", "sft"}))
    blurb = "Instruction-tuned chat";

  // Without a parameter count there are no metrics, and fit is "unknown".
  json entry = p ? metrics(*p, g) : json::object();
  entry["arch"] = !model_type.empty() ? model_type : arch0;
  entry["blurb"] = blurb;
  entry["compatible"] = compatible;
  entry["downloads"] = count_field(el, "downloads");
  // The caller skips every gated entry, so only false can occur here.
  entry["gated"] = false;
  entry["id"] = id;
  entry["installed"] = model_file_present(models_root, name);
  entry["likes"] = count_field(el, "likes");
  entry["name"] = name;
  entry["reason"] = reason;
  if (p) {
    entry["params_b"] = *p;
    // For example, 7.6 B gives 4.18: with 24 GiB the limit of 20.4 makes it "fits", and with 4.5
    // GiB it is "tight" (over 3.825 but within 4.5).
    const double q4 = *p * 0.55;
    entry["fit"] = q4 <= vram_gb * 0.85 ? "fits" : q4 <= vram_gb ? "tight" : "toobig";
  } else {
    entry["fit"] = "unknown";
  }
  return entry;
}

}  // namespace

std::span<const CatalogRow> builtin_catalog() { return kCatalog; }

const CatalogRow* find_catalog_row(std::string_view id) {
  for (const CatalogRow& row : kCatalog)
    if (row.id == id) return &row;
  return nullptr;
}

bool model_file_present(const std::string& models_root, std::string_view name) {
  // The error_code overload turns any filesystem error into "absent" rather than an exception.
  std::error_code ec;
  return std::filesystem::exists(models_root + "/" + std::string(name) + "/model.cbk", ec);
}

json catalog_report(const std::string& models_root, const CarbonReading& carbon) {
  json models = json::array();
  for (const CatalogRow& row : kCatalog) {
    json m = metrics(row.params_b, carbon.g_per_kwh);
    m["id"] = row.id;
    m["label"] = row.label;
    m["params_b"] = row.params_b;
    m["installed"] = model_file_present(models_root, row.id);
    models.push_back(std::move(m));
  }
  json reply = json::object();
  reply["carbon_g_per_kwh"] = r1(carbon.g_per_kwh);
  reply["carbon_source"] = carbon.source;
  reply["models"] = std::move(models);
  return reply;
}

std::string hub_query_encode(std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Only the low 8 bits are kept. After url_decode every code point is below U+0100, so "é"
  // (U+00E9) becomes %E9.
  for (char32_t c : code_points_lenient(query)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out += "%20";
    } else {
      const unsigned b = c & 0xFF;
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string hub_search_url(std::string_view query) {
  // An empty or white-space-only query falls back to "llama".
  if (trim_ws(query).empty()) query = "llama";
  return std::string(endpoints::kHubBase) + "/api/models?search=" + hub_query_encode(query) +
         "&filter=text-generation&sort=lastModified&direction=-1&limit=40"
         "&expand%5B%5D=safetensors&expand%5B%5D=downloads&expand%5B%5D=likes"
         "&expand%5B%5D=tags&expand%5B%5D=gated&expand%5B%5D=config&expand%5B%5D=lastModified";
}

double vram_gb_from_output(const std::optional<std::string>& output) {
  if (!output) return 24.0;
  std::string text = repair_utf8(*output);
  std::string_view line(text);
  // Only the first line is read, so with several GPUs this is the first one's memory.
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::optional<double> mib = parse_decimal(trim_ws(line));
  if (!mib) return 24.0;
  // The value is in MiB, kept to tenths of a GiB: 8192 gives 80 tenths, so 8.0.
  return nearest(*mib * (1.0 / 1024.0) * 10.0) / 10.0;
}

double gpu_vram_gb() {
  Command cmd;
  cmd.argv = {"nvidia-smi", "--query-gpu=memory.total", "--format=csv,noheader,nounits"};
  ProcessResult r = run_process(cmd);
  // A process that never started and one that printed no number both end at 24.0.
  return vram_gb_from_output(r.started ? std::optional<std::string>(r.out) : std::nullopt);
}

json search_from_hub_answer(std::string_view hub_answer, const std::string& models_root,
                            double vram_gb, double g) {
  json models = json::array();
  // A cut-off or empty curl output does not parse and is discarded, which leaves an empty model
  // list while vram_gb is still reported.
  json hub = parse_json_text(hub_answer);
  if (hub.is_array()) {
    for (const json& el : hub) {
      if (!el.is_object()) continue;
      auto id = el.find("id");
      if (id == el.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
      // gated is a string on restricted repositories and may be the boolean true; both are
      // skipped, and only false or a missing field passes.
      if (auto gated = el.find("gated");
          gated != el.end() && (gated->is_string() || (gated->is_boolean() && gated->get<bool>())))
        continue;
      models.push_back(hub_entry(el, models_root, vram_gb, g));
    }
  }
  json reply = json::object();
  reply["models"] = std::move(models);
  reply["vram_gb"] = vram_gb;
  return reply;
}

json search_hf(std::string_view query, const std::string& models_root, double vram_gb) {
  const double g = carbon_g_per_kwh().g_per_kwh;
  Command cmd;
  // curl is silent, follows redirects and is given at most 18 seconds; whatever it captured is
  // passed on even when it failed.
  cmd.argv = {"curl", "-sL", "--max-time", "18", "-H", "User-Agent: vantorel", hub_search_url(query)};
  ProcessResult r = run_process(cmd);
  return search_from_hub_answer(r.started ? std::string_view(r.out) : std::string_view(),
                                models_root, vram_gb, g);
}

Reply handle_catalog(Request&, ServerCtx& ctx) {
  CarbonReading carbon = carbon_g_per_kwh();
  return json_resp(dump_json(catalog_report(ctx.models_root, carbon)));
}

Reply handle_search(Request& req, ServerCtx& ctx) {
  std::string query;
  // The query is the text after the first "?", cut at any further "?": "/search?q=qwen+2.5&x=1"
  // gives "qwen 2.5", which the hub URL carries as "qwen%202.5".
  if (size_t q = req.url.find('?'); q != std::string::npos) {
    std::string_view rest = std::string_view(req.url).substr(q + 1);
    rest = rest.substr(0, rest.find('?'));
    if (std::optional<std::string> value = query_q(rest)) query = url_decode(*value);
  }
  // nvidia-smi runs again on every search request, before the hub is asked.
  const double vram_gb = gpu_vram_gb();
  return json_resp(dump_json(search_hf(query, ctx.models_root, vram_gb)));
}

}  // namespace vt::server
