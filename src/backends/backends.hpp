#pragma once
// The program's parts on this desktop: the GTK shell and the Linux system services.
#include "app/program.hpp"

namespace mirelon_dalnik::backends {

app::ProgramParts desktop_parts();

}  // namespace mirelon_dalnik::backends
