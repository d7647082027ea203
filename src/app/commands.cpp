/*
 * Routes page commands from the shell to their handlers and formats the replies. dispatch_command
 * recognises the name, then runs quick commands (preferences, autostart, open_url) at once on the
 * calling thread. Commands that touch the network, the keyring or the updater run as spawned
 * tasks. Each handler answers by resolving with JSON text or rejecting with a user text. The
 * argument helpers check that a key is present and has the right JSON type, using the shell's own
 * rejection wording. A guarded slot, filled by set_restart_app, decides how the app restarts after
 * an installed update.
 */
#include "app/commands.hpp"

#include "app/account.hpp"
#include "app/command_services.hpp"
#include "app/dictation.hpp"
#include "app/hotkey.hpp"
#include "app/pairing.hpp"
#include "app/prefs.hpp"
#include "app/state.hpp"
#include "app/token.hpp"
#include "base/guarded.hpp"
#include "config/settings.hpp"
#include "json/json.hpp"
#include "update/update_check.hpp"

namespace mirelon_dalnik::app {

// The trailing slash makes the prefix match require a path: a URL that is API_BASE followed
// directly by ".example" is refused.
const std::string ALLOWED_URL_PREFIX = std::string(config::API_BASE) + "/";

namespace {

constexpr std::string_view NULL_REPLY = "null";

// A function-local static built on first use. Guarded serialises set_restart_app against the read
// in check_for_updates.
Guarded<RestartApp>& restart_slot() {
  static Guarded<RestartApp> slot;
  return slot;
}

// How the reason of a wrong-type rejection names the value it got.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      // For example, 3 is described as integer `3`, and 2.5 as floating point `2.5`.
      return "integer `" + json::dump(value) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + json::dump(value) + "`";
    case nlohmann::json::value_t::string:
      return "string " + json::quote(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      // Objects, and any other remaining type, are named "map".
      return "map";
  }
}

std::string invalid_args(const shell::Invocation& call, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += call.command();
  text += "`: ";
  text += reason;
  return text;
}

// The value under `key`, when it has the wanted type; the shell's rejection text otherwise.
std::expected<const nlohmann::json*, std::string> typed_arg(const shell::Invocation& call, std::string_view key,
                                                            bool (nlohmann::json::*is_type)() const noexcept,
                                                            std::string_view expected) {
  const auto& args = call.args();
  // Arguments that are not an object, such as an array, are reported as a missing key instead of
  // being searched.
  auto found = args.is_object() ? args.find(key) : args.end();
  if (found == args.end())
    return std::unexpected(
        invalid_args(call, key, "command " + call.command() + " missing required key " + std::string(key)));
  // is_type is a member-function pointer such as &nlohmann::json::is_string, so one helper checks
  // any type. Example: sounds:1 in set_prefs gives "invalid args `sounds` for command `set_prefs`:
  // invalid type: integer `1`, expected a boolean".
  if (!((*found).*is_type)())
    return std::unexpected(
        invalid_args(call, key, "invalid type: " + describe(*found) + ", expected " + std::string(expected)));
  return &*found;
}

void answer(const shell::Invocation& call, const CommandReply& reply) {
  if (reply)
    call.resolve(*reply);
  else
    call.reject(reply.error());
}

void answer_unit(const shell::Invocation& call, const std::expected<void, std::string>& done) {
  if (done)
    call.resolve(std::string(NULL_REPLY));
  else
    call.reject(done.error());
}

void run_quick_command(const shell::AppHandle& app, PageCommand command, const shell::Invocation& call) {
  switch (command) {
    case PageCommand::get_prefs:
      call.resolve(get_prefs(app));
      return;
    case PageCommand::set_prefs: {
      // hotkey is checked before sounds, so when both are wrong only the hotkey error is reported.
      auto hotkey = string_arg(call, "hotkey");
      if (!hotkey) return call.reject(hotkey.error());
      auto sounds = bool_arg(call, "sounds");
      if (!sounds) return call.reject(sounds.error());
      return answer_unit(call, set_prefs(app, std::move(*hotkey), *sounds));
    }
    case PageCommand::get_autostart:
      call.resolve(get_autostart(app) ? "true" : "false");
      return;
    case PageCommand::set_autostart: {
      auto enabled = bool_arg(call, "enabled");
      if (!enabled) return call.reject(enabled.error());
      return answer_unit(call, set_autostart(app, *enabled));
    }
    case PageCommand::open_url: {
      auto url = string_arg(call, "url");
      if (!url) return call.reject(url.error());
      return answer_unit(call, open_url(app, *url));
    }
    // Task commands never reach this function because dispatch_command filters them out. A command
    // landing here would return with the call unanswered.
    default:
      return;
  }
}

// The task of one task command; it owns the call and answers it when done.
runtime::Task<void> run_task_command(shell::AppHandle app, PageCommand command, shell::Invocation call) {
  // The task owns the call by value, so the call outlives the awaits and is answered when they
  // finish.
  switch (command) {
    case PageCommand::start_pairing:
      answer(call, co_await start_pairing(app));
      break;
    case PageCommand::poll_pairing: {
      auto code = string_arg(call, "code");
      // A bad code is rejected without sending any request.
      if (!code) {
        call.reject(code.error());
        break;
      }
      answer(call, co_await poll_pairing(app, std::move(*code)));
      break;
    }
    case PageCommand::fetch_me:
      answer(call, co_await fetch_me(app));
      break;
    case PageCommand::get_status:
      answer(call, co_await get_status(app));
      break;
    case PageCommand::sign_out:
      answer(call, co_await sign_out());
      break;
    case PageCommand::check_for_updates:
      // After an installed update the program restarts and the call stays unanswered.
      if (auto reply = co_await check_for_updates(app)) answer(call, *reply);
      break;
    default:
      break;
  }
}

// get_status and sign_out ask the keyring, which may take seconds to answer: they run as tasks,
// never on the UI thread.
bool is_task_command(PageCommand command) {
  // This list must match run_task_command's cases. A task command missing here falls into
  // run_quick_command's default and is never answered.
  return command == PageCommand::start_pairing || command == PageCommand::poll_pairing ||
         command == PageCommand::fetch_me || command == PageCommand::check_for_updates ||
         command == PageCommand::get_status || command == PageCommand::sign_out;
}

// A keyring job on the blocking pool; a pool that fails counts as a keyring that does not answer.
template <class F>
runtime::Task<std::invoke_result_t<F&>> on_keyring(F job) {
  auto done = co_await or_failure("keyring job", runtime::run_blocking(std::move(job)));
  // Only a failure of the pool itself becomes KEYRING_NO_ANSWER. The job's own result, error or
  // not, is passed on unchanged.
  if (!done) co_return std::unexpected(std::string(KEYRING_NO_ANSWER));
  co_return std::move(*done);
}

}  // namespace

