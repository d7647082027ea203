#pragma once
// The update check that start-up and the settings page's "Check now" run, and the updater
// service it relies on.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/installer.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "update/http.hpp"

namespace mirelon_dalnik::update {

// The updater service added to the shell: its settings come from the plugin map of the
// application configuration; it carries the platform's way to start an installer.
class UpdaterPlugin final : public shell::Plugin {
 public:
  using ClientFactory = std::function<std::expected<net::HttpClient, std::string>()>;

  // `make_client` builds the updater's HTTPS client for each check; tests point it at their CA.
  explicit UpdaterPlugin(std::shared_ptr<platform::InstallerService> installer,
                         ClientFactory make_client = build_updater_client);
  std::string name() const override;
  platform::InstallerService& installer() const { return *installer_; }
  const ClientFactory& client_factory() const { return make_client_; }

 private:
  std::shared_ptr<platform::InstallerService> installer_;
  ClientFactory make_client_;
};

// What a check that did not fail came to.
enum class UpdateOutcome {
  NothingToInstall,  // no release newer than this program
  Installed,         // only where the install step returns
  // A newer release exists but this system cannot start its installer: nothing was downloaded.
  NotInstallable,
};

struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::NothingToInstall;
  std::string version;  // of the release found, for NotInstallable and Installed
};

runtime::Task<std::expected<UpdateResult, std::string>> check_and_install_update(shell::AppHandle app);

// The start-up check: an installed update restarts the program through `restart_app` (which
// does not return); nothing to install or a failure ends it quietly.
runtime::Task<void> startup_update_task(shell::AppHandle app, std::function<void(const shell::AppHandle&)> restart_app);

}  // namespace mirelon_dalnik::update
