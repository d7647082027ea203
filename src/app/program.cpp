#include "app/program.hpp"

#include <optional>

#include "app/commands.hpp"
#include "app/paste.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "app/tray.hpp"
#include "base/fatal.hpp"
#include "base/thread.hpp"

namespace mirelon_dalnik::app {

int run_program(const ProgramParts& parts) {
  mark_ui_thread();
  // The session's copy is claimed on a thread beside the start-up work below, so that the first
  // copy's start takes no longer for it.
  std::optional<std::expected<platform::SessionInstance, std::string>> instance;
  Thread claiming;
  if (parts.claim_session_instance) {
    auto claim = [&instance, &parts] { instance.emplace(parts.claim_session_instance()); };
    if (auto thread = try_spawn_thread(claim))
      claiming = std::move(*thread);
    else
      claim();
  }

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

  // A start that reached the running copy ends here, before the hotkey, the tray and the
  // preferences are touched.
  if (claiming.joinable()) (void)claiming.join();
  std::shared_ptr<platform::InstanceClaim> claim;
  if (instance) {
    if (!*instance) fatal_exit(std::string(RUNNING_COPY_LOG) + instance->error());
    if ((*instance)->role == platform::SessionInstance::Role::Reached) return 0;
    claim = std::move((*instance)->claim);
  }

  auto app = builder.build(std::move(*context), parts.make_backend());
  if (!app) fatal("error while running Mirelon Dalnik", app.error());
  // Starting the program again is the way back to the settings window, tray or no tray.
  if (claim) claim->on_started_again([handle = app->handle()] { show_main_window(handle); });
  // The uninstaller's request ends the program as the tray's "Quit" does.
  if (claim) claim->on_quit_asked([handle = app->handle()] { handle.exit(0); });
  const int code = app->run();
  // A quit in the middle of a paste lets it put the earlier text back first.
  program_paste_gate().close();
  // As the end of every run: the tray icon leaves the desktop before the process ends.
  app->handle().cleanup_before_exit();
  return code;
}

}  // namespace mirelon_dalnik::app
