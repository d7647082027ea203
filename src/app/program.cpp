#include "app/program.hpp"

#include <optional>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "base/fatal.hpp"
#include "base/thread.hpp"

namespace mirelon_dalnik::app {

int run_program(const ProgramParts& parts) {
  mark_ui_thread();
  shell::Builder builder;

  auto http = parts.build_http_client();
  if (!http) fatal("http client", http.error());

  auto state = std::make_shared<AppState>();
  state->http = std::move(*http);
  builder.manage(state);

  for (auto& plugin : parts.make_plugins()) builder.plugin(std::move(plugin));
  builder.invoke_handler(dispatch_command);
  builder.setup(setup_app);

  // The generated configuration is large; it is built on a thread with a big stack so the UI
  // thread's own stack stays small.
  std::optional<shell::AppContext> context;
  {
    auto thread = try_spawn_thread(
        [&context, &parts, pages = parts.make_page_table()]() mutable {
          try {
            context.emplace(parts.build_app_context(std::move(pages)));
          } catch (...) {
            // Reported below, in one line.
          }
        },
        CONTEXT_THREAD_STACK);
    if (!thread) fatal("unable to create thread with 8MiB stack", thread.error());
    if (!thread->join() || !context) fatal_exit("failed to create the generated context: the context thread failed");
  }

  auto app = builder.build(std::move(*context), parts.make_backend());
  if (!app) fatal("error while running Mirelon Dalnik", app.error());
  return app->run();
}

}  // namespace mirelon_dalnik::app
