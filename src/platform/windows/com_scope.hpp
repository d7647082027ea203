#pragma once
// COM on the calling thread for the length of one operation, left again on return when this
// scope entered it.
#include <windows.h>
#include <objbase.h>

namespace mirelon_dalnik::platform::windows {

class ComScope {
 public:
  explicit ComScope(DWORD apartment) : result_(CoInitializeEx(nullptr, apartment)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // A thread that already lives in another apartment keeps it; COM works there too.
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

}  // namespace mirelon_dalnik::platform::windows
