#pragma once
// The Windows program's parts on another shell and with other connection settings: the tests run
// the whole program on the headless shell against a local stand-in of the services.
#include <functional>
#include <memory>
#include <optional>

#include "app/program.hpp"
#include "net/http.hpp"
#include "shell/backend.hpp"

namespace mirelon_dalnik::backends {

// `connection`: the settings of both HTTPS clients (service and updater); none: the program's own.
app::ProgramParts windows_parts(std::function<std::unique_ptr<shell::Backend>()> make_backend,
                                std::optional<net::ClientOptions> connection);

}  // namespace mirelon_dalnik::backends
