// The resources of the built mirelon-dalnik.exe and of its installer, read as Windows reads them
// (version record, application manifest, icon groups), and the program's windows showing the icon.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.hpp"
#include "config/embedded.hpp"
#include "platform/windows/win32_text.hpp"
#include "recording_host.hpp"
#include "shell/webview2/webview2_internal.hpp"
#include "wine_path.hpp"

namespace mirelon_dalnik {
namespace {

using test::wine_path;

constexpr int ICON_SIDE = 32;
// The resource types by number, for the wide functions.
const LPCWSTR GROUP_ICON = reinterpret_cast<LPCWSTR>(RT_GROUP_ICON);
const LPCWSTR MANIFEST = reinterpret_cast<LPCWSTR>(RT_MANIFEST);

std::wstring widen(std::string_view text) { return platform::windows::to_wide(text).value(); }

shell::AppContext context() { return config::build_app_context(shell::PageTable{}); }

// A file's resources, without running any of its code.
struct ResourceFile {
  explicit ResourceFile(const std::wstring& path)
      : module(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
  ~ResourceFile() {
    if (module) FreeLibrary(module);
  }
  ResourceFile(const ResourceFile&) = delete;
  ResourceFile& operator=(const ResourceFile&) = delete;

  std::vector<std::wstring> names(LPCWSTR type) const {
    std::vector<std::wstring> found;
    EnumResourceNamesW(
        module, type,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) -> BOOL {
          auto& list = *reinterpret_cast<std::vector<std::wstring>*>(out);
          list.push_back(IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<std::uintptr_t>(name)) : name);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&found));
    return found;
  }
  std::string_view bytes(LPCWSTR type, LPCWSTR name) const {
    HRSRC found = FindResourceW(module, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module, found);
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found)};
  }

  HMODULE module;
};

// An icon's colour pixels as straight RGBA rows from the top.
std::vector<std::uint8_t> rgba_of(HICON icon, int side) {
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return {};
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(format.bmiHeader);
  format.bmiHeader.biWidth = side;
  format.bmiHeader.biHeight = -side;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 4);
  HDC screen = GetDC(nullptr);
  const int rows = GetDIBits(screen, info.hbmColor, 0, side, pixels.data(), &format, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  if (rows != side) return {};
  for (std::size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  return pixels;
}

// The 32 x 32 picture of a file's first icon group, the one Explorer shows.
std::vector<std::uint8_t> first_icon_pixels(const ResourceFile& file) {
  auto groups = file.names(GROUP_ICON);
  if (groups.empty()) return {};
  const std::wstring& first = groups.front();
  LPCWSTR name = first[0] == L'#' ? MAKEINTRESOURCEW(std::stoi(first.substr(1))) : first.c_str();
  HICON icon = static_cast<HICON>(LoadImageW(file.module, name, IMAGE_ICON, ICON_SIDE, ICON_SIDE, 0));
  auto pixels = rgba_of(icon, ICON_SIDE);
  if (icon) DestroyIcon(icon);
  return pixels;
}

const std::vector<std::uint8_t> DEFAULT_ICON(config::DEFAULT_WINDOW_ICON.begin(), config::DEFAULT_WINDOW_ICON.end());

class ProgramResourcesTest : public testing::Test {
 protected:
  const std::wstring path = wine_path(PROGRAM_EXE);
  ResourceFile program{path};
};

// The version record holds the values of the program's own configuration record.
TEST_F(ProgramResourcesTest, VersionRecordIsThePrograms) {
  const auto bundle = context().config.bundle.version_resource;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> record(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, record.data()));

  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  const auto& n = bundle.numeric_version;
  const DWORD high = MAKELONG(n[1], n[0]), low = MAKELONG(n[3], n[2]);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ((std::vector<DWORD>{fixed->dwFileVersionMS, fixed->dwFileVersionLS, fixed->dwProductVersionMS,
                                fixed->dwProductVersionLS}),
            (std::vector<DWORD>{high, low, high, low}));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // One translation: language neutral, the Unicode code page.
  ASSERT_TRUE(VerQueryValueW(record.data(), L"\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(static_cast<const WORD*>(value)[0], 0x0000);
  EXPECT_EQ(static_cast<const WORD*>(value)[1], 1200);

  struct Text {
    const wchar_t* key;
    std::string expected;
  };
  const Text texts[] = {{L"CompanyName", bundle.company},
                        {L"FileDescription", bundle.file_description},
                        {L"ProductName", bundle.product_name},
                        {L"FileVersion", bundle.file_version},
                        {L"ProductVersion", bundle.product_version}};
  for (const Text& text : texts) {
    const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + text.key;
    ASSERT_TRUE(VerQueryValueW(record.data(), key.c_str(), &value, &length)) << "no " << key;
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), widen(text.expected)) << key;
  }
}

