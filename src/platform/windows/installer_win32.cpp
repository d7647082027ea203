#include "platform/windows/installer_win32.hpp"
