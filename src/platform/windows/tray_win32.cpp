#include "platform/windows/tray_win32.hpp"
