#pragma once
// The handler of every page command: eleven commands, five answered at once on the UI thread,
// six run as tasks on the async runtime that answer when they finish.
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::app {

inline constexpr std::string_view BLOCKED_URL = "Blocked URL.";
inline constexpr std::string_view NO_UPDATE = "none";
// API_BASE + "/": the only URLs open_url opens.
extern const std::string ALLOWED_URL_PREFIX;

enum class PageCommand {
  get_status,
  get_prefs,
  set_prefs,
  get_autostart,
  set_autostart,
  open_url,
  sign_out,
  start_pairing,
  poll_pairing,
  fetch_me,
  check_for_updates,
};

// The command of that exact name, or none.
std::optional<PageCommand> recognise_command(std::string_view name);
// "Command " + name + " not found".
std::string command_not_found(std::string_view name);

// What a command answers: the reply as JSON text, or the error text.
using CommandReply = std::expected<std::string, std::string>;

// UI thread. Answers the call exactly once, at once or from its task; the one exception is
// check_for_updates after an installed update, which restarts the program instead.
void dispatch_command(const shell::AppHandle& app, shell::Invocation call);

// The shell's argument extraction: the value under `key`, of the given JSON type. The error is
// "invalid args `key` for command `name`: " and the reason.
std::expected<std::string, std::string> string_arg(const shell::Invocation& call, std::string_view key);
std::expected<bool, std::string> bool_arg(const shell::Invocation& call, std::string_view key);

// The quick commands, on the UI thread.
std::string get_prefs(const shell::AppHandle& app);
std::expected<void, std::string> set_prefs(const shell::AppHandle& app, std::string hotkey, bool sounds);
bool get_autostart(const shell::AppHandle& app);
std::expected<void, std::string> set_autostart(const shell::AppHandle& app, bool enabled);
bool url_allowed(std::string_view url);
std::expected<void, std::string> open_url(const shell::AppHandle& app, std::string_view url);

// The two commands that ask the keyring, as tasks: the StatusReply (a keyring that does not answer
// keeps its last answer, or rejects with KEYRING_NO_ANSWER when it never gave one), and the
// deletion of the token (null, or KEYRING_NO_ANSWER with the token kept).
runtime::Task<CommandReply> get_status(shell::AppHandle app);
runtime::Task<CommandReply> sign_out();

// Ends the program and starts it again; does not return. The shell's restart unless replaced
// (tests replace it; nullptr puts the shell's back).
using RestartApp = std::function<void(const shell::AppHandle&)>;
void set_restart_app(RestartApp restart);

// NO_UPDATE; {"available": version} for a newer release that cannot be installed here; or the
// update failure. None when an update was installed and the program restarted.
runtime::Task<std::optional<CommandReply>> check_for_updates(shell::AppHandle app);

}  // namespace mirelon_dalnik::app
