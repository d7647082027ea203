#pragma once
// The input peer (input_peer.cpp) as a child process, spoken to over its standard input and
// output.
#include <windows.h>

#include <string>

namespace mirelon_dalnik::platform::testing_peer {

class PeerProcess {
 public:
  // Starts the peer with `arguments`; a failed start fails the test at the first read.
  explicit PeerProcess(const std::wstring& arguments);
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Ends its input and waits for it.
  ~PeerProcess();

  bool started() const { return process_ != nullptr; }
  // The next line of its output without the newline; empty at its end.
  std::string read_line();
  void write_line(const std::string& line);
  // Ends its input and waits for it to exit; its exit code.
  DWORD finish();

 private:
  HANDLE process_ = nullptr;
  HANDLE input_ = nullptr;   // our end of its standard input
  HANDLE output_ = nullptr;  // our end of its standard output
};

}  // namespace mirelon_dalnik::platform::testing_peer
