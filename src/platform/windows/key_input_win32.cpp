#include "platform/windows/key_input_win32.hpp"
