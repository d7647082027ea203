#pragma once
// Names and texts of the built-in configuration that other modules use: identity, window labels,
// pages and the updater's settings.
#include <string_view>

#include "config/settings.hpp"

namespace mirelon_dalnik::config {

inline constexpr std::string_view PRODUCT_NAME = "Mirelon Dalnik";
inline constexpr std::string_view PACKAGE_NAME = "mirelon-dalnik";
inline constexpr std::string_view PUBLISHER_NAME = "Quelmark LLC";
inline constexpr std::string_view APP_DESCRIPTION = "Mirelon Dalnik: push-to-talk dictation for Windows";

// Window labels: the settings window and the HUD.
inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view HUD_WINDOW = "hud";

// Pages of the two windows, relative to the pages' origin.
inline constexpr std::string_view SETTINGS_PAGE = "settings.html";
inline constexpr std::string_view HUD_PAGE = "hud.html";

// The content policy of the program's own pages: their own inline scripts only (the shell adds
// their hashes to script-src), inline styles and pictures drawn in the page, and no frames,
// plugins, workers, forms, connections or foreign scripts at all.
inline constexpr std::string_view PAGE_CONTENT_POLICY =
    "default-src 'none'; script-src; style-src 'unsafe-inline'; img-src data:; font-src data:; "
    "frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// The updater's entry in the plugin map and the keys of its settings object.
inline constexpr std::string_view UPDATER_PLUGIN = "updater";
inline constexpr std::string_view UPDATER_ENDPOINTS_KEY = "endpoints";
inline constexpr std::string_view UPDATER_PUBKEY_KEY = "pubkey";
inline constexpr std::string_view UPDATER_WINDOWS_KEY = "windows";
inline constexpr std::string_view UPDATER_INSTALL_MODE_KEY = "installMode";
inline constexpr std::string_view UPDATE_INSTALL_MODE = "passive";

}  // namespace mirelon_dalnik::config
