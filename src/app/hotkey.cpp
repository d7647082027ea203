#include "app/hotkey.hpp"

#include "app/token.hpp"
#include "base/fatal.hpp"

namespace mirelon_dalnik::app {

GlobalShortcutPlugin::GlobalShortcutPlugin(std::shared_ptr<platform::ShortcutBackend> backend, ShortcutHandler handler)
    : service_(std::move(backend)), handler_(std::move(handler)) {}

void GlobalShortcutPlugin::initialize(const shell::AppHandle& app) {
  // A press decides on the keyring's last answer; ask for the first one now, off the UI thread.
  refresh_token_presence();
  // The shell owns this plugin, so the service holds the application only weakly.
  std::weak_ptr<shell::Core> weak = app.core();
  service_.start(
      [weak, handler = handler_](const platform::Accelerator& accelerator, platform::ShortcutState state) {
        if (auto core = weak.lock()) handler(shell::AppHandle(std::move(core)), accelerator, state);
      },
      [weak](std::function<void()> job) {
        if (auto core = weak.lock()) shell::AppHandle(std::move(core)).post(std::move(job));
      });
}

std::shared_ptr<GlobalShortcutPlugin> make_global_shortcut_plugin(std::shared_ptr<platform::ShortcutBackend> backend,
                                                                  ShortcutHandler handler) {
  return std::make_shared<GlobalShortcutPlugin>(std::move(backend), std::move(handler));
}

std::expected<void, std::string> apply_hotkey(const shell::AppHandle& app, std::string_view text) {
  auto plugin = app.plugin<GlobalShortcutPlugin>();
  if (!plugin) fatal("the global-shortcut plugin is added at start", "it is missing");
  // A release being handled holds this lock; its handler never waits for the UI thread.
  auto registry = plugin->service().lock_registry();
  (void)registry.unregister_all_shortcuts();
  auto accelerator = platform::parse_accelerator(text);
  if (!accelerator) return std::unexpected(std::string(BAD_HOTKEY) + std::string(text));
  return registry.register_shortcut(*accelerator);
}

}  // namespace mirelon_dalnik::app
