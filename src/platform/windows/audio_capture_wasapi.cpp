#include "platform/windows/audio_capture_wasapi.hpp"
