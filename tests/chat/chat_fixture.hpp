// Model directories written at test time: tiny engine models, real and
// hand-made tokenizer files, side files.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/test_model.hpp"

namespace vt::server::testing_support {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vt-chat-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string str() const { return path.string(); }
};

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A WordLevel tokenizer whose vocabulary holds `words` (ids from 0) and the
// added special tokens `specials` after them.
inline std::string tiny_tokenizer(const std::vector<std::string>& words,
                                  const std::vector<std::string>& specials = {}) {
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string vocab, added;
  int id = 0;
  for (const auto& w : words) {
    vocab += (id ? "," : "") + quote(w) + ":" + std::to_string(id);
    ++id;
  }
  for (const auto& s : specials) {
    vocab += (id ? "," : "") + quote(s) + ":" + std::to_string(id);
    added += std::string(added.empty() ? "" : ",") + "{\"id\":" + std::to_string(id) + ",\"content\":" + quote(s) +
             ",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":true}";
    ++id;
  }
  return "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":[" + added +
         "],\"normalizer\":null,\"pre_tokenizer\":{\"type\":\"WhitespaceSplit\"},\"post_processor\":null,"
         "\"decoder\":null,\"model\":{\"type\":\"WordLevel\",\"vocab\":{" + vocab + "},\"unk_token\":" +
         quote(words.at(0)) + "}}";
}

// A small model shape: quick to write and to run, any vocabulary that is a
// multiple of 256.
inline TestModelShape tiny_shape(std::int32_t vocab, std::uint64_t seed = 7) {
  TestModelShape s;
  s.version = 3;
  s.n_layers = 1;
  s.vocab = vocab;
  s.seed = seed;
  return s;
}

inline void write_model(const fs::path& p, const TestModelShape& shape) {
  fs::create_directories(p.parent_path());
  write_test_model(p.string(), shape);
}

inline std::string llama2_tokenizer() { return read_file(VT_LLAMA2_TOKENIZER); }

}  // namespace vt::server::testing_support
