/*
 * Tests for the model catalogue and the hub search. The built-in rows are checked field for field,
 * and catalog_report is checked as it merges those rows with installed state and energy figures.
 * The routes handle_catalog and handle_search run inside FakeEnv, which fakes curl and nvidia-smi
 * and records each curl run. Most search tests call search_from_hub_answer directly with a canned
 * hub answer, a models root and a memory figure, then check fit, compatibility, blurb and which
 * elements are dropped. Tests that go through a route first reset the process-wide carbon_cache,
 * so a fresh carbon lookup always comes before the hub request.
 */
#include "server/install/catalog.hpp"

#include <gtest/gtest.h>

#include "fake_env.hpp"
#include "server/core/endpoints.hpp"
#include "server/core/process.hpp"
#include "server/http/reply.hpp"

namespace vt::server {
namespace {

using nlohmann::json;
using test::FakeEnv;
namespace fs = std::filesystem;

// The eight rows, field for field, byte for byte.
TEST(Catalog, BuiltinRows) {
  // Keeps std::string copies of each CatalogRow field, so the comparison below is by text whatever
  // string type CatalogRow holds, and a failure prints readable values.
  struct Row {
    std::string id, repo, label, template_name;
    double params_b;
  };
  const std::vector<Row> want = {
      {"tinyllama", "TinyLlama/TinyLlama-1.1B-Chat-v1.0", "TinyLlama 1.1B Chat", "zephyr", 1.1},
      {"llama2-7b-chat", "NousResearch/Llama-2-7b-chat-hf", "Llama-2 7B Chat", "llama2", 6.7},
      {"deepseek-coder-6.7b", "deepseek-ai/deepseek-coder-6.7b-instruct", "DeepSeek-Coder 6.7B", "deepseek", 6.7},
      {"codellama-7b-instruct", "codellama/CodeLlama-7b-Instruct-hf", "CodeLlama 7B Instruct", "llama2", 6.7},
      {"llama2-7b-base", "NousResearch/Llama-2-7b-hf", "Llama-2 7B base", "plain", 6.7},
      {"vicuna-7b", "lmsys/vicuna-7b-v1.5", "Vicuna 7B v1.5", "llama2", 6.7},
      {"qwen25-7b", "Qwen/Qwen2.5-7B-Instruct", "Qwen2.5 7B Instruct", "chatml", 7.6},
      {"llama31-8b", "unsloth/Meta-Llama-3.1-8B-Instruct", "Llama-3.1 8B Instruct", "llama3", 8.0},
  };
  std::vector<Row> got;
  for (const CatalogRow& r : builtin_catalog())
    got.push_back({std::string(r.id), std::string(r.repo), std::string(r.label), std::string(r.template_name),
                   r.params_b});
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(got[k].id, want[k].id) << k;
    EXPECT_EQ(got[k].repo, want[k].repo) << k;
    EXPECT_EQ(got[k].label, want[k].label) << k;
    EXPECT_EQ(got[k].template_name, want[k].template_name) << k;
    EXPECT_EQ(got[k].params_b, want[k].params_b) << k;
    // find_catalog_row must return the address of the k-th element of the built-in table itself,
    // not of a copy, so pointer equality is checked.
    EXPECT_EQ(find_catalog_row(want[k].id), &builtin_catalog()[k]) << k;
  }
}

// A model counts as installed when models/<id>/model.cbk resolves to an existing entry of any
// kind. Here llama31-8b has a file and vicuna-7b has a directory, so both are installed. qwen25-7b
// has only a dangling link, so it is not.
TEST(Catalog, RowsAndFigures) {
  FakeEnv env;
  const std::string root = env.file("models");
  // model.cbk alone is enough here (listing wants tokenizer.json too).
  FakeEnv::write(env.root() / "models/llama31-8b/model.cbk", "x");
  fs::create_directories(env.root() / "models/vicuna-7b/model.cbk");  // any kind of entry
  fs::create_directories(env.root() / "models/qwen25-7b");
  // The link's target "missing" is never created, and the expectation below leaves qwen25-7b out
  // of the installed list.
  fs::create_symlink(env.root() / "missing", env.root() / "models/qwen25-7b/model.cbk");

  // The carbon reading is given as {g per kWh, source}. Both values come back unchanged at the top
  // of the report.
  json report = catalog_report(root, {480.0, "src"});
  EXPECT_EQ(report["carbon_g_per_kwh"].get<double>(), 480.0);
  EXPECT_EQ(report["carbon_source"], "src");
  std::vector<std::string> ids, installed;
  for (const json& m : report["models"]) {
    ids.push_back(m["id"]);
    if (m["installed"].get<bool>()) installed.push_back(m["id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"tinyllama", "llama2-7b-chat", "deepseek-coder-6.7b",
                                           "codellama-7b-instruct", "llama2-7b-base", "vicuna-7b",
                                           "qwen25-7b", "llama31-8b"}));
  EXPECT_EQ(installed, (std::vector<std::string>{"vicuna-7b", "llama31-8b"}));
  // Row 0 is tinyllama at 1.1 billion parameters and 480 g/kWh. Its figures equal metrics(1.1,
  // 480) in energy_test, plus id, label, installed and params_b, and dump_json writes the keys in
  // sorted order.
  EXPECT_EQ(dump_json(report["models"][0]),
            R"({"co2_fp16_g_1m":84.0,"co2_q4_g_1m":40.0,"co2_saved_g_1m":44.0,"energy_ratio":2.1,)"
            R"("fp16_gb":2.2,"id":"tinyllama","installed":false,"kwh_saved_1m":0.092,)"
            R"("label":"TinyLlama 1.1B Chat","params_b":1.1,"q4_gb":0.6,"saved_pct":73.0})");
}

// No route is registered, so the geolocation lookup fails and the source falls back to the "?, ?"
// placeholder. The eight rows are still listed.
TEST(Catalog, Route) {
  FakeEnv env;
  // carbon_cache is shared by the whole process and keeps a reading for 1800 s, so without this
  // reset a reading cached by an earlier test would be reused.
  carbon_cache().replace(CarbonCache{});  // forget earlier lookups
  ServerCtx ctx;
  ctx.models_root = env.file("models");
  Request req;
  // The query string plays no part in the catalogue reply.
  req.url = "/catalog?x=1";
  Reply reply = handle_catalog(req, ctx);
  json body = json::parse(reply.body);
  EXPECT_EQ(body["models"].size(), 8u);
  EXPECT_EQ(body["carbon_source"], "?, ? grid average");  // nothing reachable here
}

TEST(HubSearch, QueryEncoding) {
  struct Case {
    std::string decoded;  // as url_decode gives it
    std::string sent;
  };
  for (const Case& c : std::vector<Case>{
           {"llama", "llama"},
           {" phi", "%20phi"},
           {"a~b", "a%7Eb"},
           {"Qwen2.5_x-y", "Qwen2.5_x-y"},
           {"a/b&c=d", "a%2Fb%26c%3Dd"},
           {url_decode("%C3%A9"), "%C3%A9"},   // UTF-8 bytes go back out unchanged
           {url_decode("\xC3\xA9"), "%C3%A9"},  // raw bytes in the request too
           {url_decode("a+b"), "a%20b"},
           {"\xE2\x82\xAC", "%AC"},             // a character above U+00FF: its low 8 bits
       }) {
    // Letters, digits, '.', '_' and '-' pass through unchanged. Every other byte becomes %XX in
    // upper-case hex, and that includes '~' and a space, so " phi" is sent as %20phi.
    EXPECT_EQ(hub_query_encode(c.decoded), c.sent) << c.decoded;
  }
}

// Builds the one address the fake hub route is registered under. It holds the encoded search term,
// a text-generation filter, newest first, at most 40 results, and seven expand[] fields with the
// brackets encoded as %5B%5D.
std::string hub_url(const std::string& encoded) {
  return std::string(endpoints::kHubBase) + "/api/models?search=" + encoded +
         "&filter=text-generation&sort=lastModified&direction=-1&limit=40"
         "&expand%5B%5D=safetensors&expand%5B%5D=downloads&expand%5B%5D=likes"
         "&expand%5B%5D=tags&expand%5B%5D=gated&expand%5B%5D=config&expand%5B%5D=lastModified";
}

TEST(HubSearch, RouteAsksTheHub) {
  struct Case {
    const char* url;
    const char* sent;
  };
  // Cases: a missing q, an empty q or an all-white-space q falls back to "llama", and a non-blank
  // term is sent untrimmed. Parsing stops at a second '?', so q is never found there. The key is
  // matched case for case, so "Q" is not "q".
  for (const Case& c : std::initializer_list<Case>{
           {"/search", "llama"},
           {"/search?q=", "llama"},
           {"/search?q=%20%20+", "llama"},
           {"/search?q=%A0", "llama"},          // U+00A0 is white space too
           {"/search?q=%20phi", "%20phi"},      // not trimmed
           {"/search?a=1?q=x", "llama"},        // only up to the second "?"
           {"/search?a=1&q=llama+3", "llama%203"},
           {"/search?q=~", "%7E"},
           {"/search?q=%C3%A9", "%C3%A9"},
           {"/searchx?Q=x", "llama"},
       }) {
    SCOPED_TRACE(c.url);
    FakeEnv env(/*with_gpu=*/true);
    // 8192 MiB reported by the fake tool becomes vram_gb 8.0 (8192 / 1024).
    env.set("FAKE_NVIDIA_SMI_OUTPUT", "8192\\n");
    env.route_body(hub_url(c.sent), R"([{"id":"a/b-7b"}])");
    carbon_cache().replace(CarbonCache{});  // forget earlier lookups
    ServerCtx ctx;
    ctx.models_root = env.file("models");
    Request req;
    req.url = c.url;
    json body = json::parse(handle_search(req, ctx).body);
    EXPECT_EQ(body["vram_gb"].get<double>(), 8.0);
    ASSERT_EQ(body["models"].size(), 1u);
    auto runs = env.curl_runs();
    // The carbon cache was just cleared, so the carbon lookup runs first and the hub request is
    // always the second curl run.
    ASSERT_EQ(runs.size(), 2u);  // the carbon lookup, then the hub
    // The hub request follows redirects (-L), gives up after 18 s and sends a fixed User-Agent
    // header.
    EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"-sL", "--max-time", "18", "-H",
                                                       "User-Agent: vantorel", hub_url(c.sent)}));
  }
}

