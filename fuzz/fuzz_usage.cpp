// usage.json reader: any text is either refused or read into counters that
// the writer stores as a text reading back to the same counters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "server/core/usage.hpp"
#include "server/http/reply.hpp"

using namespace vt::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<UsageMap> parsed = parse_usage(text);
  if (!parsed) return 0;
  vt::fuzz::expect(valid_utf8(text), "a text that is not UTF-8 was read");
  std::string written = usage_json(*parsed);
  std::optional<UsageMap> again = parse_usage(written);
  vt::fuzz::expect(again.has_value(), "the written usage file does not read back");
  vt::fuzz::expect(*again == *parsed, "the written usage file reads back different");
  return 0;
}
