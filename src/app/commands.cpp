#include "app/commands.hpp"

namespace mirelon_dalnik::app {

void dispatch_command(const shell::AppHandle&, shell::Invocation call) {
  call.reject("Command " + call.command() + " not found");
}

}  // namespace mirelon_dalnik::app