// Only the first line is read, with surrounding spaces and CR trimmed. MiB is divided by 1024 and
// rounded to one decimal: 11019 / 1024 = 10.76 gives 10.8, and 24564 gives 24.0. A tool that never
// started, or output that is not a number, yields the 24.0 default.
TEST(HubSearch, GpuMemory) {
  struct Case {
    std::optional<std::string> output;
    double gb;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 24.0},
           {"", 24.0},
           {"24564\n", 24.0},
           {"8192\n", 8.0},
           {"8192\n24564\n", 8.0},
           {" 16384 \r\n", 16.0},
           {"No devices were found\n", 24.0},
           {"\xff\xfe", 24.0},
           {"11019", 10.8},
       }) {
    EXPECT_EQ(vram_gb_from_output(c.output), c.gb) << c.output.value_or("(not started)");
  }
}

// gpu_vram_gb runs nvidia-smi with the query and format flags checked below and parses its output
// as vram_gb_from_output does. Without the tool on the path it returns the 24.0 default.
TEST(HubSearch, GpuProbeRunsNvidiaSmi) {
  {
    FakeEnv env(/*with_gpu=*/true);
    env.set("FAKE_NVIDIA_SMI_OUTPUT", "24564\\n");
    env.set("FAKE_NVIDIA_SMI_LOG", env.file("smi-args"));
    EXPECT_EQ(gpu_vram_gb(), 24.0);
    // The fake tool logs one argument per line, so this is the exact argv.
    EXPECT_EQ(FakeEnv::read(env.file("smi-args")),
              "--query-gpu=memory.total\n--format=csv,noheader,nounits\n");
  }
  {
    FakeEnv env(/*with_gpu=*/true);
    env.set("FAKE_NVIDIA_SMI_OUTPUT", "12288\\n");
    EXPECT_EQ(gpu_vram_gb(), 12.0);
  }
  FakeEnv env;  // no nvidia-smi on the search path
  EXPECT_EQ(gpu_vram_gb(), 24.0);
}

