/*
 * Core holds the plugins, the command handler, the backend and the windows, trays and event
 * listeners. WindowEntry receives each window's backend callbacks and passes page messages to
 * Core::route. Route checks access, then sends the call to the command handler, the event service
 * or a plugin. Answers and event deliveries reach the UI thread through Core::post, whose counter
 * lets Window and TrayIcon act at once only when nothing is queued ahead. AppHandle is the surface
 * commands, plugins and setup use, and Builder gathers the parts, while App::run starts the loop,
 * creating windows, initializing plugins and then running setup.
 */
#include "shell/shell.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "base/fatal.hpp"
#include "json/json.hpp"
#include "shell/acl.hpp"
#include "shell/backend.hpp"
#include "shell/navigation.hpp"

namespace mirelon_dalnik::shell {

namespace {

// The shell's own set-up script: the call transport, the callback registry and the labels of
// the current window. The backend has defined window.__SHELL_POST__ before it runs.
constexpr std::string_view INTERNALS_SCRIPT = R"JS((() => {
  const post = window.__SHELL_POST__;
  const pending = new Map();
  const callbacks = new Map();
  let next = 1;
  const label = @LABEL@;
  const internals = {
    metadata: { currentWindow: { label }, currentWebview: { label } },
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        try {
          post(JSON.stringify({ id, cmd, args }));
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    transformCallback(fn, once = false) {
      const id = next++;
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id) { callbacks.delete(id); },
    answer(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    },
    callback(id, value) {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      entry.fn(value);
    },
  };
  Object.defineProperty(window, '__SHELL_INTERNALS__', { value: Object.freeze(internals) });
})();
)JS";

// Replaces the first "@LABEL@" (7 characters) with the label quoted by json::quote, so the label
// lands in the script as a string literal.
std::string internals_script(const std::string& label) {
  std::string script(INTERNALS_SCRIPT);
  script.replace(script.find("@LABEL@"), 7, json::quote(label));
  return script;
}

// One page subscription: handler is the page's callback id from transformCallback, event_id the
// shell's id returned by listen and expected by unlisten.
struct PageListener {
  std::string window_label;
  std::string event;
  std::uint64_t handler = 0;
  std::uint64_t event_id = 0;
};

}  // namespace

// json_text is spliced in as it stands, so it must already be JSON text; resolve passes it through
// and reject quotes it first.
void NativeWindow::deliver_answer(std::uint64_t id, bool ok, const std::string& json_text) {
  evaluate_script("window.__SHELL_INTERNALS__.answer(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," +
                  json_text + ")");
}

// The page's callback registry finds the handler by id and removes it after the call when it was
// registered as once.
void NativeWindow::deliver_event(std::uint64_t handler, const std::string& event_json) {
  evaluate_script("window.__SHELL_INTERNALS__.callback(" + std::to_string(handler) + "," + event_json + ")");
}

class WindowEntry;

// Closures capture weak_from_this, so callbacks that arrive after the Core is gone do nothing.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // Set before build; read-only afterwards.
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::shared_ptr<Plugin>> plugins;
  CommandHandler invoke_handler;
  SetupStep setup;
  AppContext context;
  std::unique_ptr<Backend> backend;

  // Every job for the UI thread goes through here, so that a request made on the UI thread can
  // tell whether earlier ones still wait for it.
  void post(std::function<void()> job) {
    // Counted before the job is handed over and uncounted just before it runs, so may_run_now sees
    // every job still waiting from the moment post returns.
    queued.fetch_add(1);
    backend->post([this, job = std::move(job)] {  // the backend, and so its queue, dies with this
      queued.fetch_sub(1);
      job();
    });
  }
  // On the UI thread: a request may be carried out at once only when none made before it waits.
  bool may_run_now() const { return on_ui_thread() && queued.load() == 0; }

  std::mutex mutex;  // guards everything below
  std::vector<std::shared_ptr<WindowEntry>> windows;
  // The transparent comparator lets tray_by_id look up with a string_view.
  std::map<std::string, std::shared_ptr<NativeTray>, std::less<>> trays;
  std::vector<PageListener> page_listeners;
  // A multimap, so one event can have several local listeners, kept in insertion order.
  std::multimap<std::string, std::function<void(const std::string&)>, std::less<>> local_listeners;
  std::uint64_t next_event_id = 1;

 private:
  std::atomic<std::size_t> queued{0};

 public:
  std::shared_ptr<WindowEntry> find_window(std::string_view label);
  // `sender_url`: the URL of the document that sent the message, where the backend knows it.
  void route(const std::shared_ptr<WindowEntry>& window, const std::string& message,
             const std::optional<std::string>& sender_url);
  void open_externally(const std::string& label, std::string_view url);
  void drop_page_listeners(const std::string& label);
  void handle_event_plugin(const std::string& label, std::string_view operation, const Invocation& call);
  void create_windows();
};

