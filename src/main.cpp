// Mirelon Dalnik: push-to-talk dictation. The program lives in the shell's event loop.
#include "backends/backends.hpp"

int main() { return mirelon_dalnik::app::run_program(mirelon_dalnik::backends::desktop_parts()); }
