#include "platform/windows/global_shortcut_win32.hpp"
