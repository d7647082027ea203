#pragma once
// The plugins set-up needs, for tests: an updater that is never online and the global-shortcut
// service on a fake backend.
#include <memory>

#include "app/hotkey.hpp"
#include "platform/fake/global_shortcut_fake.hpp"
#include "platform/fake/installer_fake.hpp"
#include "update/update_check.hpp"

namespace mirelon_dalnik::testing {

inline std::shared_ptr<shell::Plugin> offline_updater() {
  return std::make_shared<update::UpdaterPlugin>(
      std::make_shared<platform::FakeInstallerService>(std::filesystem::temp_directory_path()),
      []() -> std::expected<net::HttpClient, std::string> { return std::unexpected("offline in tests"); });
}

inline std::shared_ptr<shell::Plugin> fake_shortcuts(std::shared_ptr<platform::FakeShortcutBackend> backend) {
  return app::make_global_shortcut_plugin(
      std::move(backend), [](const shell::AppHandle&, const platform::Accelerator&, platform::ShortcutState) {});
}

}  // namespace mirelon_dalnik::testing
