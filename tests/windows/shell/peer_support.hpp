#pragma once
// What the tests and their peer programs share: where a peer writes its record, and the record's
// form (UTF-8 fields, each ended by a NUL: the command line, the program's own path, then each
// argument).
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mirelon_dalnik::platform::test {

inline constexpr const wchar_t* RECORD_VARIABLE = L"DALNIK_SHELL_PEER_RECORD";

struct PeerRecord {
  std::string command_line;
  std::string executable;
  std::vector<std::string> arguments;
};

}  // namespace mirelon_dalnik::platform::test
