#include "platform/windows/clipboard_win32.hpp"
