#pragma once
// Helpers of the shell tests: the built programs' Windows paths, a scratch folder, starting a
// program and reading a peer's record.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "peer_support.hpp"
#include "wait_until.hpp"
#include "wine_path.hpp"

namespace mirelon_dalnik::platform::test {

// Generous: the CI machine has two loaded cores and Wine starts programs slowly.
inline constexpr DWORD WAIT_LIMIT_MS = 120'000;

inline std::filesystem::path windows_path(std::string_view linux_path) {
  return mirelon_dalnik::test::wine_path(linux_path);
}

// Waits until `done` holds or the limit passes; true if it held.
template <typename Condition>
bool wait_until(Condition done) {
  return mirelon_dalnik::test::wait_until(done, std::chrono::milliseconds(WAIT_LIMIT_MS));
}

// Runs a command line to its end; its exit code, or none when it did not start or end in time.
inline std::optional<DWORD> run_to_end(std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return std::nullopt;
  CloseHandle(process.hThread);
  std::optional<DWORD> code;
  DWORD exit_code = 0;
  if (WaitForSingleObject(process.hProcess, WAIT_LIMIT_MS) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process.hProcess, &exit_code))
    code = exit_code;
  CloseHandle(process.hProcess);
  return code;
}

inline PeerRecord parse_record(const std::string& bytes) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (auto end = bytes.find('\0'); end != std::string::npos; start = end + 1, end = bytes.find('\0', start))
    fields.push_back(bytes.substr(start, end - start));
  PeerRecord record;
  if (fields.size() > 0) record.command_line = fields[0];
  if (fields.size() > 1) record.executable = fields[1];
  if (fields.size() > 2) record.arguments.assign(fields.begin() + 2, fields.end());
  return record;
}

// The record a peer writes (renamed into place whole), once it is there.
inline std::optional<PeerRecord> await_record(const std::filesystem::path& path) {
  if (!wait_until([&] { return std::filesystem::exists(path); })) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return parse_record(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// A fresh folder under the temporary folder, with the record variable pointing into it for every
// program started from here on; both go at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    static int count = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("dalnik-shell-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count));
    std::filesystem::create_directories(path_);
    SetEnvironmentVariableW(RECORD_VARIABLE, record().c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    SetEnvironmentVariableW(RECORD_VARIABLE, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path record() const { return path_ / "record"; }

 private:
  std::filesystem::path path_;
};

inline std::wstring quoted(const std::filesystem::path& path) { return L"\"" + path.native() + L"\""; }

}  // namespace mirelon_dalnik::platform::test
