# Builds the pages into one C++ source: each page's /*@include NAME*/ markers
# are replaced by web/shared/NAME, its <!--@header ...--> marker by the shared
# header bar, and every asset becomes a byte array (raw string literals have
# length limits; byte arrays keep the bytes exact).
#
# Inputs: SRC (web/ directory), OUT (the .cpp to write), PAGES_DIR (where the
# assembled pages are also written, for inspection).

set(assets
  "chat_page:chat.html"
  "login_page:login.html"
  "settings_page:settings.html"
  "usage_page:usage.html"
  "models_page:models.html"
  "api_page:docs.html"
  "help_page:help.html"
  "openapi_spec:openapi.json")

# The header bar of web/shared/header.html for the page marker
#   <!--@header title="HEADING" current="/PATH" [key_links]-->
# optionally followed by the page's own header items (placed before the
# navigation) and <!--@end header-->. The link to PATH is marked current;
# without key_links the admin links lose their class "kl" (only pages that
# carry the admin key rewrite them).
function(expand_header file text_var)
  set(text "${${text_var}}")
  set(tools "")
  if(text MATCHES "<!--@header ([^>]*)-->\n(.*)<!--@end header-->\n")
    set(tools "${CMAKE_MATCH_2}")
  elseif(NOT text MATCHES "<!--@header ([^>]*)-->\n")
    return()
  endif()
  set(marker "${CMAKE_MATCH_0}")
  set(args "${CMAKE_MATCH_1}")
  string(REGEX MATCH "title=\"([^\"]+)\"" found "${args}")
  set(title "${CMAKE_MATCH_1}")
  string(REGEX MATCH "current=\"([^\"]+)\"" found "${args}")
  set(current "${CMAKE_MATCH_1}")
  if(title STREQUAL "" OR current STREQUAL "")
    message(FATAL_ERROR "${file}: the header marker needs a title and a current link")
  endif()

  file(READ "${SRC}/shared/header.html" header)
  string(CONFIGURE "${header}" header @ONLY)  # fills @title@ and @tools@
  if(NOT args MATCHES "(^| )key_links( |$)")
    string(REPLACE " class=\"kl\"" "" header "${header}")
  endif()
  set(unmarked "${header}")
  string(REPLACE "<a href=\"${current}\" class=\"kl\">" "<a href=\"${current}\" class=\"kl on\">" header "${header}")
  string(REPLACE "<a href=\"${current}\">" "<a href=\"${current}\" class=\"on\">" header "${header}")
  if(header STREQUAL unmarked)
    message(FATAL_ERROR "${file}: the header has no link to ${current}")
  endif()
  string(REPLACE "${marker}" "${header}" text "${text}")
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

set(cpp "// Generated from web/ by web/embed.cmake; do not edit.\n#include \"server/http/pages.hpp\"\n\nnamespace vt::server {\nnamespace {\n")
set(funcs "")
file(MAKE_DIRECTORY "${PAGES_DIR}")
foreach(entry IN LISTS assets)
  string(REPLACE ":" ";" pair "${entry}")
  list(GET pair 0 func)
  list(GET pair 1 file)
  file(READ "${SRC}/${file}" text)
  # Resolve the include markers; a marker naming a missing file fails the build.
  while(text MATCHES "/\\*@include ([A-Za-z0-9_.-]+)\\*/")
    set(marker "${CMAKE_MATCH_0}")
    set(part "${SRC}/shared/${CMAKE_MATCH_1}")
    if(NOT EXISTS "${part}")
      message(FATAL_ERROR "${file}: included file ${part} does not exist")
    endif()
    file(READ "${part}" part_text)
    string(REPLACE "${marker}" "${part_text}" text "${text}")
  endwhile()
  expand_header("${file}" text)
  file(WRITE "${PAGES_DIR}/${file}" "${text}")
  file(READ "${PAGES_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the array into lines of 16 bytes (CMake regexes have no {n}).
  string(REPEAT "0x..," 16 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" bytes "${bytes}")
  string(APPEND cpp "const unsigned char ${func}_bytes[${size}] = {\n${bytes}\n};\n")
  string(APPEND funcs "std::string_view ${func}() {\n  return {reinterpret_cast<const char*>(${func}_bytes), sizeof ${func}_bytes};\n}\n")
endforeach()
string(APPEND cpp "}  // namespace\n\n${funcs}\n}  // namespace vt::server\n")

# Rewrite only when the text changed, so an unrelated build step does not
# recompile the library.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL cpp)
  file(WRITE "${OUT}" "${cpp}")
endif()
