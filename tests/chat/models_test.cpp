/*
 * Tests how a server finds, checks and loads model directories, each holding a model.cbk and a
 * tokenizer.json plus optional meta.json, config.json and generation_config.json side files. Each
 * test writes its directories into a fresh temporary root, calls the function under test and
 * compares the returned ids, labels, stop ids, template names or error texts. The Switching suite
 * builds its directories once and shares them, and its main test depends on call order, because
 * each switch_model call leaves its result in the same ServerCtx for the next call. The
 * memory-exhaustion test runs in a forked child so that its address-space cap binds no other test.
 */
#include "server/chat/models.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "chat_fixture.hpp"

namespace vt::server {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

// Special tokens that mark the DeepSeek chat format; the StopIds and DetectFamily cases use them.
const std::string kDsUser = "<｜User｜>";
const std::string kDsAssistant = "<｜Assistant｜>";
const std::string kDsEos = "<｜end▁of▁sentence｜>";

// A parse failure is recorded as a non-fatal expectation carrying the tokenizer's own error text,
// so the returned pointer can be null and callers dereference it unchecked.
std::unique_ptr<tok::Tokenizer> tokenizer_of(const std::string& json) {
  std::string error;
  auto t = tok::Tokenizer::from_json(json, &error);
  EXPECT_TRUE(t) << error;
  return t;
}

// The four bytes "CBK3" are no real model, so the listing tests show that listing looks only at
// which files exist, not at their contents.
void install(const fs::path& dir, const std::string& tokenizer = tiny_tokenizer({"a"})) {
  write_file(dir / "model.cbk", "CBK3");
  write_file(dir / "tokenizer.json", tokenizer);
}

// Reduces entries to (id, label) pairs so a whole listing, order included, compares in one
// expectation.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<ModelEntry>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : list) out.emplace_back(m.id, m.label);
  return out;
}

// Order is by raw bytes, so "B" (0x42) sorts before "a" (0x61) and "a" before "a-1". An empty
// string label is kept as it is, while broken meta.json or a label that is not a string falls back
// to the id.
TEST(ListModels, SortsByIdBytesAndReadsLabels) {
  TempDir root;
  install(root.path / "b");
  install(root.path / "a");
  install(root.path / "a-1");
  install(root.path / "B");
  install(root.path / "empty-label");
  write_file(root.path / "empty-label/meta.json", R"({"label":""})");
  install(root.path / "labelled");
  write_file(root.path / "labelled/meta.json", R"({"template":"chatml","label":"Nice Name"})");
  install(root.path / "bad-meta");
  write_file(root.path / "bad-meta/meta.json", R"({"label":)");
  install(root.path / "number-label");
  write_file(root.path / "number-label/meta.json", R"({"label":5})");
  // A link to an installed directory is listed under the link's own name.
  fs::create_directory_symlink(root.path / "a", root.path / "linked");

  // Not installed: a required file missing, a plain file, a dangling link.
  write_file(root.path / "no-tokenizer/model.cbk", "CBK3");
  write_file(root.path / "no-model/tokenizer.json", "{}");
  write_file(root.path / "file", "x");
  fs::create_directory(root.path / "gone");
  // The link's target is removed next, so the link dangles and must be skipped rather than
  // followed.
  fs::create_directory_symlink(root.path / "gone", root.path / "dangling");
  fs::remove(root.path / "gone");
  // Names no request could load: not UTF-8, a control character.
  install(root.path / "\xff\xfe");
  install(root.path / "tab\there");

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"B", "B"},
      {"a", "a"},
      {"a-1", "a-1"},
      {"b", "b"},
      {"bad-meta", "bad-meta"},
      {"empty-label", ""},
      {"labelled", "Nice Name"},
      {"linked", "linked"},
      {"number-label", "number-label"},
  };
  EXPECT_EQ(pairs(list_models(root.str())), expected);
}

// A root that is missing, or that is a plain file, lists nothing instead of failing.
TEST(ListModels, UnreadableRootIsEmpty) {
  TempDir root;
  EXPECT_TRUE(list_models((root.path / "missing").string()).empty());
  write_file(root.path / "plain", "x");
  EXPECT_TRUE(list_models((root.path / "plain").string()).empty());
}

