#pragma once
// What the build puts into the program: the compressed pages, the page bridge scripts and the
// default window icon. The constants are defined in sources generated from ui/ and icons/.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/context.hpp"

namespace mirelon_dalnik::config {

// One page: its key ("/settings.html"), its brotli stream and the content-security sources
// ("'sha256-...'", separated by spaces) of its inline scripts.
struct StoredPage {
  std::string_view key;
  std::string_view bytes;
  std::string_view script_hashes;
};

inline constexpr std::size_t PAGE_COUNT = 2;
extern const std::array<StoredPage, PAGE_COUNT> STORED_PAGES;

// The page bridge (defines __SHELL__), then one script per plugin that adds its namespace.
extern const std::string_view BRIDGE_CORE_SCRIPT;
extern const std::string_view AUTOSTART_BRIDGE_SCRIPT;
extern const std::string_view SHORTCUT_BRIDGE_SCRIPT;
extern const std::string_view OPENER_BRIDGE_SCRIPT;
extern const std::string_view UPDATER_BRIDGE_SCRIPT;
// The five above in the order in which every page receives them.
extern const std::array<std::string_view, 5> PAGE_SCRIPTS;

inline constexpr std::uint32_t DEFAULT_WINDOW_ICON_SIZE = 32;
// Straight RGBA rows from the top, from icons/icon.png.
extern const std::array<std::uint8_t, std::size_t{DEFAULT_WINDOW_ICON_SIZE} * DEFAULT_WINDOW_ICON_SIZE * 4>
    DEFAULT_WINDOW_ICON;

// The page table of the embedded pages, in table order, with each page's script hashes.
shell::PageTable make_page_table();

// DEFAULT_WINDOW_ICON as a picture.
shell::Image default_window_icon();

}  // namespace mirelon_dalnik::config
