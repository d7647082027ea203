// Events: the names the shell accepts, listeners of pages (which end with their document) and
// of the program, and `emit`, which hands an event to each of them.
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "shell/backend.hpp"
#include "shell/core.hpp"

namespace mirelon_dalnik::shell {

// The event JSON is spliced into the script unchanged, so it must be a valid script expression;
// the handler is the page's callback number.
void NativeWindow::deliver_event(std::uint64_t handler, const std::string& event_json) {
  evaluate_script("window.__SHELL_INTERNALS__.callback(" + std::to_string(handler) + "," + event_json + ")");
}

// This runs when a document goes away, so listeners the old page registered never get events meant
// for the next document in the same window.
void Core::drop_page_listeners(const std::string& label) {
  std::lock_guard lock(mutex);
  std::erase_if(page_listeners, [&](const PageListener& l) { return l.window_label == label; });
}

void Core::handle_event_plugin(const std::string& label, std::string_view operation, const Invocation& call) {
  const auto& args = call.args();
  auto event = args.find("event");
  // The event name is checked before the operation, so an unknown operation with a bad name is
  // rejected for the name rather than as not found.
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
      // Event ids start at 1 and rise across all windows. The page gets its id back as JSON number
      // text, for example "1".
      id = next_event_id++;
      page_listeners.push_back({label, event->get<std::string>(), handler->get<std::uint64_t>(), id});
    }
    call.resolve(std::to_string(id));
  } else if (operation == "unlisten") {
    auto event_id = args.find("eventId");
    if (event_id == args.end() || !event_id->is_number_unsigned()) {
      call.reject("invalid args `eventId` for command `unlisten`: expected an event id");
      return;
    }
    {
      std::lock_guard lock(mutex);
      // Only this window's listener with that id is removed; an unknown id still resolves with
      // null.
      std::erase_if(page_listeners, [&](const PageListener& l) {
        return l.window_label == label && l.event_id == event_id->get<std::uint64_t>();
      });
    }
    call.resolve("null");
  } else {
    call.reject("Command plugin:event|" + std::string(operation) + " not found");
  }
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Only ASCII letters, digits and - / : _ are accepted, so "app:ready" passes and "a b" fails.
  // The unsigned char keeps every byte inside isalnum's range.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

Result AppHandle::emit(std::string_view event, std::string payload_json) const {
  if (!is_valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
  std::vector<std::function<void(const std::string&)>> local;
  struct Delivery {
    std::shared_ptr<NativeWindow> window;
    std::uint64_t handler;
    std::string event_json;
  };
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(core_->mutex);
    auto [begin, end] = core_->local_listeners.equal_range(event);
    for (auto it = begin; it != end; ++it) local.push_back(it->second);
    for (auto& listener : core_->page_listeners) {
      if (listener.event != event) continue;
      for (auto& window : core_->windows) {
        if (window->label() != listener.window_label) continue;
        // For event "ready", listener id 3 and payload {"x":1}, the body is
        // {"event":"ready","id":3,"payload":{"x":1}}. The payload goes in unchecked.
        std::string body = "{\"event\":" + json::quote(event) + ",\"id\":" + std::to_string(listener.event_id) +
                           ",\"payload\":" + payload_json + "}";
        deliveries.push_back({window->native, listener.handler, std::move(body)});
      }
    }
  }
  // Program listeners run at once on the calling thread. Page deliveries go through the core's
  // queue, so they reach the pages later, in listener order.
  for (auto& handler : local) handler(payload_json);
  for (auto& delivery : deliveries) {
    core_->post(
        [delivery = std::move(delivery)] { delivery.window->deliver_event(delivery.handler, delivery.event_json); });
  }
  return {};
}

void AppHandle::listen(std::string event, std::function<void(const std::string&)> handler) const {
  std::lock_guard lock(core_->mutex);
  core_->local_listeners.emplace(std::move(event), std::move(handler));
}

}  // namespace mirelon_dalnik::shell
