#pragma once
// The program's one global hotkey: the shell plugin that carries the global-hotkey service, and
// apply_hotkey, which makes an accelerator text the only registered hotkey.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/global_shortcut.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::app {

inline constexpr std::string_view BAD_HOTKEY = "Bad hotkey: ";
inline constexpr std::string_view GLOBAL_SHORTCUT_PLUGIN = "global-shortcut";

// Every press (UI thread) and release (key-release watcher) of the registered hotkey, one at a
// time, with the service's registry lock held.
using ShortcutHandler =
    std::function<void(const shell::AppHandle&, const platform::Accelerator&, platform::ShortcutState)>;

class GlobalShortcutPlugin : public shell::Plugin {
 public:
  GlobalShortcutPlugin(std::shared_ptr<platform::ShortcutBackend> backend, ShortcutHandler handler);
  std::string name() const override { return std::string(GLOBAL_SHORTCUT_PLUGIN); }
  // Starts the service; presses are then handed to the application's UI thread.
  void initialize(const shell::AppHandle& app) override;
  platform::GlobalShortcutService& service() { return service_; }

 private:
  platform::GlobalShortcutService service_;
  ShortcutHandler handler_;
};

std::shared_ptr<GlobalShortcutPlugin> make_global_shortcut_plugin(std::shared_ptr<platform::ShortcutBackend> backend,
                                                                  ShortcutHandler handler);

// UI thread. Unregisters every hotkey, then registers `text`. Errors: BAD_HOTKEY followed by the
// text when it does not parse, or the service's refusal; either way no hotkey is active after.
std::expected<void, std::string> apply_hotkey(const shell::AppHandle& app, std::string_view text);

}  // namespace mirelon_dalnik::app
