#include "backends/backends.hpp"

#include "config/app_context.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace mirelon_dalnik::backends {

app::ProgramParts desktop_parts() {
  app::ProgramParts parts;
  parts.build_http_client = net::build_http_client;
  parts.make_page_table = [] { return shell::PageTable{}; };
  parts.build_app_context = config::build_app_context;
  parts.make_backend = shell::make_gtk_backend;
  parts.make_plugins = [] { return std::vector<std::shared_ptr<shell::Plugin>>{}; };
  return parts;
}

}  // namespace mirelon_dalnik::backends
