// tokenize <tokenizer.json>           UTF-8 text on stdin -> JSON array of ids
// tokenize <tokenizer.json> --decode  JSON array of ids on stdin -> the text
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/check.hpp"
#include "tokenizer/tokenizer.hpp"

namespace {

int usage() {
  std::cerr << "usage: tokenize <tokenizer.json> [--decode]\n";
  return 1;
}

// Reads in 64 KiB chunks; the final short chunk makes read() fail, so the gcount test keeps those
// last bytes and stops only when a read returns nothing.
std::string read_all(std::istream& in) {
  std::string out;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
  return out;
}

// The buffer is sized by seeking to the end; if tellg fails it returns -1 and the buffer stays
// empty, and resizing to gcount drops any bytes that could not be read.
std::string read_file(std::ifstream& in) {
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  in.seekg(0, std::ios::beg);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

int run(int argc, char** argv) {
  bool decode = false;
  // Only two forms are accepted: the path alone, or the path followed by exactly "--decode".
  if (argc == 3 && std::string(argv[2]) == "--decode") decode = true;
  else if (argc != 2) return usage();

  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::cerr << "tokenize: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string error;
  auto tok = vt::tok::Tokenizer::from_json(read_file(file), &error);
  if (!tok) {
    std::cerr << "tokenize: " << error << "\n";
    return 1;
  }
  std::string input = read_all(std::cin);

  if (decode) {
    // With exceptions off, malformed JSON yields a discarded value that is not an array, so it
    // falls into the same error as valid JSON of the wrong type.
    auto j = nlohmann::json::parse(input, nullptr, false);
    if (!j.is_array()) {
      std::cerr << "tokenize: standard input must hold one JSON array of token ids\n";
      return 1;
    }
    std::vector<std::uint32_t> ids;
    for (const auto& v : j) {
      // Negative numbers, floats and values above the 32-bit limit are rejected before the
      // narrowing get, so no id wraps around.
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        std::cerr << "tokenize: token ids must be integers from 0 to 4294967295\n";
        return 1;
      }
      ids.push_back(v.get<std::uint32_t>());
    }
    std::string text = tok->decode(ids);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }

  std::vector<std::uint32_t> ids;
  if (!tok->encode(input, ids, &error)) {
    std::cerr << "tokenize: " << error << "\n";
    return 1;
  }
  // Writes a compact array such as "[5,17,3]" with a trailing newline; if encoding yields no ids,
  // the output is "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += "]\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return vt::run_main([&] { return run(argc, argv); });
}