// The WindowHost the backend calls for one window; it holds the Core weakly, so a window that
// outlives it refuses navigation and drops messages.
class WindowEntry : public WindowHost {
 public:
  WindowEntry(std::weak_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

  // Every handler sees the same event and any of them may set close_prevented; true means the
  // window stays.
  bool on_close_requested() override {
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    dispatch(event);
    return event.close_prevented;
  }
  void on_event(WindowEvent::Kind kind) override {
    WindowEvent event{kind};
    dispatch(event);
  }
  // No sender URL here, so route falls back to the window's current URL.
  void on_page_message(const std::string& message) override { deliver(message, std::nullopt); }
  void on_top_page_message(const std::string& message, const std::string& page_url) override {
    deliver(message, page_url);
  }
  // Without a Core every navigation is refused; an OpenExternally decision is carried out through
  // the opener plugin before it is returned.
  NavigationDecision on_navigation(const NavigationRequest& request) override {
    auto core = core_.lock();
    if (!core) return NavigationDecision::Refuse;
    auto decision = decide_navigation(core->context.permissions, label_, LOCAL_ORIGIN, request);
    if (decision == NavigationDecision::OpenExternally) core->open_externally(label_, request.url);
    return decision;
  }
  // Bumping the page counter makes answers to the old document's calls be dropped, and that
  // window's listeners go because the new document has none of their callbacks.
  void on_page_gone() override {
    page.fetch_add(1);
    if (auto core = core_.lock()) core->drop_page_listeners(label_);
  }

  void add_handler(std::function<void(WindowEvent&)> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }

  const std::string& label() const { return label_; }
  // Set by create_windows right after the backend returns the window, before the entry joins
  // windows.
  std::shared_ptr<NativeWindow> native;
  // Counts the documents the window has shown; a call is answered only in the document that made
  // it, since a new document numbers its calls from 1 again.
  std::atomic<std::uint64_t> page{0};

 private:
  // The entry looks itself up again to get a shared_ptr; while it is not yet in windows, as during
  // create_window, its messages are dropped.
  void deliver(const std::string& message, const std::optional<std::string>& sender_url) {
    if (auto core = core_.lock()) {
      std::shared_ptr<WindowEntry> self;
      if ((self = core->find_window(label_))) core->route(self, message, sender_url);
    }
  }

  // Handlers are copied under the lock and run without it, so a handler may add another; one added
  // during a dispatch first sees the next event.
  void dispatch(WindowEvent& event) {
    std::vector<std::function<void(WindowEvent&)>> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = handlers_;
    }
    for (auto& handler : handlers) handler(event);
  }

  std::weak_ptr<Core> core_;
  std::string label_;
  std::mutex mutex_;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
};

// Linear search; the first window with the label, or null.
std::shared_ptr<WindowEntry> Core::find_window(std::string_view label) {
  std::lock_guard lock(mutex);
  for (auto& window : windows)
    if (window->label() == label) return window;
  return nullptr;
}

namespace {

// Answers one page call in its window, on the UI thread and in call order.
struct PageResponder : Invocation::Responder {
  std::weak_ptr<Core> core;
  std::weak_ptr<WindowEntry> window;
  std::uint64_t page = 0;  // the document that made the call
  std::uint64_t id = 0;