// Runs a search at a fixed 480 g/kWh. The default root "/nonexistent" keeps every result
// uninstalled, and 24 GB is the default memory.
json search(const std::string& answer, const std::string& root = "/nonexistent", double vram = 24.0) {
  return search_from_hub_answer(answer, root, vram, 480.0)["models"];
}

// safetensors.total 7615616512 gives params_b 7.62. From that, fp16_gb 15.24 rounds to 15.2 and
// q4_gb 0.55 x 7.62 = 4.19 rounds to 4.2. q4 4.19 is within 85 % of 24 GB, so fit is "fits". The
// name is the id with '/' replaced by '_'. The non-string tag 3 does not stop the element from
// being kept.
TEST(HubSearch, EntryWithSize) {
  json models = search(R"([{"id":"Qwen/Qwen2.5-7B-Instruct","safetensors":{"total":7615616512},
      "downloads":100,"likes":5,"tags":["text-generation",3,"conversational"],
      "config":{"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]}}])");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(dump_json(models[0]),
            R"({"arch":"qwen2","blurb":"Instruction-tuned chat","co2_fp16_g_1m":585.0,"co2_q4_g_1m":278.0,)"
            R"("co2_saved_g_1m":307.0,"compatible":true,"downloads":100,"energy_ratio":2.1,"fit":"fits",)"
            R"("fp16_gb":15.2,"gated":false,"id":"Qwen/Qwen2.5-7B-Instruct","installed":false,)"
            R"("kwh_saved_1m":0.639,"likes":5,"name":"Qwen_Qwen2.5-7B-Instruct","params_b":7.62,)"
            R"("q4_gb":4.2,"reason":"","saved_pct":73.0})");
}

// With no size in safetensors or in the id, all size and energy keys are left out and fit is
// "unknown". downloads and likes default to 0.
TEST(HubSearch, EntryWithoutSize) {
  json models = search(R"([{"id":"someone/tinymodel","config":{"model_type":"llama"}}])");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(dump_json(models[0]),
            R"({"arch":"llama","blurb":"Text generation","compatible":true,"downloads":0,"fit":"unknown",)"
            R"("gated":false,"id":"someone/tinymodel","installed":false,"likes":0,)"
            R"("name":"someone_tinymodel","reason":""})");
}

TEST(HubSearch, SizesAndFit) {
  struct Case {
    const char* element;
    double vram;
    std::optional<double> params;
    const char* fit;
  };
  // A total of 0 or a non-number falls back to the size in the id, as in "-7b" giving 7.0. Worked
  // fits: 40 billion gives q4 22 GB, above 0.85 x 24 = 20.4 but within 24, so "tight". 70.55
  // billion gives 38.8 GB, so "toobig". For 20 billion, q4 is 11.0: at 13 GB the limit 0.85 x 13 =
  // 11.05 holds it ("fits"), at 11 GB the total is met exactly ("tight"), and at 10.99 GB it is
  // too big.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"id":"a/b","safetensors":{"total":7615616512}})", 24.0, 7.62, "fits"},
           {R"({"id":"a/b","safetensors":{"total":40000000000}})", 24.0, 40.0, "tight"},
           {R"({"id":"a/b","safetensors":{"total":70553706496}})", 24.0, 70.55, "toobig"},
           {R"({"id":"a/smollm-360m"})", 24.0, 0.36, "fits"},
           {R"({"id":"a/b-7b","safetensors":{"total":0}})", 24.0, 7.0, "fits"},
           {R"({"id":"a/b-7b","safetensors":{"total":"big"}})", 24.0, 7.0, "fits"},
           {R"({"id":"a/b","safetensors":{}})", 24.0, std::nullopt, "unknown"},
           // q4 = 0.55 p against 85 % and 100 % of the memory
           {R"({"id":"a/b-20b"})", 13.0, 20.0, "fits"},
           {R"({"id":"a/b-20b"})", 12.0, 20.0, "tight"},
           {R"({"id":"a/b-20b"})", 11.0, 20.0, "tight"},
           {R"({"id":"a/b-20b"})", 10.99, 20.0, "toobig"},
       }) {
    SCOPED_TRACE(c.element);
    json models = search(std::string("[") + c.element + "]", "/nonexistent", c.vram);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0]["fit"], c.fit);
    if (c.params) {
      EXPECT_EQ(models[0]["params_b"].get<double>(), *c.params);
      EXPECT_TRUE(models[0].contains("co2_q4_g_1m"));
    } else {
      EXPECT_FALSE(models[0].contains("params_b"));
      EXPECT_FALSE(models[0].contains("q4_gb"));
    }
  }
}

