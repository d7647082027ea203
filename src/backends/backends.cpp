/*
 * Assembles the Linux desktop program. It installs the Secret Service, PulseAudio, X11 clipboard
 * and XTest key-input services process-wide, then fills ProgramParts with factories for the HTTP
 * client, page table, app context, GTK backend, D-Bus single-instance claim and plugins. Those
 * factories run later, when the program calls them, and the plugin factory carries the prepared
 * environment along.
 */
#include "backends/backends.hpp"

#include "app/command_services.hpp"
#include "app/dictation.hpp"
#include "app/hotkey.hpp"
#include "app/token.hpp"
#include "audio/capture_thread.hpp"
#include "config/app_config.hpp"
#include "config/app_context.hpp"
#include "config/embedded.hpp"
#include "platform/clipboard.hpp"
#include "platform/key_input.hpp"
#include "platform/linux/audio_capture_pulse.hpp"
#include "platform/linux/autostart_xdg.hpp"
#include "platform/linux/clipboard_x11.hpp"
#include "platform/linux/credentials_secret.hpp"
#include "platform/linux/global_shortcut_x11.hpp"
#include "platform/linux/installer_linux.hpp"
#include "platform/linux/key_input_x11.hpp"
#include "platform/linux/opener_gio.hpp"
#include "platform/linux/session_instance_dbus.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "update/update_check.hpp"

namespace mirelon_dalnik::backends {

app::ProgramParts desktop_parts() {
  // First, while the process has one thread: what GTK and WebKit read from the environment.
  auto own_environment = shell::prepare_gtk_environment();
  // The system services behind the program's own code; each is opened on first use.
  app::set_credential_store(platform::make_secret_service_store());
  audio::set_capture_service(platform::make_pulse_capture_service());
  platform::set_clipboard_service(platform::make_x11_clipboard_service());
  platform::set_key_simulation_service(platform::make_xtest_key_input_factory());

  app::ProgramParts parts;
  parts.build_http_client = [] { return net::build_http_client(); };
  parts.make_page_table = config::make_page_table;
  parts.build_app_context = config::build_app_context;
  parts.make_backend = shell::make_gtk_backend;
  // The claim is made under config::APP_IDENTIFIER, the same key the Windows build passes to its
  // own claim.
  parts.claim_session_instance = [] { return platform::claim_dbus_session_instance(config::APP_IDENTIFIER); };
  // The environment prepared at the start moves into this factory and is handed to the GIO URL
  // opener; none of the plugins is built until make_plugins is called.
  parts.make_plugins = [own_environment = std::move(own_environment)] {
    return std::vector<std::shared_ptr<shell::Plugin>>{
        std::make_shared<update::UpdaterPlugin>(platform::make_linux_installer_service()),
        std::make_shared<app::UrlOpenerPlugin>(platform::make_gio_url_opener(own_environment)),
        std::make_shared<app::LaunchAtLoginPlugin>(platform::make_xdg_autostart(std::string(config::PRODUCT_NAME))),
        app::make_global_shortcut_plugin(platform::make_x11_shortcut_backend(), app::on_hotkey),
    };
  };
  return parts;
}

}  // namespace mirelon_dalnik::backends
