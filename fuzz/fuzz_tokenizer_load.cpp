// Tokenizer loader: any tokenizer.json text either loads or is refused with a
// reason. A loaded tokenizer encodes the text after the file (input: file
// text, a NUL byte, text) and decodes its ids and arbitrary ones; every id it
// gives has a token.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tokenizer/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view file = input.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  std::string error;
  auto tok = vt::tok::Tokenizer::from_json(file, &error);
  if (!tok) {
    vt::fuzz::expect(!error.empty(), "a refused tokenizer file names no reason");
    return 0;
  }
  std::vector<std::uint32_t> ids;
  std::string encode_error;
  if (tok->encode(text, ids, &encode_error)) {
    for (std::uint32_t id : ids) {
      vt::fuzz::expect(tok->id_to_token(id).has_value(), "encode gave an id without a token");
    }
    (void)tok->decode(ids);
    // Every prefix, as the generation loop decodes them.
    for (std::size_t n = 0; n < ids.size() && n < 64; ++n) (void)tok->decode({ids.data(), n});
  } else {
    vt::fuzz::expect(!encode_error.empty(), "a failed encode names no reason");
  }
  // Ids taken from the text's bytes: some inside the vocabulary, some far
  // outside it.
  std::vector<std::uint32_t> arbitrary;
  for (std::size_t i = 0; i + 4 <= text.size() && arbitrary.size() < 64; i += 4) {
    std::uint32_t v;
    std::memcpy(&v, text.data() + i, 4);
    arbitrary.push_back(v % 8 == 0 ? v : v % 1024);
  }
  (void)tok->decode(arbitrary);
  for (std::uint32_t id : arbitrary) {
    if (auto token = tok->id_to_token(id)) {
      auto back = tok->token_to_id(*token);
      vt::fuzz::expect(back.has_value(), "a token's text does not look up");
    }
  }
  return 0;
}
