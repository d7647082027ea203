/*
 * Assembles the shell's whole AppContext from compile-time constants: both window definitions, the
 * content policy, bundle and version-resource data, the updater plugin's settings, the embedded
 * icon and scripts, and the permission data. APP_VERSION is parsed first, and the parsed parts
 * feed both the numeric version resource and the package record. The manifests are stored in the
 * context before the permission table is resolved from that stored copy, so both describe the same
 * data.
 */
#include "config/app_context.hpp"

#include <string>
#include <utility>

#include "base/fatal.hpp"
#include "base/semver.hpp"
#include "config/embedded.hpp"
#include "config/permissions.hpp"

namespace mirelon_dalnik::config {
namespace {

constexpr std::string_view FRONTEND_DIST = "../ui";
constexpr std::string_view ICON_ICO = "icons/icon.ico";
constexpr std::string_view ICON_PNG = "icons/icon.png";
constexpr std::string_view VERSION_COMPANY = "mirelon";
// Raw manifest fragment naming the common-controls assembly; bundle_settings copies it unchanged
// into bundle.manifest_dependency.
constexpr std::string_view COMMON_CONTROLS_DEPENDENCY =
    R"(<dependency><dependentAssembly><assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" )"
    R"(version="6.0.0.0" processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*" />)"
    R"(</dependentAssembly></dependency>)";

shell::WindowDefinition main_window() {
  shell::WindowDefinition window;
  window.label = MAIN_WINDOW;
  window.url = SETTINGS_PAGE;
  window.title = std::string(PRODUCT_NAME);
  window.width = 440;
  window.height = 640;
  window.center = true;
  window.resizable = false;
  window.maximizable = false;
  return window;
}

// No title: the shell's default, never seen as the window has no title bar.
shell::WindowDefinition hud_window() {
  shell::WindowDefinition window;
  window.label = HUD_WINDOW;
  window.url = HUD_PAGE;
  window.width = 360;
  window.height = 64;
  window.resizable = false;
  window.closable = false;
  window.focus = false;
  // Created hidden and without focus, so it stays out of sight and does not take focus until
  // shown.
  window.visible = false;
  window.decorations = false;
  window.transparent = true;
  window.always_on_top = true;
  window.skip_taskbar = true;
  window.shadow = false;
  return window;
}

nlohmann::ordered_json updater_settings() {
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  // Produces {"endpoints":[UPDATE_ENDPOINT],"pubkey":...,"windows":{"installMode":"passive"}};
  // ordered_json keeps the keys in this insertion order.
  settings[UPDATER_ENDPOINTS_KEY] = nlohmann::ordered_json::array({std::string(UPDATE_ENDPOINT)});
  settings[UPDATER_PUBKEY_KEY] = std::string(UPDATE_PUBLIC_KEY);
  nlohmann::ordered_json windows = nlohmann::ordered_json::object();
  windows[UPDATER_INSTALL_MODE_KEY] = std::string(UPDATE_INSTALL_MODE);
  settings[UPDATER_WINDOWS_KEY] = std::move(windows);
  return settings;
}

shell::BundleSettings bundle_settings(const SemVer& version) {
  shell::BundleSettings bundle;
  bundle.active = true;
  bundle.icons = {std::string(ICON_ICO), std::string(ICON_PNG)};
  // No publisher in the bundle; PUBLISHER_NAME appears only in the package record.
  bundle.publisher.reset();
  auto& resource = bundle.version_resource;
  resource.company = VERSION_COMPANY;
  resource.file_description = PRODUCT_NAME;
  resource.product_name = PRODUCT_NAME;
  resource.file_version = APP_VERSION;
  resource.product_version = APP_VERSION;
  // Each part is cast to 16 bits, so a part above 65535 wraps; for example, major 65536 becomes 0.
  // The fourth part is always 0, so 1.2.3-beta gives 1,2,3,0.
  resource.numeric_version[0] = static_cast<std::uint16_t>(version.major);
  resource.numeric_version[1] = static_cast<std::uint16_t>(version.minor);
  resource.numeric_version[2] = static_cast<std::uint16_t>(version.patch);
  resource.numeric_version[3] = 0;
  bundle.manifest_dependency = COMMON_CONTROLS_DEPENDENCY;
  return bundle;
}

}  // namespace

shell::AppContext build_app_context(shell::PageTable pages) {
  // The parsed version is used twice below: for the numeric version resource and for the package
  // record.
  auto version = parse_semver(APP_VERSION);
  if (!version) fatal("the built-in version must be a semantic version", version.error());

  shell::AppContext context;
  shell::Config& config = context.config;
  config.identity = {std::string(PRODUCT_NAME), std::string(APP_VERSION), std::string(APP_IDENTIFIER)};
  // Main settings window first, then the HUD; their labels match the windows named in the
  // capabilities.
  config.windows = {main_window(), hud_window()};
  // Page and security settings keep the shell's defaults (the bridge as __SHELL__, no extra
  // headers, no prototype freezing, no asset protocol, no isolation, no capabilities of the
  // configuration's own) but for the content policy, which lets the pages run only themselves.
  config.security = shell::SecuritySettings{};
  config.security.csp = std::string(PAGE_CONTENT_POLICY);
  config.tray_icon = false;
  config.other_platform_settings = false;
  config.build.frontend_dist = FRONTEND_DIST;
  config.bundle = bundle_settings(*version);
  config.plugins = nlohmann::ordered_json::object();
  config.plugins[UPDATER_PLUGIN] = updater_settings();

  context.pages = std::move(pages);
  context.default_window_icon = default_window_icon();
  context.manifests = manifest_table();
  // Must follow the manifests assignment: permission_table resolves the capabilities against
  // context.manifests, and a reference that resolves to nothing is fatal.
  context.permissions = permission_table(context.manifests);
  // The five bridge scripts, in PAGE_SCRIPTS order with the core bridge first, because the plugin
  // scripts add to the namespace it defines.
  context.page_scripts.assign(PAGE_SCRIPTS.begin(), PAGE_SCRIPTS.end());
  context.app_icon.reset();
  context.tray_icon.reset();
  // Package record in field order: product name, parsed version, publisher, description, package
  // name.
  context.package = {std::string(PRODUCT_NAME), *version, std::string(PUBLISHER_NAME), std::string(APP_DESCRIPTION),
                     std::string(PACKAGE_NAME)};
  return context;
}

}  // namespace mirelon_dalnik::config
