#pragma once
// The pairing commands of the settings page: start a pairing, then poll it until the service
// hands out the device token, which is stored in the credential store.
#include <string>

#include "app/commands.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::app {

// {"code","verifyUrl"}, or the request's error text. Nothing is stored.
runtime::Task<CommandReply> start_pairing(shell::AppHandle app);

// The status as a JSON string. A "ready" with a token stores the token and sets the tray to
// "idle" first; a failure to store it is the error instead.
runtime::Task<CommandReply> poll_pairing(shell::AppHandle app, std::string code);

}  // namespace mirelon_dalnik::app
