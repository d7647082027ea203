#include "platform/linux/global_shortcut_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/thread.hpp"
#include "platform/linux/x11_display.hpp"

namespace mirelon_dalnik::platform {
namespace {

constexpr std::string_view CONNECTION_CLOSED = "the X connection of the hotkey service is closed";

// A grab is per exact modifier state, so each combination is grabbed once for every state of
// Caps Lock and Num Lock (Mod2).
constexpr unsigned int LOCK_VARIANTS[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned int MODIFIER_MASK = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

unsigned int modifier_mask(const Modifiers& m) {
  return (m.ctrl ? ControlMask : 0u) | (m.shift ? ShiftMask : 0u) | (m.alt ? Mod1Mask : 0u) | (m.super ? Mod4Mask : 0u);
}

constexpr std::pair<Key, KeySym> NAMED_KEY_SYMS[] = {
    {Key::Space, XK_space},
    {Key::Enter, XK_Return},
    {Key::Tab, XK_Tab},
    {Key::Escape, XK_Escape},
    {Key::Backspace, XK_BackSpace},
    {Key::Delete, XK_Delete},
    {Key::Insert, XK_Insert},
    {Key::Home, XK_Home},
    {Key::End, XK_End},
    {Key::PageUp, XK_Prior},
    {Key::PageDown, XK_Next},
    {Key::Up, XK_Up},
    {Key::Down, XK_Down},
    {Key::Left, XK_Left},
    {Key::Right, XK_Right},
    {Key::Minus, XK_minus},
    {Key::Equal, XK_equal},
    {Key::Comma, XK_comma},
    {Key::Period, XK_period},
    {Key::Slash, XK_slash},
    {Key::Semicolon, XK_semicolon},
    {Key::Quote, XK_apostrophe},
    {Key::BracketLeft, XK_bracketleft},
    {Key::BracketRight, XK_bracketright},
    {Key::Backslash, XK_backslash},
    {Key::Backquote, XK_grave},
    {Key::PrintScreen, XK_Print},
    {Key::Pause, XK_Pause},
};

KeySym key_sym(Key key) {
  auto n = static_cast<int>(key);
  if (key <= Key::Z) return XK_a + (n - static_cast<int>(Key::A));
  if (key <= Key::Digit9) return XK_0 + (n - static_cast<int>(Key::Digit0));
  if (key <= Key::F24) return XK_F1 + (n - static_cast<int>(Key::F1));
  for (auto [named, sym] : NAMED_KEY_SYMS)
    if (named == key) return sym;
  return NoSymbol;
}

// The error handler is process-wide, and the toolkit's connection reports through it too: ours is
// installed only around our own requests and their XSync, and passes errors of every other
// connection on to the handler it replaced.
std::mutex trap_mutex;
std::atomic<Display*> trap_display{nullptr};
std::atomic<int> trap_error{Success};
std::atomic<XErrorHandler> trap_previous{nullptr};

int trap_handler(Display* display, XErrorEvent* error) {
  if (display == trap_display.load()) {
    int none = Success;
    trap_error.compare_exchange_strong(none, error->error_code);
    return 0;
  }
  XErrorHandler previous = trap_previous.load();
  return previous ? previous(display, error) : 0;
}

// Sends the requests, waits for the server to have handled them, and gives the first error code
// (Success when there was none).
template <class Requests>
int trapping_errors(Display* display, Requests requests) {
  std::lock_guard lock(trap_mutex);
  trap_error = Success;
  trap_display = display;
  trap_previous = XSetErrorHandler(trap_handler);
  requests();
  XSync(display, False);
  XSetErrorHandler(trap_previous.load());
  trap_display = nullptr;
  return trap_error.load();
}

// The connection and everything that touches it, used only on the backend's thread; the other
// threads hand it jobs and wait for their results.
struct Loop {
  Loop(Display* d, int fd, ShortcutBackend::PressSink sink) : display(d), wake_fd(fd), pressed(std::move(sink)) {}

  Display* display;
  int wake_fd;
  ShortcutBackend::PressSink pressed;
  std::atomic<std::thread::id> thread_id{};

  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;

  // Backend thread only.
  std::map<std::pair<unsigned int, unsigned int>, Accelerator> grabs;  // (key code, modifiers)
  std::set<unsigned int> held;  // key codes of delivered presses whose release has not come yet

  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      jobs.push_back(std::move(job));
    }
    wake();
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake();
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  // Runs `f` on the backend thread and gives its result; nothing once the loop has stopped.
  template <class F>
  auto call(F f) -> std::optional<decltype(f())> {
    std::promise<decltype(f())> result;
    auto future = result.get_future();
    if (!post([&] { result.set_value(f()); })) return std::nullopt;
    return future.get();
  }

  void run() {
    thread_id = std::this_thread::get_id();
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mutex);
        batch.swap(jobs);
        if (batch.empty() && stopping) break;
      }
      for (auto& job : batch) job();
      // Replies read by the jobs may have queued events that poll() will not report again.
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      if (poll(fds, 2, -1) < 0 && errno != EINTR) stop();
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        (void)!read(wake_fd, &count, sizeof count);
      }
    }
    // Closing the connection releases every grab of it.
    XCloseDisplay(display);
    close(wake_fd);
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case KeyPress: {
        // With detectable auto-repeat a held key repeats as presses alone; only the first counts.
        if (held.contains(event.xkey.keycode)) return;
        auto found = grabs.find({event.xkey.keycode, event.xkey.state & MODIFIER_MASK});
        if (found == grabs.end()) return;
        held.insert(event.xkey.keycode);
        pressed(found->second);
        return;
      }
      case KeyRelease:
        // The grab that a press starts lasts until its key goes up, so this release comes to us.
        held.erase(event.xkey.keycode);
        return;
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        return;
      default:
        return;
    }
  }

  std::string error_text(int code) {
    char text[256] = {};
    XGetErrorText(display, code, text, sizeof text);
    return text;
  }

  int ungrab_variants(unsigned int code, unsigned int modifiers) {
    Window root = DefaultRootWindow(display);
    return trapping_errors(display, [&] {
      for (unsigned int variant : LOCK_VARIANTS) XUngrabKey(display, static_cast<int>(code), modifiers | variant, root);
    });
  }

  std::expected<void, std::string> grab(const Accelerator& accelerator) {
    unsigned int code = XKeysymToKeycode(display, key_sym(accelerator.key));
    if (code == 0) return std::unexpected("the keyboard has no key for " + key_text(accelerator.key));
    unsigned int modifiers = modifier_mask(accelerator.modifiers);
    Window root = DefaultRootWindow(display);
    int error = trapping_errors(display, [&] {
      for (unsigned int variant : LOCK_VARIANTS)
        XGrabKey(display, static_cast<int>(code), modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
    });
    if (error != Success) {
      // Another client may hold only some of the variants: give back the ones we got.
      ungrab_variants(code, modifiers);
      if (error == BadAccess) return std::unexpected(already_registered_text(accelerator));
      return std::unexpected(error_text(error));
    }
    grabs.insert_or_assign({code, modifiers}, accelerator);
    return {};
  }

  std::expected<void, std::string> ungrab(const Accelerator& accelerator) {
    unsigned int code = XKeysymToKeycode(display, key_sym(accelerator.key));
    if (code == 0) return {};
    unsigned int modifiers = modifier_mask(accelerator.modifiers);
    grabs.erase({code, modifiers});
    if (int error = ungrab_variants(code, modifiers); error != Success) return std::unexpected(error_text(error));
    return {};
  }

  bool is_key_down(Key key) {
    unsigned int code = XKeysymToKeycode(display, key_sym(key));
    if (code == 0) return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    return (static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1u;
  }
};

class X11ShortcutBackend : public ShortcutBackend {
 public:
  // Made before the shell opens its display, so Xlib is thread-safe before its first use.
  X11ShortcutBackend() { init_x11_threads(); }
  ~X11ShortcutBackend() override { shutdown(); }

  void start(PressSink pressed) override {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
      unavailable_ = std::string("cannot open the X display \"") + XDisplayName(nullptr) + "\"";
      return;
    }
    // Held keys then repeat as presses only, without a release before each.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
    int wake_fd = eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) {
      XCloseDisplay(display);
      unavailable_ = "cannot create the wake-up descriptor of the hotkey service";
      return;
    }
    auto loop = std::make_shared<Loop>(display, wake_fd, std::move(pressed));
    // The thread keeps the loop alive, so it may end after this backend is gone.
    auto thread = try_spawn_thread([loop] { loop->run(); });
    if (!thread) {
      XCloseDisplay(display);
      close(wake_fd);
      unavailable_ = "cannot start the hotkey service thread: " + thread.error();
      return;
    }
    thread_ = std::move(*thread);
    loop_ = std::move(loop);
  }

  std::expected<void, std::string> grab(const Accelerator& accelerator) override {
    if (!loop_) return std::unexpected(unavailable_);
    return loop_->call([&] { return loop_->grab(accelerator); })
        .value_or(std::unexpected(std::string(CONNECTION_CLOSED)));
  }

  std::expected<void, std::string> ungrab(const Accelerator& accelerator) override {
    if (!loop_) return std::unexpected(unavailable_);
    return loop_->call([&] { return loop_->ungrab(accelerator); })
        .value_or(std::unexpected(std::string(CONNECTION_CLOSED)));
  }

  bool is_key_down(Key key) override {
    if (!loop_) return false;
    return loop_->call([&] { return loop_->is_key_down(key); }).value_or(false);
  }

  void shutdown() override {
    if (!loop_ || shut_down_.exchange(true)) return;
    loop_->stop();
    // The last handle of the service may be dropped on this backend's own thread (inside a press
    // report); that thread then ends by itself after the report.
    if (loop_->thread_id.load() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::shared_ptr<Loop> loop_;
  Thread thread_;
  std::string unavailable_ = "the hotkey service has not started";
  std::atomic<bool> shut_down_{false};
};

}  // namespace

std::shared_ptr<ShortcutBackend> make_x11_shortcut_backend() { return std::make_shared<X11ShortcutBackend>(); }

}  // namespace mirelon_dalnik::platform
