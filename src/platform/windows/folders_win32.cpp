#include "platform/windows/folders_win32.hpp"