  // The answer is posted so it reaches the page on the UI thread in answer order. It is dropped
  // when the Core, the window or its native window is gone, or the document changed: a call made
  // in page 0 and answered after a reload (page 1) is discarded, so the new document's own call
  // with that id is not resolved by it.
  void answer(bool ok, std::string json_text) override {
    auto owner = core.lock();
    if (!owner) return;
    owner->post([window = window, page = page, id = id, ok, text = std::move(json_text)] {
      auto entry = window.lock();
      if (entry && entry->native && entry->page.load() == page) entry->native->deliver_answer(id, ok, text);
    });
  }
};

}  // namespace

void Core::route(const std::shared_ptr<WindowEntry>& window, const std::string& message,
                 const std::optional<std::string>& sender_url) {
  // The strict reader refuses deep nesting before anything recursive sees the message.
  auto parsed = json::parse_strict(message);
  // Text that is not a JSON object gets no answer, having no id to answer to.
  if (!parsed || !parsed->is_object()) return;  // not a call of our bridge
  auto id = parsed->find("id");
  auto cmd = parsed->find("cmd");
  // Likewise ignored unless id is an unsigned integer and cmd a string.
  if (id == parsed->end() || !id->is_number_unsigned() || cmd == parsed->end() || !cmd->is_string()) return;
  auto responder = std::make_shared<PageResponder>();
  responder->core = weak_from_this();
  responder->window = window;
  // Recorded on arrival, so a reload while the call is handled discards its answer.
  responder->page = window->page.load();
  responder->id = id->get<std::uint64_t>();
  std::string name = cmd->get<std::string>();
  auto args_at = parsed->find("args");
  // Missing args become an empty object; present args, of any JSON type, are moved out of the
  // parsed message.
  nlohmann::json args = args_at == parsed->end() ? nlohmann::json::object() : std::move(*args_at);

  // Every call passes the access check before anything else looks at it; the program's own
  // commands from its own pages pass it unchecked, a page from anywhere else gets nothing. The
  // origin is the sending document's where the backend knows it, else the window's page.
  std::string url = sender_url.value_or(window->native->current_url());
  // An empty URL counts as local, as does any URL under LOCAL_ORIGIN.
  bool local = url.empty() || is_local_url(url, LOCAL_ORIGIN);
  // A refused call is rejected with the check's error, and its args are not carried into the
  // invocation.
  if (auto allowed = authorize(context.permissions, window->label(), name, args, local, url); !allowed) {
    Invocation(std::move(name), window->label(), nlohmann::json::object(), std::move(responder))
        .reject(allowed.error());
    return;
  }
  Invocation call(std::move(name), window->label(), std::move(args), std::move(responder));
  AppHandle app(shared_from_this());
  const std::string& command = call.command();
  // Calls without the "plugin:" prefix go to the command handler, which takes the call over;
  // without one the call is rejected as not found.
  if (!command.starts_with("plugin:")) {
    if (invoke_handler)
      invoke_handler(app, std::move(call));
    else
      call.reject("Command " + command + " not found");
    return;
  }
  // "plugin:" is 7 characters: "plugin:opener|open_url" gives area "opener" and operation
  // "open_url"; "plugin:foo" gives area "foo" and an empty operation.
  std::string_view rest = std::string_view(command).substr(7);
  auto bar = rest.find('|');
  std::string_view area = rest.substr(0, bar);
  std::string operation(bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1));
  // The "event" area is served by Core before plugins are consulted, so a plugin of that name
  // never sees it.
  if (area == "event") return handle_event_plugin(window->label(), operation, call);
  // Plugins are tried in registration order; one that returns false lets the next plugin of the
  // same name try.
  for (auto& plugin : plugins)
    if (plugin->name() == area && plugin->on_invoke(app, operation, call)) return;
  call.reject("Command " + command + " not found");
}

namespace {
// An answer nobody waits for.
struct DroppedAnswer : Invocation::Responder {
  void answer(bool, std::string) override {}
};
}  // namespace

