// forward: feeds tokens to a model at positions 0, 1, 2, ... and writes the
// logits of every position to standard output as little-endian f32 values
// (tokens × vocabulary), nothing else.
#include <bit>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/check.hpp"
#include "engine/model.hpp"

int main(int argc, char** argv) {
  return vt::run_main([&]() -> int {
    if (argc < 3) {
      std::fputs("usage: forward <model.cbk> <token> [<token> ...]\n", stderr);
      return 1;
    }
    std::vector<std::size_t> tokens;
    // Each argument must parse entirely as an unsigned decimal number, so "12x" and "-1" are
    // rejected.
    for (int i = 2; i < argc; ++i) {
      std::string_view text = argv[i];
      std::size_t tok = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), tok);
      if (ec != std::errc() || end != text.data() + text.size()) {
        std::fprintf(stderr, "forward: not a token id: %s\n", argv[i]);
        return 1;
      }
      tokens.push_back(tok);
    }
    // The caches are sized to the token count, because positions run only from 0 to count - 1.
    auto loaded = vt::Model::load_cbk(argv[1], tokens.size());
    if (auto* err = std::get_if<vt::LoadError>(&loaded)) {
      std::fprintf(stderr, "load %s: %s\n", argv[1], err->message.c_str());
      return 1;
    }
    vt::Model& model = *std::get<std::unique_ptr<vt::Model>>(loaded);
    // The floats are written raw, so the output is little-endian only on a little-endian host.
    // This assertion makes the build fail on any other host.
    static_assert(std::endian::native == std::endian::little);
    for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
      // Each position produces one row of vocabulary-size floats, and the rows are written in
      // position order.
      std::vector<float> logits = model.forward(tokens[pos], pos);
      vt::check(std::fwrite(logits.data(), sizeof(float), logits.size(), stdout) == logits.size(),
                "forward: writing the logits failed");
    }
    // The flush is checked so that a failure in the buffered final write is reported instead of
    // lost.
    vt::check(std::fflush(stdout) == 0, "forward: writing the logits failed");
    return 0;
  });
}
