/*
 * Assembles the Windows program's parts around a given shell backend. It installs the WinCred,
 * WASAPI, Win32 clipboard and Win32 key-input services, then fills ProgramParts. With connection
 * settings, both the service HTTP client and the updater client are built from them; without, each
 * uses its default builder. Launch at login is a per-user registry value that starts this
 * executable.
 */
#include "app/command_services.hpp"
#include "app/dictation.hpp"
#include "app/hotkey.hpp"
#include "app/token.hpp"
#include "audio/capture_thread.hpp"
#include "backends/windows_parts.hpp"
#include "base/fatal.hpp"
#include "config/app_config.hpp"
#include "config/app_context.hpp"
#include "config/embedded.hpp"
#include "platform/autostart_registry.hpp"
#include "platform/clipboard.hpp"
#include "platform/key_input.hpp"
#include "platform/windows/audio_capture_wasapi.hpp"
#include "platform/windows/clipboard_win32.hpp"
#include "platform/windows/credentials_wincred.hpp"
#include "platform/windows/folders_win32.hpp"
#include "platform/windows/global_shortcut_win32.hpp"
#include "platform/windows/installer_win32.hpp"
#include "platform/windows/key_input_win32.hpp"
#include "platform/windows/opener_win32.hpp"
#include "platform/windows/registry_win32.hpp"
#include "platform/windows/session_instance_win32.hpp"
#include "update/http.hpp"
#include "update/update_check.hpp"

namespace mirelon_dalnik::backends {

namespace {

// The launch-at-login value starts this very executable.
std::string own_executable() {
  // Without its own path the launch value cannot be written: fatal ends the process on the UI
  // thread and throws FatalStop elsewhere.
  auto path = platform::windows::executable_path();
  if (!path) fatal("executable path", path.error());
  // u8string holds char8_t, so the code units are copied one by one into a UTF-8 std::string.
  auto text = path->u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

app::ProgramParts windows_parts(std::function<std::unique_ptr<shell::Backend>()> make_backend,
                                std::optional<net::ClientOptions> connection) {
  // The system services behind the program's own code; each is opened on first use.
  app::set_credential_store(platform::make_wincred_store());
  audio::set_capture_service(platform::make_wasapi_capture_service());
  platform::set_clipboard_service(platform::make_win32_clipboard_service());
  // The function itself is passed here, where the Linux build calls its maker to get a factory.
  platform::set_key_simulation_service(platform::make_win32_key_input);

  app::ProgramParts parts;
  parts.claim_session_instance = [] { return platform::claim_win32_session_instance(config::APP_IDENTIFIER); };
  // The updater's default factory, replaced below only when connection settings are given.
  update::UpdaterPlugin::ClientFactory updater_client = update::build_updater_client;
  if (connection) {
    // The options are copied into each lambda, so they outlive this call.
    parts.build_http_client = [connection] { return net::build_http_client_with(*connection); };
    updater_client = [connection] { return update::build_updater_client_with(*connection); };
  } else {
    parts.build_http_client = [] { return net::build_http_client(); };
  }
  parts.make_page_table = config::make_page_table;
  parts.build_app_context = config::build_app_context;
  parts.make_backend = std::move(make_backend);
  // Captures the updater factory chosen above by value; own_executable runs only when the plugins
  // are built.
  parts.make_plugins = [updater_client] {
    return std::vector<std::shared_ptr<shell::Plugin>>{
        std::make_shared<update::UpdaterPlugin>(platform::make_win32_installer_service(), updater_client),
        std::make_shared<app::UrlOpenerPlugin>(platform::make_win32_url_opener()),
        std::make_shared<app::LaunchAtLoginPlugin>(std::make_shared<platform::RegistryLaunchAtLogin>(
            platform::make_win32_user_registry(), std::string(config::PRODUCT_NAME), own_executable())),
        app::make_global_shortcut_plugin(platform::make_win32_shortcut_backend(), app::on_hotkey),
    };
  };
  return parts;
}

}  // namespace mirelon_dalnik::backends
