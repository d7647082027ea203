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

// The updater's entry in the plugin map and the keys of its settings object.
inline constexpr std::string_view UPDATER_PLUGIN = "updater";
inline constexpr std::string_view UPDATER_ENDPOINTS_KEY = "endpoints";
inline constexpr std::string_view UPDATER_PUBKEY_KEY = "pubkey";
inline constexpr std::string_view UPDATER_WINDOWS_KEY = "windows";
inline constexpr std::string_view UPDATER_INSTALL_MODE_KEY = "installMode";
inline constexpr std::string_view UPDATE_INSTALL_MODE = "passive";

}  // namespace mirelon_dalnik::config