// Makes the same call a page would make of the opener's URL operation, with its answer discarded;
// it goes only to plugins named OPENER_PLUGIN, and nothing happens when none takes it.
void Core::open_externally(const std::string& label, std::string_view url) {
  Invocation call(std::string(OPENER_OPEN_URL), label, {{"url", url}}, std::make_shared<DroppedAnswer>());
  AppHandle app(shared_from_this());
  const std::string operation(OPENER_OPEN_URL.substr(OPENER_OPEN_URL.find('|') + 1));
  for (auto& plugin : plugins)
    if (plugin->name() == OPENER_PLUGIN && plugin->on_invoke(app, operation, call)) return;
}

void Core::drop_page_listeners(const std::string& label) {
  std::lock_guard lock(mutex);
  // Removes every listener of the window, whatever its event.
  std::erase_if(page_listeners, [&](const PageListener& l) { return l.window_label == label; });
}

void Core::handle_event_plugin(const std::string& label, std::string_view operation, const Invocation& call) {
  const auto& args = call.args();
  auto event = args.find("event");
  // The event name is checked before the operation, so even an unknown operation with a bad name
  // gets this error.
  if (event == args.end() || !event->is_string() || !is_valid_event_name(event->get_ref<const std::string&>())) {
    call.reject("invalid args `event` for command `" + std::string(operation) + "`: expected a valid event name");
    return;
  }
  if (operation == "listen") {
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_unsigned()) {
      call.reject("invalid args `handler` for command `listen`: expected a callback id");
      return;
    }
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      // Ids are shared by all windows, start at 1 and are never reused.
      id = next_event_id++;
      page_listeners.push_back({label, event->get<std::string>(), handler->get<std::uint64_t>(), id});
    }
    // The id is answered as JSON number text.
    call.resolve(std::to_string(id));
  } else if (operation == "unlisten") {
    auto event_id = args.find("eventId");
    if (event_id == args.end() || !event_id->is_number_unsigned()) {
      call.reject("invalid args `eventId` for command `unlisten`: expected an event id");
      return;
    }
    {
      std::lock_guard lock(mutex);
      std::erase_if(page_listeners, [&](const PageListener& l) {
        // Only the calling window's listener is removed; an unknown id still resolves with null.
        return l.window_label == label && l.event_id == event_id->get<std::uint64_t>();
      });
    }
    call.resolve("null");
  } else {
    call.reject("Command plugin:event|" + std::string(operation) + " not found");
  }
}

void Core::create_windows() {
  for (const auto& definition : context.config.windows) {
    if (!definition.create) continue;
    auto entry = std::make_shared<WindowEntry>(weak_from_this(), definition.label);
    PageSource page;
    page.url_path = definition.url;
    page.load = [core = weak_from_this()](const std::string& key) -> std::optional<std::string> {
      if (auto owner = core.lock()) return load_page(owner->context.pages, key);
      return std::nullopt;
    };
    page.content_policy = [core = weak_from_this()](const std::string& key) -> std::optional<std::string> {
      if (auto owner = core.lock())
        return content_security_policy(owner->context.pages, key, owner->context.config.security.csp);
      return std::nullopt;
    };
    page.init_scripts.push_back(internals_script(definition.label));
    // The app's page scripts follow the internals script, in their order.
    for (auto script : context.page_scripts) page.init_scripts.emplace_back(script);
    auto native = backend->create_window(definition, context.default_window_icon, std::move(page), *entry);
    // A window the backend cannot create ends the process.
    if (!native) fatal_exit("Failed to setup app: " + native.error());
    entry->native = std::shared_ptr<NativeWindow>(std::move(*native));
    // The entry is added only once native is set, so find_window never returns one without it.
    std::lock_guard lock(mutex);
    windows.push_back(std::move(entry));
  }
}

// ---- Window

Window::Window(std::shared_ptr<Core> core, std::shared_ptr<NativeWindow> native, std::string label)
    : core_(std::move(core)), native_(std::move(native)), label_(std::move(label)) {}

// On the UI thread with nothing queued the operation runs now and its result is returned;
// otherwise it is queued behind earlier jobs, success is returned at once, and the operation's own
// result is discarded.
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
// These reads go straight to the native window, not through the UI queue.
std::expected<std::optional<Monitor>, std::string> Window::current_monitor() const {
  return native_->current_monitor();
}
std::expected<PhysicalSize, std::string> Window::outer_size() const { return native_->outer_size(); }
bool Window::is_visible() const { return native_->is_visible(); }