TEST(HubSearch, Compatibility) {
  struct Case {
    const char* element;
    bool compatible;
    const char* reason;
    const char* arch;
  };
  // arch is model_type when present, otherwise the first architectures entry if it is a string, so
  // [5, ...] yields "". Names are compared case for case. A supported match in either field is
  // enough, which is why phi3 with LlamaX is compatible while arch still shows phi3. An
  // unsupported arch is echoed as the reason, and no arch leaves the reason empty.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"id":"a/Llama-2-7B-GGUF","config":{"model_type":"llama"}})", false,
            "already quantized", "llama"},
           {R"({"id":"a/m-AWQ","config":{"model_type":"mistral"}})", false, "already quantized",
            "mistral"},
           {R"({"id":"a/m-4bit","config":{"model_type":"qwen2"}})", false, "already quantized",
            "qwen2"},
           {R"({"id":"a/gemma-2b","config":{"model_type":"gemma"}})", false, "gemma", "gemma"},
           {R"({"id":"a/b"})", false, "", ""},
           {R"({"id":"a/b","config":{"architectures":["MistralForCausalLM"]}})", true, "",
            "MistralForCausalLM"},
           {R"({"id":"a/b","config":{"architectures":["mistralForCausalLM"]}})", false,
            "mistralForCausalLM", "mistralForCausalLM"},
           {R"({"id":"a/b","config":{"model_type":"Llama"}})", false, "Llama", "Llama"},
           {R"({"id":"a/b","config":{"model_type":"phi3","architectures":["LlamaX"]}})", true, "",
            "phi3"},
           {R"({"id":"a/b","config":{"architectures":[5,"LlamaForCausalLM"]}})", false, "", ""},
           // Each supported architecture by its class name alone, and by its type.
           {R"({"id":"a/b","config":{"architectures":["Qwen2ForCausalLM"]}})", true, "", "Qwen2ForCausalLM"},
           {R"({"id":"a/b","config":{"architectures":["LlamaForCausalLM"]}})", true, "", "LlamaForCausalLM"},
           {R"({"id":"a/b","config":{"architectures":["qwen2ForCausalLM"]}})", false, "qwen2ForCausalLM",
            "qwen2ForCausalLM"},
           {R"({"id":"a/b","config":{"model_type":"mistral"}})", true, "", "mistral"},
           {R"({"id":"a/b","config":{"model_type":"qwen2"}})", true, "", "qwen2"},
           {R"({"id":"a/b","config":{"model_type":"qwen2_moe"}})", false, "qwen2_moe", "qwen2_moe"},
       }) {
    SCOPED_TRACE(c.element);
    json models = search(std::string("[") + c.element + "]");
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0]["compatible"], c.compatible);
    EXPECT_EQ(models[0]["reason"], c.reason);
    EXPECT_EQ(models[0]["arch"], c.arch);
  }
}

