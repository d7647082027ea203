#include "platform/windows/opener_win32.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/com_scope.hpp"
#include "platform/windows/win32_text.hpp"

namespace mirelon_dalnik::platform {
namespace {

using windows::system_error_text;

constexpr std::string_view NOT_OPENED = "The URL could not be opened: ";
constexpr std::string_view NUL_IN_URL = "The URL holds a NUL character.";
constexpr std::string_view URL_NOT_UTF8 = "The URL is not valid UTF-8.";

// ShellExecute's own result codes, as the system error codes that describe them.
DWORD error_code_of(INT_PTR result) {
  switch (result) {
    case 0:
      return ERROR_OUTOFMEMORY;
    case SE_ERR_SHARE:
      return ERROR_SHARING_VIOLATION;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
      return ERROR_NO_ASSOCIATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
      return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND:
      return ERROR_DLL_NOT_FOUND;
    default:  // file or path not found, access denied, out of memory, bad format: the same numbers
      return static_cast<DWORD>(result);
  }
}

class Win32UrlOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open_in_browser(std::string_view url) override {
    if (url.find('\0') != std::string_view::npos) return std::unexpected(std::string(NUL_IN_URL));
    auto wide = windows::to_wide(url);
    if (!wide) return std::unexpected(std::string(URL_NOT_UTF8));
    auto opened = windows::shell_open(*wide, nullptr);
    if (!opened) return std::unexpected(std::string(NOT_OPENED) + opened.error());
    return {};
  }
};

}  // namespace

namespace windows {

std::expected<void, std::string> shell_open(const std::wstring& file, const std::wstring* parameters) {
  // The shell may hand the request to extensions that need COM on this thread.
  ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, L"open", file.c_str(), parameters ? parameters->c_str() : nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return std::unexpected(system_error_text(error_code_of(result)));
  return {};
}

}  // namespace windows

std::shared_ptr<UrlOpener> make_win32_url_opener() { return std::make_shared<Win32UrlOpener>(); }

}  // namespace mirelon_dalnik::platform
