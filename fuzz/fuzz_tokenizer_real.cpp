// Encode and decode on the real tokenizer files: any text encodes to ids that
// all have tokens, and decodes back to the text as the file's normalizer
// leaves it, unless a special token stands in the text; arbitrary id lists
// decode without fault.
//
// Input: [file][mode][payload...]; mode even: payload is text; odd: payload
// is little-endian 32-bit ids.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

#include "fuzz_support.hpp"
#include "server/http/reply.hpp"
#include "tokenizer/tokenizer.hpp"

namespace {

enum class Roundtrip { exact, nfc, metaspace };

struct Real {
  std::string name;
  std::unique_ptr<vt::tok::Tokenizer> tok;
  Roundtrip roundtrip;
  std::vector<std::uint32_t> specials;
};

std::vector<Real>& files() {
  static std::vector<Real> all;
  return all;
}

// NFC by length, so that NUL characters in the text count too.
std::string nfc(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(text);
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return r;
}

bool has_special(const Real& r, const std::vector<std::uint32_t>& ids) {
  for (std::uint32_t id : ids) {
    for (std::uint32_t s : r.specials) {
      if (id == s) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = VT_TOKENIZER_DIR;
  // What decode(encode(text)) gives back for each file: its normalizer and
  // decoder decide.
  const std::pair<const char*, Roundtrip> known[] = {
      {"llama3", Roundtrip::exact}, {"deepseek_v3", Roundtrip::exact},
      {"qwen3", Roundtrip::nfc}, {"llama2", Roundtrip::metaspace}};
  for (const auto& [name, rt] : known) {
    const std::string path = dir + "/tokenizer-" + name + "/models/tokenizer.json";
    std::string text = vt::fuzz::read_file(path);
    if (text.empty()) {
      std::fprintf(stderr, "fuzz_tokenizer_real: %s is missing; skipped\n", path.c_str());
      continue;
    }
    std::string error;
    auto tok = vt::tok::Tokenizer::from_json(text, &error);
    if (!tok) vt::fuzz::finding("a real tokenizer file does not load: " + error);
    Real r{name, std::move(tok), rt, {}};
    r.specials = r.tok->special_ids();
    files().push_back(std::move(r));
  }
  vt::fuzz::expect(!files().empty(), "no real tokenizer file found under " + dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Real& r = files()[data[0] % files().size()];
  std::string_view payload(reinterpret_cast<const char*>(data + 2), size - 2);

  if (data[1] % 2 == 1) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) {
      std::uint32_t v;
      std::memcpy(&v, payload.data() + i, 4);
      ids.push_back(v % 4 == 0 ? v : v % 160000);
    }
    std::string text = r.tok->decode(ids);
    vt::fuzz::expect(vt::server::valid_utf8(text), r.name + ": decode gave text that is not UTF-8");
    return 0;
  }

  std::vector<std::uint32_t> ids;
  std::string error;
  const bool utf8 = vt::server::valid_utf8(payload);
  if (!r.tok->encode(payload, ids, &error)) {
    vt::fuzz::expect(!utf8, r.name + ": valid UTF-8 text could not be encoded: " + error);
    return 0;
  }
  for (std::uint32_t id : ids) {
    vt::fuzz::expect(r.tok->id_to_token(id).has_value(), r.name + ": encode gave an id without a token");
  }
  std::string back = r.tok->decode(ids);
  if (!utf8 || has_special(r, ids)) return 0;
  switch (r.roundtrip) {
    case Roundtrip::exact:
      vt::fuzz::expect(back == payload, r.name + ": decode(encode(text)) differs from the text");
      break;
    case Roundtrip::nfc:
      vt::fuzz::expect(back == nfc(payload), r.name + ": decode(encode(text)) differs from NFC(text)");
      break;
    case Roundtrip::metaspace:
      // The metaspace mark itself decodes as a space.
      if (payload.find("\u2581") == std::string_view::npos) {
        vt::fuzz::expect(back == payload, r.name + ": decode(encode(text)) differs from the text");
      }
      break;
  }
  return 0;
}