// Every quantised marker on its own, in any letter case; near misses are
// not quantised.
TEST(HubSearch, QuantisedMarkers) {
  struct Case {
    const char* id;
    bool quantised;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a/m-gguf", true},  {"a/m-gptq", true}, {"a/m-awq", true},  {"a/mbnbx", true},
           {"a/m-fp8", true},   {"a/m-int4", true}, {"a/m-int8", true}, {"a/m-4bit", true},
           {"a/m-8bit", true},  {"a/m-exl2", true}, {"a/M-GGUF", true}, {"A/M-INT8", true},
           {"a/m-4BIT", true},  {"a/mfp8", false},  {"a/m4bit", false}, {"a/m8bit", false},
           {"a/m-int", false},  {"a/m-exl", false}, {"a/m-aw", false},  {"a/m", false},
       }) {
    // Case does not matter. bnb counts anywhere in the id, as a/mbnbx shows. fp8, 4bit and 8bit
    // count only after a '-', so a/mfp8 and a/m4bit are not quantised. Truncated markers such as
    // "-int" or "-aw" do not count.
    json models = search(std::string(R"([{"id":")") + c.id + R"(","config":{"model_type":"llama"}}])");
    ASSERT_EQ(models.size(), 1u) << c.id;
    EXPECT_EQ(models[0]["compatible"], !c.quantised) << c.id;
    EXPECT_EQ(models[0]["reason"], c.quantised ? "already quantized" : "") << c.id;
  }
}

