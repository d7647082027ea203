# The cross build takes header-only libraries from the build machine (nlohmann/json, Asio): a
# folder of their headers alone, so the machine's other headers never shadow mingw-w64's, and a
# package configuration that find_package() finds there.
set(dalnik_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${dalnik_host_headers}/include)
foreach(header asio asio.hpp)
  if(EXISTS /usr/include/${header} AND NOT EXISTS ${dalnik_host_headers}/include/${header})
    file(CREATE_LINK /usr/include/${header} ${dalnik_host_headers}/include/${header} SYMBOLIC)
  endif()
endforeach()
include_directories(SYSTEM ${dalnik_host_headers}/include)
if(NOT TARGET nlohmann_json::nlohmann_json AND EXISTS /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
  file(MAKE_DIRECTORY ${dalnik_host_headers}/include ${dalnik_host_headers}/nlohmann_json)
  file(CREATE_LINK /usr/include/nlohmann ${dalnik_host_headers}/include/nlohmann SYMBOLIC)
  file(WRITE ${dalnik_host_headers}/nlohmann_json/nlohmann_jsonConfig.cmake
"if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dalnik_host_headers}/include)
endif()
")
  # The machine's own version file tells the version.
  configure_file(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake
                 ${dalnik_host_headers}/nlohmann_json/nlohmann_jsonConfigVersion.cmake COPYONLY)
  set(nlohmann_json_DIR ${dalnik_host_headers}/nlohmann_json CACHE PATH "" FORCE)
endif()