// The manifest is the common controls dependency and per-monitor dpi awareness (PerMonitorV2, with
// the older per-monitor form where that is unknown), so that the windows are sharp on every screen.
TEST_F(ProgramResourcesTest, ManifestDependsOnCommonControlsSixAndIsAwareOfEachMonitorsDpi) {
  ASSERT_TRUE(program.module);
  EXPECT_EQ(program.names(MANIFEST), (std::vector<std::wstring>{L"#1"}));
  std::string text(program.bytes(MANIFEST, MAKEINTRESOURCEW(1)));
  // Without the line breaks and indentation between elements.
  std::string flat;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    flat += text[i];
  }
  EXPECT_EQ(flat, R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                  R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">)" +
                      context().config.bundle.manifest_dependency +
                      R"(<application xmlns="urn:schemas-microsoft-com:asm.v3"><windowsSettings>)"
                      R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)"
                      R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">)"
                      R"(PerMonitorV2, PerMonitor</dpiAwareness></windowsSettings></application></assembly>)");
}

// The one icon group holds 16, 32, 48 and 256 pixel pictures; the 32 pixel one is the windows' icon.
TEST_F(ProgramResourcesTest, FirstIconGroupIsTheProgramIcon) {
  ASSERT_TRUE(program.module);
  EXPECT_EQ(program.names(GROUP_ICON), (std::vector<std::wstring>{L"#1"}));
  std::string_view group = program.bytes(GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), 6u);
  // The group's header, then 14 bytes per picture: width and height first (0 for 256).
  const auto count = static_cast<std::uint8_t>(group[4]);
  ASSERT_EQ(group.size(), 6u + 14u * count);
  std::vector<int> sides;
  for (std::size_t i = 0; i < count; ++i) {
    const auto side = static_cast<std::uint8_t>(group[6 + 14 * i]);
    sides.push_back(side == 0 ? 256 : side);
  }
  EXPECT_EQ(sides, (std::vector<int>{16, 32, 48, 256}));
  EXPECT_EQ(first_icon_pixels(program), DEFAULT_ICON);
}

TEST(InstallerResourcesTest, InstallerShowsTheProgramIcon) {
  ResourceFile installer{wine_path(INSTALLER_EXE)};
  ASSERT_TRUE(installer.module);
  EXPECT_EQ(first_icon_pixels(installer), DEFAULT_ICON);
}

// Both windows of the window table, made as the shell makes them, show the program's icon.
TEST(WindowIconTest, WindowsShowTheProgramIcon) {
  ResourceFile program{wine_path(PROGRAM_EXE)};
  const auto program_icon = first_icon_pixels(program);
  ASSERT_EQ(program_icon.size(), DEFAULT_ICON.size());
  auto runtime = std::make_shared<shell::webview2::Runtime>();
  runtime->queue = std::move(*shell::webview2::UiQueue::create());
  const auto made = context();
  for (auto definition : made.config.windows) {
    // Found by a title of this test's own.
    definition.title = "icon test " + definition.label;
    shell::test::RecordingHost host;
    host.keep_open = false;
    auto window = shell::webview2::create_frame(runtime, definition, made.default_window_icon, {}, host);
    ASSERT_TRUE(window.has_value()) << window.error();
    HWND frame = FindWindowW(L"MirelonDalnikWindow", widen(*definition.title).c_str());
    ASSERT_TRUE(frame) << definition.label;
    for (WPARAM kind : {ICON_BIG, ICON_SMALL}) {
      auto icon = reinterpret_cast<HICON>(SendMessageW(frame, WM_GETICON, kind, 0));
      EXPECT_EQ(rgba_of(icon, ICON_SIDE), program_icon) << definition.label << " icon " << kind;
    }
  }
}

}  // namespace
}  // namespace mirelon_dalnik
