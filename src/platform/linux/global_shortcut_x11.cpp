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
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.hpp"
#include "platform/linux/x11_display.hpp"

namespace mirelon_dalnik::platform {
namespace {

constexpr std::string_view CONNECTION_CLOSED = "the X connection of the hotkey service is closed";

constexpr unsigned int MODIFIER_MASK = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

// Keys that toggle a modifier on and leave it on: Caps Lock, Num Lock, Scroll Lock and their kin.
constexpr KeySym LOCKING_KEY_SYMS[] = {XK_Caps_Lock, XK_Shift_Lock, XK_Num_Lock,        XK_Scroll_Lock,
                                       XK_Kana_Lock, XK_ISO_Lock,   XK_ISO_Level3_Lock, XK_ISO_Level5_Lock};

bool is_locking_key(KeySym sym) {
  for (KeySym lock : LOCKING_KEY_SYMS)
    if (sym == lock) return true;
  return false;
}

// The modifier bits that a locking key of this server's map may leave set (Lock always). A grab
// is per exact modifier state, so each combination is grabbed once for every set of these.
unsigned int locking_modifiers(Display* display) {
  unsigned int mask = LockMask;
  int first = 0;
  int last = 0;
  XDisplayKeycodes(display, &first, &last);
  int per_code = 0;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &per_code);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (syms && map) {
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        int code = map->modifiermap[modifier * map->max_keypermod + i];
        if (code < first || code > last) continue;
        for (int n = 0; n < per_code; ++n)
          if (is_locking_key(syms[(code - first) * per_code + n])) mask |= 1u << modifier;
      }
    }
  }
  if (map) XFreeModifiermap(map);
  if (syms) XFree(syms);
  // A lock mapped onto a modifier of the combinations themselves cannot be told apart from it.
  return mask & ~MODIFIER_MASK;
}

// Every subset of `locks`, the empty one included.
std::vector<unsigned int> lock_variants(unsigned int locks) {
  std::vector<unsigned int> variants;
  for (unsigned int subset = locks;; subset = (subset - 1) & locks) {
    variants.push_back(subset);
    if (subset == 0) break;
  }
  return variants;
}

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
  Loop(Display* d, int fd, bool releases_told, ShortcutBackend::PressSink press_sink,
       ShortcutBackend::ReleaseSink release_sink)
      : display(d),
        wake_fd(fd),
        report_releases(releases_told),
        pressed(std::move(press_sink)),
        released(std::move(release_sink)),
        locks(locking_modifiers(d)) {}

  Display* display;
  int wake_fd;
  // Only with detectable auto-repeat is every KeyRelease a real one; else a held key repeats as
  // release and press pairs, and the watcher's poll alone finds the release.
  bool report_releases;
  ShortcutBackend::PressSink pressed;
  ShortcutBackend::ReleaseSink released;
  std::atomic<std::thread::id> thread_id{};

  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;

  // Backend thread only.
  unsigned int locks;                                                  // the locking modifiers every grab covers
  std::map<std::pair<unsigned int, unsigned int>, Accelerator> grabs;  // (key code, modifiers)
  std::map<unsigned int, Key> held;  // key codes of reported presses whose release has not come yet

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
        held.emplace(event.xkey.keycode, found->second.key);
        pressed(found->second);
        return;
      }
      case KeyRelease: {
        // The grab that a press starts lasts until its key goes up, so this release comes to us.
        auto found = held.find(event.xkey.keycode);
        if (found == held.end()) return;
        Key key = found->second;
        held.erase(found);
        if (report_releases) released(key);
        return;
      }
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        // With XKB a changed modifier map may come as a keyboard mapping change too.
        if (event.xmapping.request != MappingPointer) regrab_for_new_locks();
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

  int ungrab_variants(unsigned int code, unsigned int modifiers, unsigned int lock_mask) {
    Window root = DefaultRootWindow(display);
    return trapping_errors(display, [&] {
      for (unsigned int variant : lock_variants(lock_mask))
        XUngrabKey(display, static_cast<int>(code), modifiers | variant, root);
    });
  }

  int grab_variants(unsigned int code, unsigned int modifiers, unsigned int lock_mask) {
    Window root = DefaultRootWindow(display);
    return trapping_errors(display, [&] {
      for (unsigned int variant : lock_variants(lock_mask))
        XGrabKey(display, static_cast<int>(code), modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
    });
  }

  std::expected<void, std::string> grab(const Accelerator& accelerator) {
    unsigned int code = XKeysymToKeycode(display, key_sym(accelerator.key));
    if (code == 0) return std::unexpected("the keyboard has no key for " + key_text(accelerator.key));
    unsigned int modifiers = modifier_mask(accelerator.modifiers);
    regrab_for_new_locks();
    if (int error = grab_variants(code, modifiers, locks); error != Success) {
      // Another client may hold only some of the variants: give back the ones we got.
      ungrab_variants(code, modifiers, locks);
      if (error == BadAccess) return std::unexpected(already_registered_text(accelerator));
      return std::unexpected(error_text(error));
    }
    grabs.insert_or_assign({code, modifiers}, accelerator);
    return {};
  }

  // A lock key mapped onto another modifier while grabs exist: they are made anew for the new
  // set of lock variants. A variant another client holds by then stays without our grab.
  void regrab_for_new_locks() {
    unsigned int now = locking_modifiers(display);
    if (now == locks) return;
    for (const auto& [grab, accelerator] : grabs) {
      ungrab_variants(grab.first, grab.second, locks);
      (void)grab_variants(grab.first, grab.second, now);
    }
    locks = now;
  }

  std::expected<void, std::string> ungrab(const Accelerator& accelerator) {
    unsigned int code = XKeysymToKeycode(display, key_sym(accelerator.key));
    if (code == 0) return {};
    unsigned int modifiers = modifier_mask(accelerator.modifiers);
    grabs.erase({code, modifiers});
    if (int error = ungrab_variants(code, modifiers, locks); error != Success)
      return std::unexpected(error_text(error));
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

  void start(PressSink pressed, ReleaseSink released) override {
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
    auto loop = std::make_shared<Loop>(display, wake_fd, supported == True, std::move(pressed), std::move(released));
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
