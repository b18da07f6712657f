// make-test-model: writes a synthetic .cbk model of a chosen version and shape
// from a seed, with a matching config.json beside it.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/check.hpp"
#include "engine/test_model.hpp"

namespace {

constexpr const char* kUsage =
    "usage: make-test-model <out.cbk> [--version 1|2|3] [--biases] [--seed N]\n"
    "         [--n_layers N] [--hidden N] [--n_heads N] [--n_kv N] [--head_dim N]\n"
    "         [--ffn N] [--vocab N] [--rope_theta X] [--rope_scale X] [--eps X]\n"
    "Writes the model file and config.json in the same directory.\n";

// Prints the reason only when one is given, then the usage text, all to stderr; the return value
// of 1 lets each caller write `return usage(...)` as the exit status.
int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "make-test-model: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 1;
}

template <class T>
bool parse(std::string_view text, T* out) {
  // Succeeds only when from_chars reports no error and consumed the whole text, so "12x" fails
  // even though 12 was read into *out, and an empty value fails too.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  return vt::run_main([&]() -> int {
    vt::TestModelShape s;
    std::string out;
    // Arguments are scanned left to right: "--biases" is the only option without a value, and any
    // argument not starting with "--" is taken as the output path, which may appear once.
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--biases") {
        s.biases = true;
        continue;
      }
      if (!arg.starts_with("--")) {
        if (!out.empty()) return usage("more than one output path");
        out = arg;
        continue;
      }
      // Every other option takes the next argv entry as its value, even when that entry itself
      // starts with "--".
      if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
      std::string_view value = argv[++i];
      bool ok = false;
      // The version must be 1 to 3, and the shape sizes must be non-negative, so 0 is accepted;
      // the seed and the float options get no range check here.
      if (arg == "--version") ok = parse(value, &s.version) && s.version >= 1 && s.version <= 3;
      else if (arg == "--seed") ok = parse(value, &s.seed);
      else if (arg == "--n_layers") ok = parse(value, &s.n_layers) && s.n_layers >= 0;
      else if (arg == "--hidden") ok = parse(value, &s.hidden) && s.hidden >= 0;
      else if (arg == "--n_heads") ok = parse(value, &s.n_heads) && s.n_heads >= 0;
      else if (arg == "--n_kv") ok = parse(value, &s.n_kv) && s.n_kv >= 0;
      else if (arg == "--head_dim") ok = parse(value, &s.head_dim) && s.head_dim >= 0;
      else if (arg == "--ffn") ok = parse(value, &s.ffn) && s.ffn >= 0;
      else if (arg == "--vocab") ok = parse(value, &s.vocab) && s.vocab >= 0;
      else if (arg == "--rope_theta") ok = parse(value, &s.rope_theta);
      else if (arg == "--rope_scale") ok = parse(value, &s.rope_scale);
      else if (arg == "--eps") ok = parse(value, &s.eps);
      else return usage("unknown option " + std::string(arg));
      if (!ok) return usage("bad value for " + std::string(arg) + ": " + std::string(value));
    }
    // An empty reason prints just the usage text.
    if (out.empty()) return usage("");
    // These cross-option rules run after all parsing, so the order of options on the command line
    // does not matter; for version 1, any rope_scale other than exactly 1.0f is rejected.
    if (s.biases && s.version != 3) return usage("--biases needs --version 3");
    if (s.rope_scale != 1.0f && s.version == 1) return usage("--rope_scale needs --version 2 or 3");

    std::uint64_t bytes = vt::write_test_model(out, s);
    // config.json goes beside the model; for a bare name such as "m.cbk" the parent path is empty,
    // so the config is written to "config.json" in the current directory.
    std::filesystem::path config = std::filesystem::path(out).parent_path() / "config.json";
    std::ofstream f(config);
    f << vt::test_model_config_json(s);
    // Closing first flushes the stream, so a failed write shows up in good() before the check.
    f.close();
    vt::check(f.good(), "cannot write " + config.string());
    std::fprintf(stderr, "wrote %s (%llu bytes) and %s\n", out.c_str(),
                 static_cast<unsigned long long>(bytes), config.c_str());
    return 0;
  });
}