// Fails when no window in windows has this label.
Result Window::on_window_event(std::function<void(WindowEvent&)> handler) const {
  auto entry = core_->find_window(label_);
  if (!entry) return std::unexpected("window " + label_ + " not found");
  entry->add_handler(std::move(handler));
  return {};
}

// ---- TrayIcon

TrayIcon::TrayIcon(std::shared_ptr<Core> core, std::shared_ptr<NativeTray> native, std::string id)
    : core_(std::move(core)), native_(std::move(native)), id_(std::move(id)) {}

// The same run-now-or-queue rule as Window::on_ui.
Result TrayIcon::set_icon(Image icon) const {
  if (core_->may_run_now()) return native_->set_icon(icon);
  core_->post([native = native_, icon = std::move(icon)] { (void)native->set_icon(icon); });
  return {};
}

// ---- Invocation

namespace {
// Answers at most once; an invocation dropped unanswered rejects itself so no promise hangs.
struct OnceResponder {
  std::shared_ptr<Invocation::Responder> inner;
  std::atomic<bool> answered{false};
  void answer(bool ok, std::string text) {
    // exchange lets exactly one answer through, even across threads; later ones are discarded.
    if (!answered.exchange(true)) inner->answer(ok, std::move(text));
  }
  ~OnceResponder() {
    // Runs when the last Invocation sharing this responder is gone without an answer.
    if (!answered.load()) inner->answer(false, json::quote("the command was dropped without an answer"));
  }
};

struct ResponderHolder : Invocation::Responder {
  std::shared_ptr<OnceResponder> once;
  void answer(bool ok, std::string text) override { once->answer(ok, std::move(text)); }
};
}  // namespace

// Chain: responder_, then ResponderHolder, then OnceResponder, then the given responder; copies of
// the Invocation share one once flag.
Invocation::Invocation(std::string command, std::string window_label, nlohmann::json args,
                       std::shared_ptr<Responder> responder)
    : command_(std::move(command)), window_label_(std::move(window_label)), args_(std::move(args)) {
  auto holder = std::make_shared<ResponderHolder>();
  holder->once = std::make_shared<OnceResponder>();
  holder->once->inner = std::move(responder);
  responder_ = std::move(holder);
}

void Invocation::resolve(std::string json_text) const { responder_->answer(true, std::move(json_text)); }
// reject quotes the error into a JSON string; resolve passes its text as is.
void Invocation::reject(std::string error_text) const { responder_->answer(false, json::quote(error_text)); }

// ---- AppHandle

const AppContext& AppHandle::context() const { return core_->context; }

// Null when no state of that type was managed.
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

// A snapshot taken under the lock, in creation order.
std::vector<Window> AppHandle::windows() const {
  std::lock_guard lock(core_->mutex);
  std::vector<Window> result;
  for (auto& entry : core_->windows) result.emplace_back(core_, entry->native, entry->label());
  return result;
}

// Letters, digits and "-", "/", ":", "_" only: "app:ready/1" passes, "a b" and "" fail.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

Result AppHandle::emit(std::string_view event, std::string payload_json) const {
  if (!is_valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
  // Listeners are collected under the lock and called after it is released, so a handler may call
  // listen or emit.
  std::vector<std::function<void(const std::string&)>> local;
  struct Delivery {
    std::shared_ptr<NativeWindow> window;
    std::uint64_t handler;
    std::string event_json;
  };
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(core_->mutex);
    // Each page listener for the event yields one delivery per window with its label.
    auto [begin, end] = core_->local_listeners.equal_range(event);
    for (auto it = begin; it != end; ++it) local.push_back(it->second);
    for (auto& listener : core_->page_listeners) {
      if (listener.event != event) continue;
      for (auto& window : core_->windows) {
        if (window->label() != listener.window_label) continue;
        // For event "ready", id 4 and payload {"x":1}: {"event":"ready","id":4,"payload":{"x":1}};
        // the payload is spliced unchanged.
        std::string body = "{\"event\":" + json::quote(event) + ",\"id\":" + std::to_string(listener.event_id) +
                           ",\"payload\":" + payload_json + "}";
        deliveries.push_back({window->native, listener.handler, std::move(body)});
      }
    }
  }
  // Local handlers run synchronously on the caller's thread, before any page delivery is queued.
  for (auto& handler : local) handler(payload_json);
  for (auto& delivery : deliveries) {
    // Each page delivery is its own UI job, queued in listener order.
    core_->post(
        [delivery = std::move(delivery)] { delivery.window->deliver_event(delivery.handler, delivery.event_json); });
  }
  return {};
}

