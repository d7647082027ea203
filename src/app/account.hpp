#pragma once
// The account summary command of the settings page.
#include <string>

#include "api/account.hpp"
#include "app/commands.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::app {

// The five keys of Me in byte order, email null when the service gave none.
std::string me_reply(const api::Me& me);

// The account object, or an error text. Without a stored token: SIGNED_OUT at once, no request.
// When the service refuses the token (401) it is deleted before the rejection, unless another
// token was stored meanwhile.
runtime::Task<CommandReply> fetch_me(shell::AppHandle app);

}  // namespace mirelon_dalnik::app
