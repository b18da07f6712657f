// config.toml reader: any text is either refused with a reason or read into a
// Config that the writer turns into a file reading back to the same Config.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "server/admin/config_store.hpp"
#include "server/http/reply.hpp"

using namespace vt::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ConfigParse parsed = parse_config(text);
  if (!parsed.config) {
    vt::fuzz::expect(!parsed.error.empty(), "a refused configuration names no reason");
    return 0;
  }
  std::string written = config_to_toml(*parsed.config);
  vt::fuzz::expect(valid_utf8(written), "the written configuration is not UTF-8");
  ConfigParse again = parse_config(written);
  if (!again.config) vt::fuzz::finding("the written configuration does not read back: " + again.error);
  vt::fuzz::expect(*again.config == *parsed.config, "the written configuration reads back different");
  vt::fuzz::expect(config_to_toml(*again.config) == written, "writing is not stable");
  return 0;
}
