// Building the application (its state, plugins, command handler and set-up step) and running
// it: the windows of the window table, the plugins and the set-up step start inside the loop.
#include <memory>
#include <string>
#include <utility>

#include "base/fatal.hpp"
#include "shell/backend.hpp"
#include "shell/core.hpp"

namespace mirelon_dalnik::shell {

Builder::Builder() : core_(std::make_shared<Core>()) {}

// The state map holds one value per type, so registering a second value of the same type fails
// emplace and ends the program, naming the type by the given name.
void Builder::manage_erased(std::type_index type, std::shared_ptr<void> state, const char* name) {
  if (!core_->states.emplace(type, std::move(state)).second)
    fatal("state managed twice", std::string("a value of type ") + name + " is already registered");
}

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

// Both checks run before the core takes anything, so a failed build leaves the builder's states,
// plugins and steps in place.
std::expected<App, std::string> Builder::build(AppContext context, std::unique_ptr<Backend> backend) {
  if (!backend) return std::unexpected("no shell backend");
  for (const auto& definition : context.config.windows)
    if (definition.label.empty()) return std::unexpected("a window definition has no label");
  core_->context = std::move(context);
  core_->backend = std::move(backend);
  // The builder hands its core to the App and starts over with an empty one, so later calls on the
  // builder cannot reach the running application.
  return App(std::exchange(core_, std::make_shared<Core>()));
}

int App::run() {
  mark_ui_thread();
  auto core = core_;
  // The job keeps its own reference to the core. Inside the loop, windows come first, then each
  // plugin initialises in the order added, and the set-up step runs last; its failure ends the
  // process.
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
