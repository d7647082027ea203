// Page calls and their answers: the bridge script each document starts with, every call taken
// through the access check to a command, a plugin or the event service, its answer delivered to
// the document that made it, and each window's page as its backend is given it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fatal.hpp"
#include "json/json.hpp"
#include "shell/acl.hpp"
#include "shell/backend.hpp"
#include "shell/core.hpp"
#include "shell/navigation.hpp"
#include "shell/pages.hpp"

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

std::string internals_script(const std::string& label) {
  std::string script(INTERNALS_SCRIPT);
  script.replace(script.find("@LABEL@"), 7, json::quote(label));
  return script;
}

}  // namespace

void NativeWindow::deliver_answer(std::uint64_t id, bool ok, const std::string& json_text) {
  evaluate_script("window.__SHELL_INTERNALS__.answer(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," +
                  json_text + ")");
}

namespace {

// Answers one page call in its window, on the UI thread and in call order.
struct PageResponder : Invocation::Responder {
  std::weak_ptr<Core> core;
  std::weak_ptr<WindowEntry> window;
  std::uint64_t page = 0;  // the document that made the call
  std::uint64_t id = 0;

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
  if (!parsed || !parsed->is_object()) return;  // not a call of our bridge
  auto id = parsed->find("id");
  auto cmd = parsed->find("cmd");
  if (id == parsed->end() || !id->is_number_unsigned() || cmd == parsed->end() || !cmd->is_string()) return;
  auto responder = std::make_shared<PageResponder>();
  responder->core = weak_from_this();
  responder->window = window;
  responder->page = window->page.load();
  responder->id = id->get<std::uint64_t>();
  std::string name = cmd->get<std::string>();
  auto args_at = parsed->find("args");
  nlohmann::json args = args_at == parsed->end() ? nlohmann::json::object() : std::move(*args_at);

  // Every call passes the access check before anything else looks at it; the program's own
  // commands from its own pages pass it unchecked, a page from anywhere else gets nothing. The
  // origin is the sending document's where the backend knows it, else the window's page.
  std::string url = sender_url.value_or(window->native->current_url());
  bool local = url.empty() || is_local_url(url, LOCAL_ORIGIN);
  if (auto allowed = authorize(context.permissions, window->label(), name, args, local, url); !allowed) {
    Invocation(std::move(name), window->label(), nlohmann::json::object(), std::move(responder))
        .reject(allowed.error());
    return;
  }
  Invocation call(std::move(name), window->label(), std::move(args), std::move(responder));
  AppHandle app(shared_from_this());
  const std::string& command = call.command();
  if (!command.starts_with("plugin:")) {
    if (invoke_handler)
      invoke_handler(app, std::move(call));
    else
      call.reject("Command " + command + " not found");
    return;
  }
  std::string_view rest = std::string_view(command).substr(7);
  auto bar = rest.find('|');
  std::string_view area = rest.substr(0, bar);
  std::string operation(bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1));
  if (area == "event") return handle_event_plugin(window->label(), operation, call);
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

void Core::open_externally(const std::string& label, std::string_view url) {
  Invocation call(std::string(OPENER_OPEN_URL), label, {{"url", url}}, std::make_shared<DroppedAnswer>());
  AppHandle app(shared_from_this());
  const std::string operation(OPENER_OPEN_URL.substr(OPENER_OPEN_URL.find('|') + 1));
  for (auto& plugin : plugins)
    if (plugin->name() == OPENER_PLUGIN && plugin->on_invoke(app, operation, call)) return;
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
    for (auto script : context.page_scripts) page.init_scripts.emplace_back(script);
    auto native = backend->create_window(definition, context.default_window_icon, std::move(page), *entry);
    if (!native) fatal_exit("Failed to setup app: " + native.error());
    entry->native = std::shared_ptr<NativeWindow>(std::move(*native));
    std::lock_guard lock(mutex);
    windows.push_back(std::move(entry));
  }
}

}  // namespace mirelon_dalnik::shell
