// Reading the fields of a tokenizer.json, failing the load with the reason.
#include "tokenizer/components.hpp"
#include "tokenizer/unicode.hpp"

namespace vt::tok {

// Every load error ends here by throwing LoadError with the message, so a call to it never
// returns.
void load_fail(std::string message) { throw LoadError{std::move(message)}; }

namespace {
// The depth is counted per thread, so loads running on different threads keep separate counts.
thread_local int g_nesting = 0;
constexpr int kMaxNesting = 64;
}  // namespace

// A constructor that throws gets no destructor call, so the increment is undone before throwing;
// otherwise the count would stay raised. For example, the 65th nested guard sees 65 > 64, restores
// the count to 64 and fails.
NestingGuard::NestingGuard() {
  if (++g_nesting > kMaxNesting) {
    --g_nesting;
    load_fail("sequences nested more than " + std::to_string(kMaxNesting) + " deep");
  }
}
NestingGuard::~NestingGuard() { --g_nesting; }

// what names the enclosing part in messages, for example "BPE model: missing field \"merges\"".
const Json& field(const Json& obj, const char* key, const char* what) {
  if (!obj.is_object()) load_fail(std::string(what) + " must be an object");
  auto it = obj.find(key);
  if (it == obj.end()) load_fail(std::string(what) + ": missing field \"" + key + "\"");
  return *it;
}

std::string string_field(const Json& obj, const char* key, const char* what) {
  const Json& v = field(obj, key, what);
  if (!v.is_string()) load_fail(std::string(what) + ": field \"" + key + "\" must be a string");
  return v.get<std::string>();
}

// In the optional readers below, an absent field and JSON null both mean "not given". A value of
// the wrong type still fails the load.
std::optional<std::string> opt_string_field(const Json& obj, const char* key, const char* what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) load_fail(std::string(what) + ": field \"" + key + "\" must be a string");
  return it->get<std::string>();
}

bool bool_field(const Json& obj, const char* key, bool def, const char* what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (!it->is_boolean()) load_fail(std::string(what) + ": field \"" + key + "\" must be true or false");
  return it->get<bool>();
}

std::uint64_t uint_field(const Json& obj, const char* key, std::uint64_t def, const char* what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  // Negative integers and floats such as 1.5 are rejected here rather than converted.
  if (!it->is_number_unsigned())
    load_fail(std::string(what) + ": field \"" + key + "\" must be a non-negative integer");
  return it->get<std::uint64_t>();
}

char32_t char_field(const Json& obj, const char* key, char32_t def, const char* what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (!it->is_string()) load_fail(std::string(what) + ": field \"" + key + "\" must be a string");
  const std::string& s = it->get_ref<const std::string&>();
  std::size_t len = 0;
  // The string passes only when the length that decode_utf8 reports in len for the first character
  // covers every byte, so an empty string or a string of two or more characters fails.
  if (s.empty() || (decode_utf8(s, 0, len), len != s.size()))
    load_fail(std::string(what) + ": field \"" + key + "\" must be exactly one character");
  return decode_utf8(s, 0, len);
}

std::string type_of(const Json& obj, const char* what) {
  return string_field(obj, "type", what);
}

}  // namespace vt::tok
