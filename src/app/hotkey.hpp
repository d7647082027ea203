#pragma once
// The program's one global hotkey: the shell plugin that carries the global-hotkey service, and
// apply_hotkey, which makes an accelerator text the only registered hotkey.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// UI thread. Makes `text` the only registered hotkey. Errors: BAD_HOTKEY followed by the text when
// it does not parse, and nothing is touched; or the service's refusal, and the hotkey registered
// before is registered again, so that dictation keeps working with it.
std::expected<void, std::string> apply_hotkey(const shell::AppHandle& app, std::string_view text);

// UI thread. What is registered now, and putting it back in place of whatever is registered then:
// for a change whose later step fails after apply_hotkey succeeded.
std::vector<platform::Accelerator> registered_hotkeys(const shell::AppHandle& app);
void restore_hotkeys(const shell::AppHandle& app, const std::vector<platform::Accelerator>& accelerators);

}  // namespace mirelon_dalnik::app