// Leading or repeated dots, non-ASCII UTF-8 and spaces pass. Refused are empty, "." and "..", any
// slash, NUL (kept by giving the length 3), C0 controls, DEL, the C1 control U+009B, and bytes
// that are not UTF-8 or are a cut-off lead byte.
TEST(ValidModelId, RefusesAllButPlainNames) {
  for (const char* ok : {"a", "tinyllama", "qwen2.5-7b", "...", ".a", "é", "a b"})
    EXPECT_TRUE(valid_model_id(ok)) << ok;
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("/"), std::string("../x"), std::string("a\0b", 3),
                          std::string("a\nb"), std::string("\x1b[31m"), std::string("a\x7f"),
                          std::string("\xc2\x9b"), std::string("\xff"), std::string("\xc3")})
    EXPECT_FALSE(valid_model_id(bad)) << bad;
}

TEST(LogSafe, EscapesControlCharacters) {
  EXPECT_EQ(log_safe("plain é"), "plain é");
  EXPECT_EQ(log_safe("a\nb\r\x1b[2J\x7f"), "a\\x0ab\\x0d\\x1b[2J\\x7f");
  EXPECT_EQ(log_safe("\xc2\x9b" "1m"), "\\u009b1m");
  EXPECT_EQ(log_safe(std::string("\0", 1)), "\\x00");
  EXPECT_EQ(log_safe("\xff"), "\\xff");
}

struct StopCase {
  const char* name;
  const char* generation_config;  // null: no file
  const char* config;
  std::vector<std::string> specials;
  std::vector<std::uint32_t> expected;
};

class StopIds : public ::testing::TestWithParam<StopCase> {};

// The tokenizer's words take ids 0 to 2, so the first special token gets id 3. The expected list
// is the sorted union of every source, with each id listed once.
TEST_P(StopIds, CollectsSortedAndUnique) {
  const auto& c = GetParam();
  TempDir dir;
  if (c.generation_config) write_file(dir.path / "generation_config.json", c.generation_config);
  if (c.config) write_file(dir.path / "config.json", c.config);
  // Words "w0", "w1", "w2", then the specials from id 3.
  auto tokenizer = tokenizer_of(tiny_tokenizer({"w0", "w1", "w2"}, c.specials));
  EXPECT_EQ(collect_stop_ids(dir.str(), *tokenizer), c.expected);
}