TEST(HubSearch, Blurbs) {
  struct Case {
    const char* element;
    const char* blurb;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"id":"bigcode/StarCoder2-chat"})", "Code generation"},
           {R"({"id":"a/b","tags":["coder"]})", "Code generation"},
           {R"({"id":"llava-hf/llava-1.5-7b-hf"})", "Vision + language"},
           {R"({"id":"a/Qwen2-VL-instruct"})", "Vision + language"},
           {R"({"id":"a/deepseek-r1-distill"})", "Math & reasoning"},
           {R"({"id":"a/b","tags":["math","chat"]})", "Math & reasoning"},
           {R"({"id":"a/gemma-it"})", "Instruction-tuned chat"},
           {R"({"id":"a/b","tags":["SFT"]})", "Instruction-tuned chat"},
           {R"({"id":"a/b","tags":"chat"})", "Text generation"},
           {R"({"id":"a/plain-base"})", "Text generation"},
           // Every word on its own, in the id or in a tag.
           {R"({"id":"a/mcode"})", "Code generation"},
           {R"({"id":"a/m","tags":["coder"]})", "Code generation"},
           {R"({"id":"a/starcoder"})", "Code generation"},
           {R"({"id":"a/vision"})", "Vision + language"},
           {R"({"id":"a/m","tags":["x-vl"]})", "Vision + language"},
           {R"({"id":"a/llava"})", "Vision + language"},
           {R"({"id":"a/m","tags":["math"]})", "Math & reasoning"},
           {R"({"id":"a/reasoner"})", "Math & reasoning"},
           {R"({"id":"a/m-r1"})", "Math & reasoning"},
           {R"({"id":"a/m","tags":["instruct"]})", "Instruction-tuned chat"},
           {R"({"id":"a/chat"})", "Instruction-tuned chat"},
           {R"({"id":"a/m-it"})", "Instruction-tuned chat"},
           {R"({"id":"a/m","tags":["sft"]})", "Instruction-tuned chat"},
           // The first group that matches wins.
           {R"({"id":"a/vision-code"})", "Code generation"},
           {R"({"id":"a/llava-math"})", "Vision + language"},
           {R"({"id":"a/chat-r1"})", "Math & reasoning"},
           // The id and the tags are joined by single spaces, so no word
           // spans two of them.
           {R"({"id":"a/m-","tags":["it"]})", "Text generation"},
           {R"({"id":"a/m","tags":["x-","vl"]})", "Text generation"},
           {R"({"id":"a/m","tags":["ma","th"]})", "Text generation"},
           {R"({"id":"a/m","tags":["X","CHAT"]})", "Instruction-tuned chat"},
       }) {
    // The id and the tags are searched lower-cased, so "CHAT" matches. Tags count only when they
    // form an array: the string "chat" falls through to "Text generation".
    EXPECT_EQ(search(std::string("[") + c.element + "]")[0]["blurb"], c.blurb) << c.element;
  }
}

