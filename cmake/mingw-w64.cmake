# Cross build for 64-bit Windows with Debian's mingw-w64; the test programs run under Wine.
# Use with -DDALNIK_PLATFORM=windows (tests/windows/run does both).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DALNIK_MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix variants: the win32 thread model has no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${DALNIK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DALNIK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DALNIK_MINGW_TRIPLET}-windres)

# The libraries cross-built from Debian's sources (tools/windows/deps.sh) sit in their own prefix.
if(NOT DALNIK_WINDOWS_DEPS)
  set(DALNIK_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix)
endif()
get_filename_component(DALNIK_WINDOWS_DEPS ${DALNIK_WINDOWS_DEPS} ABSOLUTE)
set(DALNIK_WINDOWS_DEPS ${DALNIK_WINDOWS_DEPS} CACHE PATH "Prefix of the cross-built libraries")
set(CMAKE_FIND_ROOT_PATH ${DALNIK_WINDOWS_DEPS} /usr/${DALNIK_MINGW_TRIPLET})
list(APPEND CMAKE_PREFIX_PATH ${DALNIK_WINDOWS_DEPS})
# pkg-config looks at that prefix only, never at the build machine's own libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${DALNIK_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the executables import only system DLLs. GCC 12's libstdc++ for mingw also
# defines the C++23 inline std::type_info::operator== out of line (GCC PR 110572); both copies
# are the same code, so the linker may keep either.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# Debian ships no /usr/bin/wine64; the 64-bit loader lives here (`wine` is only a wrapper).
find_program(DALNIK_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT DALNIK_WINE64)
  find_program(DALNIK_WINE64 NAMES wine64 wine)
endif()
if(DALNIK_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DALNIK_WINE64})
endif()
