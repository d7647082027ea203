#include "platform/windows/opener_win32.hpp"