TEST(HubSearch, ElementsLeftOut) {
  // Elements are dropped when gated is true or any string, when the id is not a non-empty string,
  // or when the element is not an object. A negative or fractional count becomes 0, and gated
  // false or null is written as false.
  json models = search(R"([
      {"id":"keep/false","gated":false},
      {"id":"keep/null","gated":null},
      {"id":"drop/true","gated":true},
      {"id":"drop/auto","gated":"auto"},
      {"id":"drop/manual","gated":"manual"},
      {"id":""},
      {"id":5},
      {"name":"no-id"},
      "text",
      7,
      {"id":"keep/absent","downloads":-5,"likes":1.5}])");
  std::vector<std::string> ids;
  for (const json& m : models) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"keep/false", "keep/null", "keep/absent"}));
  EXPECT_EQ(models[2]["downloads"], 0);
  EXPECT_EQ(models[2]["likes"], 0);
  EXPECT_EQ(models[0]["gated"], false);
}

TEST(HubSearch, NoUsableAnswer) {
  // Anything but a single JSON array yields no models, only the memory figure. "[1] [2]" fails
  // because of its trailing content.
  for (const char* answer : {"", "not json", R"({"error":"rate limited"})", "[1] [2]"}) {
    json reply = search_from_hub_answer(answer, "/x", 16.0, 480.0);
    EXPECT_EQ(dump_json(reply), R"({"models":[],"vram_gb":16.0})") << answer;
  }
}

// A hub answer longer than a captured run keeps counts as no answer, even
// when it is valid JSON.
TEST(HubSearch, OversizedAnswerIsNoAnswer) {
  struct Case {
    size_t size;  // bytes of the answer
    size_t models;
  };
  const std::string element = R"([{"id":"a/b-7b"}])";
  // An answer of exactly kMaxCapturedOutput bytes is still parsed, and one byte more yields no
  // models.
  for (const Case& c : std::initializer_list<Case>{{kMaxCapturedOutput, 1}, {kMaxCapturedOutput + 1, 0}}) {
    SCOPED_TRACE(c.size);
    FakeEnv env;
    const std::string answer = env.file("answer.json");
    // Trailing spaces pad the answer to the wanted size while keeping it valid JSON.
    FakeEnv::write(answer, element + std::string(c.size - element.size(), ' '));
    env.route(hub_url("llama"), {{"body_file", answer}});
    carbon_cache().replace(CarbonCache{});  // forget earlier lookups
    // The empty query falls back to "llama", which is the address the route was registered under.
    json reply = search_hf("", env.file("models"), 24.0);
    EXPECT_EQ(reply["models"].size(), c.models);
  }
}

TEST(HubSearch, Installed) {
  FakeEnv env;
  // The hub id org/name maps to the folder org_name under the models root.
  FakeEnv::write(env.root() / "models/org_name/model.cbk", "x");
  json models = search(R"([{"id":"org/name"},{"id":"org/other"}])", env.file("models"));
  EXPECT_EQ(models[0]["installed"], true);
  EXPECT_EQ(models[1]["installed"], false);
}

}  // namespace
}  // namespace vt::server