std::optional<PageCommand> recognise_command(std::string_view name) {
  // Only these lengths hold a command; each length is compared with its own few names.
  switch (name.size()) {
    case 8:
      if (name == "fetch_me") return PageCommand::fetch_me;
      if (name == "sign_out") return PageCommand::sign_out;
      if (name == "open_url") return PageCommand::open_url;
      break;
    case 9:
      if (name == "get_prefs") return PageCommand::get_prefs;
      if (name == "set_prefs") return PageCommand::set_prefs;
      break;
    case 10:
      if (name == "get_status") return PageCommand::get_status;
      break;
    case 12:
      if (name == "poll_pairing") return PageCommand::poll_pairing;
      break;
    case 13:
      if (name == "start_pairing") return PageCommand::start_pairing;
      if (name == "set_autostart") return PageCommand::set_autostart;
      if (name == "get_autostart") return PageCommand::get_autostart;
      break;
    case 17:
      if (name == "check_for_updates") return PageCommand::check_for_updates;
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void dispatch_command(const shell::AppHandle& app, shell::Invocation call) {
  auto command = recognise_command(call.command());
  // An unknown name is rejected before any argument is read.
  if (!command) return call.reject(command_not_found(call.command()));
  if (is_task_command(*command))
    runtime::spawn_task(run_task_command(app, *command, std::move(call)));
  else
    run_quick_command(app, *command, call);
}

std::expected<std::string, std::string> string_arg(const shell::Invocation& call, std::string_view key) {
  auto value = typed_arg(call, key, &nlohmann::json::is_string, "a string");
  if (!value) return std::unexpected(std::move(value.error()));
  return (*value)->get<std::string>();
}

std::expected<bool, std::string> bool_arg(const shell::Invocation& call, std::string_view key) {
  auto value = typed_arg(call, key, &nlohmann::json::is_boolean, "a boolean");
  if (!value) return std::unexpected(std::move(value.error()));
  return (*value)->get<bool>();
}

runtime::Task<CommandReply> get_status(shell::AppHandle app) {
  // The preferences are copied while the lock is held. The lock is released at the end of this
  // statement, before the keyring wait.
  Prefs prefs = *app_state(app)->prefs.lock_checked("prefs");
  auto token = co_await on_keyring([] { return read_token(); });
  bool linked;
  if (token) {
    linked = token->has_value();
    // Only the presence of the token is used, so the token is zeroed as soon as it has been
    // checked.
    if (*token) platform::secure_zero((*token)->data(), (*token)->size());
  } else if (auto known = token_presence(); known != TokenPresence::unknown) {
    // A keyring that does not answer now keeps what it said last: it never unlinks.
    linked = known == TokenPresence::stored;
  } else {
    // With no keyring answer and nothing known from earlier, the keyring's error text becomes the
    // rejection.
    co_return std::unexpected(std::move(token.error()));
  }
  // The reply is built by hand as {"linked":…,"version":"…","prefs":{…}}.
  std::string reply = "{\"linked\":";
  reply += linked ? "true" : "false";
  reply += ",\"version\":";
  json::write_string(reply, to_string(app.context().package.version));
  reply += ",\"prefs\":";
  prefs_to_json(prefs, reply);
  reply += '}';
  co_return reply;
}

std::string get_prefs(const shell::AppHandle& app) {
  Prefs prefs = *app_state(app)->prefs.lock_checked("prefs");
  std::string reply;
  prefs_to_json(prefs, reply);
  return reply;
}

std::expected<void, std::string> set_prefs(const shell::AppHandle& app, std::string hotkey, bool sounds) {
  // All or nothing: a refused hotkey or a file that cannot be written leaves the hotkey in
  // effect, the file and the stored preferences as they were.
  const auto in_effect = registered_hotkeys(app);
  // The hotkey is applied first, so a refused hotkey returns while nothing has changed yet.
  if (auto applied = apply_hotkey(app, hotkey); !applied) return applied;
  Prefs prefs{std::move(hotkey), sounds};
  if (auto written = write_prefs_file(prefs_path(app), prefs); !written) {
    // If the file cannot be written, the hotkeys that were registered before are put back.
    restore_hotkeys(app, in_effect);
    return written;
  }
  *app_state(app)->prefs.lock_checked("prefs") = std::move(prefs);
  return {};
}

bool get_autostart(const shell::AppHandle& app) {
  // A launch state that cannot be read counts as disabled.
  return launch_at_login(app).startup_launch_enabled().value_or(false);
}

std::expected<void, std::string> set_autostart(const shell::AppHandle& app, bool enabled) {
  auto& service = launch_at_login(app);
  return enabled ? service.enable_startup_launch() : service.disable_startup_launch();
}

bool url_allowed(std::string_view url) { return url.starts_with(ALLOWED_URL_PREFIX); }

std::expected<void, std::string> open_url(const shell::AppHandle& app, std::string_view url) {
  // A URL outside the prefix is refused before the opener is called.
  if (!url_allowed(url)) return std::unexpected(std::string(BLOCKED_URL));
  return url_opener(app).open_in_browser(url);
}

runtime::Task<CommandReply> sign_out() {
  auto removed = co_await on_keyring([] { return remove_token(); });
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return std::string(NULL_REPLY);
}

void set_restart_app(RestartApp restart) { *restart_slot().lock_checked("restart_app") = std::move(restart); }

runtime::Task<std::optional<CommandReply>> check_for_updates(shell::AppHandle app) {
  auto result = co_await update::check_and_install_update(app);
  // An update error becomes a rejection. NothingToInstall resolves with the quoted NO_UPDATE text,
  // and NotInstallable resolves with {"available":version}.
  if (!result) co_return CommandReply(std::unexpect, std::move(result.error()));
  if (result->outcome == update::UpdateOutcome::NothingToInstall) co_return CommandReply(json::quote(NO_UPDATE));
  if (result->outcome == update::UpdateOutcome::NotInstallable) {
    std::string reply = "{\"available\":";
    json::write_string(reply, result->version);
    co_return CommandReply(reply + "}");
  }
  // The restart function is copied under the lock, so it runs with the lock released.
  RestartApp restart = *restart_slot().lock_checked("restart_app");
  if (restart)
    restart(app);
  else
    app.restart();
  // nullopt tells run_task_command to leave the call unanswered.
  co_return std::nullopt;
}

}  // namespace mirelon_dalnik::app