// In list_int_and_token, the specials x, y and </s> take ids 3, 4 and 5. Id 5 then comes from both
// JSON files and from </s>, and it appears once. 4294967301 is 2^32 + 5, so only the low 32 bits
// (5) count. In every_known_token, the six known end markers are ids 3 to 8, and "<|other|>" at id
// 9 is left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopIds,
    ::testing::Values(
        StopCase{"none", nullptr, nullptr, {}, {}},
        StopCase{"list_int_and_token", R"({"eos_token_id":[5,1]})", R"({"eos_token_id":5})", {"x", "y", "</s>"}, {1, 5}},
        // config.json alone names the end of text: a model that without it
        // would run every reply to its budget.
        StopCase{"config_alone_number", nullptr, R"({"eos_token_id":4})", {}, {4}},
        StopCase{"config_alone_list", nullptr, R"({"eos_token_id":[6,4]})", {}, {4, 6}},
        StopCase{"config_adds_to_generation_config", R"({"eos_token_id":1})", R"({"eos_token_id":[2]})", {}, {1, 2}},
        StopCase{"fraction_and_negative_add_nothing", R"({"eos_token_id":2.0})", R"({"eos_token_id":-1})", {}, {}},
        StopCase{"array_skips_others", R"({"eos_token_id":[7,"x",-3,1.5,null,9]})", nullptr, {}, {7, 9}},
        StopCase{"low_32_bits", R"({"eos_token_id":4294967301})", nullptr, {}, {5}},
        StopCase{"bad_json_and_non_object", "{", "[1,2]", {"<|im_end|>"}, {3}},
        StopCase{"every_known_token", nullptr, nullptr,
                 {"<|im_end|>", "<|eot_id|>", "</s>", "<|endoftext|>", "<|EOT|>", kDsEos.c_str(), "<|other|>"},
                 {3, 4, 5, 6, 7, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FamilyCase {
  const char* name;
  std::vector<std::string> specials;
  const char* family;
};

class DetectFamily : public ::testing::TestWithParam<FamilyCase> {};

// Family comes from the tokenizer's added special tokens alone; no directory is involved.
TEST_P(DetectFamily, FromSpecialTokens) {
  auto tokenizer = tokenizer_of(tiny_tokenizer({"w"}, GetParam().specials));
  EXPECT_EQ(detect_family(*tokenizer), GetParam().family);
}

// DeepSeek needs both its User and Assistant markers and wins over "<|eot_id|>". The User marker
// alone falls through to chatml, "<|eot_id|>" beats "<|im_start|>", and "</s>" alone means zephyr.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectFamily,
    ::testing::Values(FamilyCase{"deepseek", {kDsUser, kDsAssistant, "<|eot_id|>"}, "deepseek"},
                      FamilyCase{"user_without_assistant", {kDsUser, "<|im_start|>"}, "chatml"},
                      FamilyCase{"llama3_over_chatml", {"<|im_start|>", "<|eot_id|>"}, "llama3"},
                      FamilyCase{"chatml", {"<|im_start|>"}, "chatml"},
                      FamilyCase{"zephyr", {"</s>"}, "zephyr"}),
    [](const auto& info) { return std::string(info.param.name); });

// A string "template" in meta.json is returned as written, even an unknown name. A non-string
// value or unparsable JSON falls back to detection, which gives llama3 here through "<|eot_id|>".
TEST(TemplateFamily, MetaJsonWinsWhenItNamesAText) {
  TempDir dir;
  auto tokenizer = tokenizer_of(tiny_tokenizer({"w"}, {"<|eot_id|>"}));
  EXPECT_EQ(template_family(dir.str(), *tokenizer), "llama3");
  write_file(dir.path / "meta.json", R"({"label":"x","template":"dscoder"})");
  EXPECT_EQ(template_family(dir.str(), *tokenizer), "dscoder");
  write_file(dir.path / "meta.json", R"({"template":"anything at all"})");
  EXPECT_EQ(template_family(dir.str(), *tokenizer), "anything at all");
  write_file(dir.path / "meta.json", R"({"template":3})");
  EXPECT_EQ(template_family(dir.str(), *tokenizer), "llama3");
  write_file(dir.path / "meta.json", "not json");
  EXPECT_EQ(template_family(dir.str(), *tokenizer), "llama3");
}

// UINT64_MAX stands for no limit, used when config.json is absent or unusable. Zero is accepted as
// a real limit; fractions, negatives, strings and a missing key are not.
TEST(VocabLimit, OnlyANonNegativeInteger) {
  TempDir dir;
  EXPECT_EQ(vocab_limit(dir.str()), UINT64_MAX);
  for (auto [text, expected] : std::vector<std::pair<std::string, std::uint64_t>>{
           {R"({"vocab_size":32000})", 32000},
           // A NUL byte is no JSON: the whole file counts as absent.
           {std::string("{\"vocab_size\":5}\0{", 18), UINT64_MAX},
           {R"({"vocab_size":0})", 0},
           {R"({"vocab_size":2.5})", UINT64_MAX},
           {R"({"vocab_size":-1})", UINT64_MAX},
           {R"({"vocab_size":"32000"})", UINT64_MAX},
           {R"({"other":1})", UINT64_MAX}}) {
    // The same config.json is overwritten on each pass, so each case is read on its own.
    write_file(dir.path / "config.json", text);
    EXPECT_EQ(vocab_limit(dir.str()), expected) << text;
  }
}

// Loading errors that come back as texts, before the engine is reached or
// from its error value.
TEST(LoadModel, ErrorTexts) {
  TempDir root;
  // A models root beside a directory an id must never reach.
  install(root.path / "outside");
  // The root sits one level below an installed "outside" directory, so "../outside" would reach a
  // loadable model if ids could climb out of the root.
  const std::string models = (root.path / "models").string();
  write_file(root.path / "models/no-tokenizer/model.cbk", "CBK3");
  install(root.path / "models/bad-tokenizer", "{not a tokenizer");
  install(root.path / "models/empty-cbk", tiny_tokenizer({"a"}));
  // The tokenizer stays valid and the model file is emptied, so the failure comes from the model
  // reader.
  write_file(root.path / "models/empty-cbk/model.cbk", "");

  // The string alternative of the result is an error text; anything else counts as "(loaded)".
  auto error_of = [&](const std::string& id) {
    auto r = load_model(models, id);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("(loaded)");
  };
  // Ids that are invalid and ids that simply do not exist give the same text.
  for (std::string id : {"..", "../outside", "", ".", "a/b", "nothing-here", "x\x01"})
    EXPECT_EQ(error_of(id), "unknown model '" + id + "'");
  // With no tokenizer.json, the error is the system's text for a missing file.
  EXPECT_EQ(error_of("no-tokenizer"), "No such file or directory");
  EXPECT_FALSE(error_of("bad-tokenizer").empty());
  EXPECT_NE(error_of("bad-tokenizer"), "(loaded)");
  const std::string empty = error_of("empty-cbk");
  EXPECT_FALSE(empty.empty());
  EXPECT_NE(empty, "(loaded)");
}

// Loads from files that never end (/dev/zero), with the address space capped
// so that reading them runs out of memory soon: each load is refused with an
// error text. Returns how many were not.
int load_endless_files_under_a_memory_cap() {
  TempDir root;
  const std::string tokenizer = tiny_tokenizer({"a"});
  const char* files[] = {"tokenizer.json", "generation_config.json", "config.json", "meta.json"};
  // Each file name is also a model id: its directory has that file replaced by a link to
  // /dev/zero. For names that install never wrote, remove simply finds nothing.
  for (const char* f : files) {
    install(root.path / f);
    fs::remove(root.path / f / f);
    fs::create_symlink("/dev/zero", root.path / f / f);
  }
  // The first field of statm is the process's total size in pages. The soft cap is that size plus
  // 512 MiB, and the hard limit stays unlimited so the old limit can be restored.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  const rlimit cap{pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (std::size_t{512} << 20), RLIM_INFINITY};
  rlimit before{};
  ::getrlimit(RLIMIT_AS, &before);
  ::setrlimit(RLIMIT_AS, &cap);
  int wrong = 0;
  for (const char* f : files) {
    auto r = load_model(root.str(), f);
    const std::string* err = std::get_if<std::string>(&r);
    // Only a returned "std::bad_alloc" text counts as correct; a successful load or any other
    // error is printed and counted.
    if (!err || *err != "std::bad_alloc") {
      std::fprintf(stderr, "%s: %s\n", f, err ? err->c_str() : "loaded");
      ++wrong;
    }
  }
  ::setrlimit(RLIMIT_AS, &before);
  return wrong;
}

TEST(LoadModel, FilesThatExhaustMemoryAreLoadErrors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators stop the process when memory runs out";
#endif
  // In a child, so that the cap binds no other test.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child's exit status is the count of wrong loads, so zero means success. _exit leaves
  // without running the test framework's exit handlers in the copied process.
  if (child == 0) ::_exit(load_endless_files_under_a_memory_cap());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WTERMSIG is read only for the message; its value matters only when WIFEXITED is false.
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class Switching : public ::testing::Test {
 protected:
  // Built once per suite and held through a static pointer. "good" and "other" share a 512-word
  // shape and the llama2 tokenizer, so they differ only by id.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const auto root = dir_->path;
    const std::string tokenizer = llama2_tokenizer();
    for (const char* id : {"good", "other"}) {
      write_model(root / id / "model.cbk", tiny_shape(512));
      write_file(root / id / "tokenizer.json", tokenizer);
    }
    // Cut just after its header (48 bytes and the head_dim/2 stored
    // frequencies): the reader stops with a failed check.
    fs::create_directories(root / "cut");
    // 48 + 4 * 32 + 24 = 200 bytes of the good model's file.
    write_file(root / "cut/model.cbk", read_file(root / "good/model.cbk").substr(0, 48 + 4 * 32 + 24));
    write_file(root / "cut/tokenizer.json", tokenizer);
    // Heads wider than a threadgroup: refused at load, not at the first step.
    TestModelShape wide = tiny_shape(512);
    // One head of width 2048 in both the query and key/value counts.
    wide.n_heads = wide.n_kv = 1;
    wide.head_dim = 2048;
    write_model(root / "wide-heads" / "model.cbk", wide);
    write_file(root / "wide-heads/tokenizer.json", tokenizer);
    fs::create_directories(root / "empty");
    write_file(root / "empty/model.cbk", "");
    write_file(root / "empty/tokenizer.json", tokenizer);
  }
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;

  // Each test gets a new context with no current model and its own install status.
  ServerCtx ctx() {
    ServerCtx c;
    c.models_root = dir_->str();
    c.install = std::make_shared<Locked<InstallStatus>>();
    return c;
  }
};
TempDir* Switching::dir_ = nullptr;

// The steps share c: pointer equality with good shows that no reload happened and that a failed
// switch leaves the current model in place.
TEST_F(Switching, LoadsOnceAndKeepsThePreviousModelOnFailure) {
  ServerCtx c = ctx();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(switch_model(c, "good"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "loading good ...\n");
  ASSERT_TRUE(c.current_model);
  const Loaded* good = c.current_model.get();
  EXPECT_EQ(good->name, "good");
  // zephyr, eos id 2 and no vocab limit all come from the llama2 tokenizer and the absence of side
  // files.
  EXPECT_EQ(good->template_name, "zephyr");
  EXPECT_EQ(good->eos_ids, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(good->vocab_size, UINT64_MAX);
  EXPECT_EQ(good->model->vocab_size(), 512u);

  // The same id again: nothing is done.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(switch_model(c, "good"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.current_model.get(), good);

  // A file cut after its header: the failed check is caught and reported.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(switch_model(c, "cut"), "model 'cut' is corrupt (truncated .cbk) — re-export needed");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("loading cut ...\n"));
  EXPECT_GT(err.size(), std::string("loading cut ...\n").size()) << "the check's own message is written";
  EXPECT_EQ(c.current_model.get(), good);

  ::testing::internal::CaptureStderr();
  // This refusal gets the same text as a truncated file; only stderr carries the real reason.
  EXPECT_EQ(switch_model(c, "wide-heads"), "model 'wide-heads' is corrupt (truncated .cbk) — re-export needed");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("head_dim = 2048 is too large"));
  EXPECT_EQ(c.current_model.get(), good);

  // A file too short for its magic: the engine's error value.
  auto empty = switch_model(c, "empty");
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, ::testing::StartsWith("load empty: "));
  EXPECT_EQ(c.current_model.get(), good);

  EXPECT_EQ(switch_model(c, "missing"), "load missing: unknown model 'missing'");
  EXPECT_EQ(c.current_model.get(), good);

  // The previous model still serves without loading again.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(switch_model(c, "good"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // A forward pass gives one logit for each word in the model's vocabulary.
  EXPECT_EQ(c.current_model->model->forward(1, 0).size(), 512u);

  // Another model replaces it.
  EXPECT_EQ(switch_model(c, "other"), std::nullopt);
  EXPECT_EQ(c.current_model->name, "other");
}

// The returned error keeps the raw id, while the stderr line shows the newline as \x0a, so no
// second log line can be forged. The context here has no install status.
TEST(SwitchModel, LoadingLineEscapesTheId) {
  TempDir root;
  ServerCtx c;
  c.models_root = root.str();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(switch_model(c, "evil\n[x] forged"), "load evil\n[x] forged: unknown model 'evil\n[x] forged'");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "loading evil\\x0a[x] forged ...\n");
}

}  // namespace
}  // namespace vt::server
