// The handles the program holds: a window, a tray icon and the running application, each a
// cheap copy that addresses the shared core; requests from other threads go to the UI thread.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/backend.hpp"
#include "shell/core.hpp"

namespace mirelon_dalnik::shell {

// Linear search under the core mutex; the first entry with the label wins, and null means none
// matched.
std::shared_ptr<WindowEntry> Core::find_window(std::string_view label) {
  std::lock_guard lock(mutex);
  for (auto& window : windows)
    if (window->label() == label) return window;
  return nullptr;
}

// ---- Window

Window::Window(std::shared_ptr<Core> core, std::shared_ptr<NativeWindow> native, std::string label)
    : core_(std::move(core)), native_(std::move(native)), label_(std::move(label)) {}

// Runs op at once when the core allows it and returns its result; otherwise it queues op and
// reports success, and the queued result is dropped, so errors only reach direct callers. The
// queued job holds native_, so the window lives until the job runs.
Result Window::on_ui(std::function<Result(NativeWindow&)> op) const {
  if (core_->may_run_now()) return op(*native_);
  core_->post([native = native_, op = std::move(op)] { (void)op(*native); });
  return {};
}

Result Window::show() const {
  return on_ui([](NativeWindow& w) { return w.show(); });
}
Result Window::hide() const {
  return on_ui([](NativeWindow& w) { return w.hide(); });
}
Result Window::set_focus() const {
  return on_ui([](NativeWindow& w) { return w.set_focus(); });
}
Result Window::set_position(PhysicalPosition position) const {
  return on_ui([position](NativeWindow& w) { return w.set_position(position); });
}
// These queries call the native window directly, on the calling thread.
std::expected<std::optional<Monitor>, std::string> Window::current_monitor() const {
  return native_->current_monitor();
}
std::expected<PhysicalSize, std::string> Window::outer_size() const { return native_->outer_size(); }
bool Window::is_visible() const { return native_->is_visible(); }

// Looks the window up by label on each call, failing with a message such as "window main not
// found".
Result Window::on_window_event(std::function<void(WindowEvent&)> handler) const {
  auto entry = core_->find_window(label_);
  if (!entry) return std::unexpected("window " + label_ + " not found");
  entry->add_handler(std::move(handler));
  return {};
}

// ---- TrayIcon

TrayIcon::TrayIcon(std::shared_ptr<Core> core, std::shared_ptr<NativeTray> native, std::string id)
    : core_(std::move(core)), native_(std::move(native)), id_(std::move(id)) {}

// Same split as Window::on_ui; the image moves into the queued job.
Result TrayIcon::set_icon(Image icon) const {
  if (core_->may_run_now()) return native_->set_icon(icon);
  core_->post([native = native_, icon = std::move(icon)] { (void)native->set_icon(icon); });
  return {};
}

// ---- AppHandle

const AppContext& AppHandle::context() const { return core_->context; }

// Null when no state of that type was registered.
std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

const std::vector<std::shared_ptr<Plugin>>& AppHandle::plugins() const { return core_->plugins; }

std::optional<Window> AppHandle::window_by_label(std::string_view label) const {
  auto entry = core_->find_window(label);
  if (!entry) return std::nullopt;
  return Window(core_, entry->native, entry->label());
}

std::vector<Window> AppHandle::windows() const {
  std::lock_guard lock(core_->mutex);
  std::vector<Window> result;
  for (auto& entry : core_->windows) result.emplace_back(core_, entry->native, entry->label());
  return result;
}

void AppHandle::post(std::function<void()> job) const { core_->post(std::move(job)); }

void AppHandle::exit(int code) const { core_->backend->quit(code); }

// The trays are swapped out under the lock and removed after it is released, leaving the core map
// empty, so a second call removes nothing; the windows are ended afterwards.
void AppHandle::cleanup_before_exit() const {
  std::map<std::string, std::shared_ptr<NativeTray>, std::less<>> trays;
  {
    std::lock_guard lock(core_->mutex);
    trays.swap(core_->trays);
  }
  for (auto& [id, tray] : trays) tray->remove();
  core_->backend->end_windows();
}

void AppHandle::restart() const {
  cleanup_before_exit();
  // Linux path naming the running executable; the new image gets only this path as its argument.
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  ::execv(self, argv);
  std::_Exit(0);  // could not start anew: end as a quit would
}

std::expected<TrayIcon, std::string> AppHandle::create_tray_icon(TrayIconSpec spec) const {
  auto handler = spec.on_menu;
  // The menu callback holds the core weakly, so a tray does not keep the core alive; once the core
  // is gone, or no handler was given, clicks are ignored.
  auto native = core_->backend->create_tray(
      spec, [core = std::weak_ptr<Core>(core_), handler = std::move(handler)](const std::string& item) {
        if (auto owner = core.lock(); owner && handler) handler(AppHandle(owner), item);
      });
  if (!native) return std::unexpected(native.error());
  std::shared_ptr<NativeTray> shared(std::move(*native));
  {
    std::lock_guard lock(core_->mutex);
    // A second tray with the same id replaces the map entry, while handles already given out still
    // hold the older tray.
    core_->trays[spec.id] = shared;
  }
  return TrayIcon(core_, shared, spec.id);
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->trays.find(id);
  if (it == core_->trays.end()) return std::nullopt;
  return TrayIcon(core_, it->second, it->first);
}

std::expected<std::string, std::string> AppHandle::app_config_dir() const {
  auto base = core_->backend->user_config_dir();
  if (!base) return std::unexpected(base.error());
  std::string dir = *base;
  // A slash is added only when missing: base /cfg with identifier app gives /cfg/app, and an empty
  // base gives the identifier alone.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + core_->context.config.identity.identifier;
}

}  // namespace mirelon_dalnik::shell
