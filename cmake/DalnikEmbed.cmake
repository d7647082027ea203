# dalnik_embed_bytes(<header> <namespace> NAME path [NAME path ...]): a generated header with each
# file's bytes as `inline constexpr std::string_view NAME`. Made at configure time; CMake looks
# again when a file changes.
function(dalnik_embed_bytes header namespace)
  set(body "#pragma once\n// Generated from files of the source tree; do not edit.\n#include <string_view>\n\nnamespace ${namespace} {\n\n")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name path)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    string(APPEND body "inline constexpr std::string_view ${name}{\"${escaped}\", ${size}};\n")
  endwhile()
  string(APPEND body "\n}  // namespace ${namespace}\n")
  # Written through a copy so the header keeps its time stamp when nothing changed.
  file(WRITE ${header}.tmp "${body}")
  configure_file(${header}.tmp ${header} COPYONLY)
endfunction()
