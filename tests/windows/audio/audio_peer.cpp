// audio_peer RESULT_PATH EVENT_NAME: writes "device" or "none" to RESULT_PATH, after whether
// the capture service finds a default capture device, then sets the named event.
#include <windows.h>

#include <fstream>
#include <string>

#include "platform/windows/audio_capture_wasapi.hpp"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring result_path = argv[1];
  const bool found = mirelon_dalnik::platform::make_wasapi_capture_service()->open_default_capture_device() != nullptr;
  // Written beside and renamed, so the test never reads half a result.
  const std::wstring partial = result_path + L".partial";
  {
    std::ofstream out(partial.c_str(), std::ios::binary | std::ios::trunc);
    out << (found ? "device" : "none");
    if (!out) return 1;
  }
  if (!MoveFileExW(partial.c_str(), result_path.c_str(), MOVEFILE_REPLACE_EXISTING)) return 1;
  HANDLE done = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
  if (!done) return 1;
  SetEvent(done);
  CloseHandle(done);
  return 0;
}
