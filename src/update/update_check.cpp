/*
 * Runs the update check as a coroutine: it finds the updater plugin and its settings, builds an
 * updater, asks for a newer release, and downloads and installs it only when one exists and can be
 * installed here. startup_update_task runs that check and calls restart_app only for an Installed
 * outcome.
 */
#include "update/update_check.hpp"

#include "base/fatal.hpp"
#include "config/app_config.hpp"
#include "update/install.hpp"
#include "update/updater.hpp"

namespace mirelon_dalnik::update {

UpdaterPlugin::UpdaterPlugin(std::shared_ptr<platform::InstallerService> installer, ClientFactory make_client)
    : installer_(std::move(installer)), make_client_(std::move(make_client)) {}

std::string UpdaterPlugin::name() const { return std::string(config::UPDATER_PLUGIN); }

runtime::Task<std::expected<UpdateResult, std::string>> check_and_install_update(shell::AppHandle app) {
  auto plugin = app.plugin<UpdaterPlugin>();
  // A missing plugin stops the program instead of returning an error.
  if (!plugin) fatal("updater service registered", "no UpdaterPlugin was added to the shell");
  const auto& context = app.context();
  auto found_settings = context.config.plugins.find(std::string(config::UPDATER_PLUGIN));
  // Without an entry for the updater, a null JSON value is passed on as its settings.
  nlohmann::ordered_json settings =
      found_settings == context.config.plugins.end() ? nlohmann::ordered_json() : *found_settings;
  auto updater = build_updater(
      settings, context.package.version, [app] { app.cleanup_before_exit(); }, plugin->client_factory());
  if (!updater) co_return std::unexpected(update_error_text(updater.error()));

  auto release = co_await find_update(*updater);
  if (!release) co_return std::unexpected(update_error_text(release.error()));
  // An empty optional means no newer release, which returns a default UpdateResult.
  if (!*release) co_return UpdateResult{};
  // An installer that cannot be started here is not downloaded at all.
  if (!plugin->installer().available()) co_return UpdateResult{UpdateOutcome::NotInstallable, (*release)->version};

  auto bytes = co_await download_update(*updater, **release);
  if (!bytes) co_return std::unexpected(update_error_text(bytes.error()));

  // install_update checks availability again and, on a real system, ends the process while
  // starting the installer, so the line after it runs only when the starter returns.
  auto installed = install_update(as_bytes(*bytes), (*release)->version, plugin->installer(), updater->exit_cleanup);
  if (!installed) co_return std::unexpected(update_error_text(installed.error()));
  co_return UpdateResult{UpdateOutcome::Installed, (*release)->version};
}

runtime::Task<void> startup_update_task(shell::AppHandle app,
                                        std::function<void(const shell::AppHandle&)> restart_app) {
  // restart_app is reached only when install_update returned after starting the installer.
  auto result = co_await check_and_install_update(app);
  // Nothing to install, a release that cannot be installed here and every failure end the
  // start-up check without a word.
  if (result && result->outcome == UpdateOutcome::Installed) restart_app(app);
}

}  // namespace mirelon_dalnik::update
