#pragma once
// The built-in configuration record the shell consumes: identity, windows, page settings,
// updater settings, package information, permission data, pages and page scripts.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"
#include "shell/acl.hpp"
#include "shell/pages.hpp"

namespace mirelon_dalnik::shell {

// A picture as straight (not premultiplied) RGBA rows from the top.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

// One window of the window table; the initialisers are the shell's defaults.
struct WindowDefinition {
  std::string label{};
  std::string url{};                   // page path inside the page table, relative to the pages' origin
  std::optional<std::string> title{};  // none: the shell's default title
  double width = 800;
  double height = 600;
  bool create = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool operator==(const WindowDefinition&) const = default;
};

inline constexpr std::string_view DEFAULT_WINDOW_TITLE = "Shell App";

struct SecuritySettings {
  std::string global_object = "__SHELL__";  // name of the page bridge in every page
  std::optional<std::string> csp;           // none: no content-security policy
  std::optional<std::string> dev_csp;
  std::map<std::string, std::string> headers;  // extra response headers for the pages
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_scope;
  bool isolation = false;
  std::vector<std::string> capabilities;
};

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct BuildSettings {
  std::string frontend_dist;  // pages folder, relative to the configuration
};

struct VersionResource {
  std::string company;
  std::string file_description;
  std::string product_name;
  std::string file_version;
  std::string product_version;
  std::uint16_t numeric_version[4] = {0, 0, 0, 0};
};

struct BundleSettings {
  bool active = true;
  std::vector<std::string> icons;
  std::optional<std::string> publisher;
  VersionResource version_resource;
  std::string manifest_dependency;  // the one dependency of the executable's application manifest
};

struct Config {
  AppIdentity identity;
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  bool tray_icon = false;
  bool other_platform_settings = false;
  BuildSettings build;
  BundleSettings bundle;
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();  // plugin name -> settings
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string publisher;
  std::string description;
  std::string package_name;
};

struct AppContext {
  Config config;
  PageTable pages;
  Image default_window_icon;
  std::optional<Image> app_icon;
  std::optional<Image> tray_icon;
  PackageInfo package;
  ManifestTable manifests;
  PermissionTable permissions;
  std::vector<std::string_view> page_scripts;
};

}  // namespace mirelon_dalnik::shell
