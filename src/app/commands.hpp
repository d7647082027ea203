#pragma once
// The handler of every page command.
#include "shell/shell.hpp"

namespace mirelon_dalnik::app {

void dispatch_command(const shell::AppHandle& app, shell::Invocation call);

}  // namespace mirelon_dalnik::app
