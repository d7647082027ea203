/*
 * Runs the input peer as a child process, joined by two anonymous pipes for its standard input and
 * output, while its standard error is shared with the test. read_line takes one byte at a time up
 * to a newline and drops carriage returns. write_line appends a newline. finish() closes our end
 * of the child's input so the peer sees end of input, waits for it to exit and returns its exit
 * code. The destructor calls finish() and then closes the output pipe, so lines must be written
 * before finish().
 */
#include "peer_process.hpp"

#include "wine_path.hpp"

namespace mirelon_dalnik::platform::testing_peer {
namespace {

// The peer sits beside the test; CMake names it by its Linux path, which Wine sees under Z:.
std::wstring peer_path() { return mirelon_dalnik::test::wine_path(INPUT_PEER_PATH); }

}  // namespace

PeerProcess::PeerProcess(const std::wstring& arguments) {
  // Made inheritable so the child can take its ends; our ends are made non-inheritable below, or
  // the child would hold the write end of its own input and never see it end.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child_input = nullptr, child_output = nullptr;
  // An early return leaves process_ null, so started() is false.
  if (!CreatePipe(&child_input, &input_, &inheritable, 0)) return;
  if (!CreatePipe(&output_, &child_output, &inheritable, 0)) return;
  SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_input;
  startup.hStdOutput = child_output;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring path = peer_path();
  // The path is quoted so a path with spaces stays one word; the arguments follow as given.
  std::wstring command = L"\"" + path + L"\" " + arguments;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    process_ = info.hProcess;
    CloseHandle(info.hThread);
  }
  // Only the child holds its ends now, so its exit ends our reads.
  CloseHandle(child_input);
  CloseHandle(child_output);
}

PeerProcess::~PeerProcess() {
  finish();
  if (output_) CloseHandle(output_);
}

std::string PeerProcess::read_line() {
  std::string line;
  char c;
  DWORD read = 0;
  // One byte per read, so nothing past the newline is consumed; once the child exits and its end
  // closes, ReadFile stops and the line read so far is returned.
  while (output_ && ReadFile(output_, &c, 1, &read, nullptr) && read == 1) {
    if (c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  return line;
}

void PeerProcess::write_line(const std::string& line) {
  std::string with_newline = line + "\n";
  DWORD written = 0;
  if (input_) WriteFile(input_, with_newline.data(), static_cast<DWORD>(with_newline.size()), &written, nullptr);
}

DWORD PeerProcess::finish() {
  if (input_) {
    CloseHandle(input_);
    input_ = nullptr;
  }
  // Without a process (never started, or already finished) the result is 0xFFFFFFFF, so the
  // destructor's second call does nothing more.
  if (!process_) return static_cast<DWORD>(-1);
  // Waits with no timeout, so a peer that never exits holds the test.
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  CloseHandle(process_);
  process_ = nullptr;
  return code;
}

}  // namespace mirelon_dalnik::platform::testing_peer
