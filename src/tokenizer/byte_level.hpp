// The byte-to-character map of byte-level models: printable bytes stand for
// themselves, the others for characters from U+0100 up.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vt::tok {

struct ByteLevelMap {
  std::array<char32_t, 256> byte_char{};
  std::array<std::string, 256> byte_utf8;
  // Character to byte for the 256 mapped characters (all below U+0144).
  std::array<std::int16_t, 0x144> char_byte{};
};

const ByteLevelMap& byte_level_map();

}  // namespace vt::tok