void AppHandle::listen(std::string event, std::function<void(const std::string&)> handler) const {
  std::lock_guard lock(core_->mutex);
  core_->local_listeners.emplace(std::move(event), std::move(handler));
}

void AppHandle::post(std::function<void()> job) const { core_->post(std::move(job)); }

void AppHandle::exit(int code) const { core_->backend->quit(code); }

void AppHandle::cleanup_before_exit() const {
  std::map<std::string, std::shared_ptr<NativeTray>, std::less<>> trays;
  {
    std::lock_guard lock(core_->mutex);
    // Swapping empties the map, so tray_by_id finds nothing afterwards; the trays are removed
    // outside the lock, then the backend ends the windows.
    trays.swap(core_->trays);
  }
  for (auto& [id, tray] : trays) tray->remove();
  core_->backend->end_windows();
}

void AppHandle::restart() const {
  cleanup_before_exit();
  // Runs the current executable again with only argv[0]; execv does not return when it succeeds.
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  ::execv(self, argv);
  std::_Exit(0);  // could not start anew: end as a quit would
}

std::expected<TrayIcon, std::string> AppHandle::create_tray_icon(TrayIconSpec spec) const {
  // The backend's callback holds the Core weakly; a click after the Core is gone, or with no
  // handler, does nothing.
  auto handler = spec.on_menu;
  auto native = core_->backend->create_tray(
      spec, [core = std::weak_ptr<Core>(core_), handler = std::move(handler)](const std::string& item) {
        if (auto owner = core.lock(); owner && handler) handler(AppHandle(owner), item);
      });
  if (!native) return std::unexpected(native.error());
  std::shared_ptr<NativeTray> shared(std::move(*native));
  {
    std::lock_guard lock(core_->mutex);
    // A second tray with the same id replaces the first in the map.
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
  // "/home/u/.config" with identifier "org.x" gives "/home/u/.config/org.x"; an empty base gives
  // the identifier alone.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + core_->context.config.identity.identifier;
}

// ---- Builder and App

Builder::Builder() : core_(std::make_shared<Core>()) {}

// A second value of the same type ends the process.
void Builder::manage_erased(std::type_index type, std::shared_ptr<void> state, const char* name) {
  if (!core_->states.emplace(type, std::move(state)).second)
    fatal("state managed twice", std::string("a value of type ") + name + " is already registered");
}

// Registration order is the order of initialization and of routing.
Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->invoke_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  core_->setup = std::move(step);
  return *this;
}

// Needs a backend and a label on every window definition; on success the Core moves into the App
// and the Builder gets a fresh one.
std::expected<App, std::string> Builder::build(AppContext context, std::unique_ptr<Backend> backend) {
  if (!backend) return std::unexpected("no shell backend");
  for (const auto& definition : context.config.windows)
    if (definition.label.empty()) return std::unexpected("a window definition has no label");
  core_->context = std::move(context);
  core_->backend = std::move(backend);
  return App(std::exchange(core_, std::make_shared<Core>()));
}

// The calling thread becomes the UI thread. In the loop's started callback windows are created
// first, then plugins initialize in order, then setup runs, and a failed setup ends the process.
int App::run() {
  mark_ui_thread();
  auto core = core_;
  return core->backend->run([core] {
    core->create_windows();
    AppHandle app(core);
    for (auto& plugin : core->plugins) plugin->initialize(app);
    if (core->setup) {
      if (auto done = core->setup(app); !done)
        fatal_exit("Failed to setup app: error encountered during setup hook: " + done.error());
    }
  });
}

}  // namespace mirelon_dalnik::shell
