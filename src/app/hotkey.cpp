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

namespace {

GlobalShortcutPlugin& shortcut_plugin(const shell::AppHandle& app) {
  auto plugin = app.plugin<GlobalShortcutPlugin>();
  if (!plugin) fatal("the global-shortcut plugin is added at start", "it is missing");
  return *plugin;
}

// Refusals are dropped: these combinations were ours a moment ago.
void register_again(platform::GlobalShortcutService::Registry& registry,
                    const std::vector<platform::Accelerator>& accelerators) {
  (void)registry.unregister_all_shortcuts();
  for (const auto& accelerator : accelerators) (void)registry.register_shortcut(accelerator);
}

}  // namespace

std::expected<void, std::string> apply_hotkey(const shell::AppHandle& app, std::string_view text) {
  auto& plugin = shortcut_plugin(app);
  auto accelerator = platform::parse_accelerator(text);
  if (!accelerator) return std::unexpected(std::string(BAD_HOTKEY) + std::string(text));
  // A release being handled holds this lock; its handler never waits for the UI thread.
  auto registry = plugin.service().lock_registry();
  const std::vector<platform::Accelerator> previous = registry.registered();
  (void)registry.unregister_all_shortcuts();
  auto registered = registry.register_shortcut(*accelerator);
  if (!registered) register_again(registry, previous);
  return registered;
}

std::vector<platform::Accelerator> registered_hotkeys(const shell::AppHandle& app) {
  return shortcut_plugin(app).service().lock_registry().registered();
}

void restore_hotkeys(const shell::AppHandle& app, const std::vector<platform::Accelerator>& accelerators) {
  auto registry = shortcut_plugin(app).service().lock_registry();
  register_again(registry, accelerators);
}

}  // namespace mirelon_dalnik::app
