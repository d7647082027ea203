#pragma once
// Audio capture on the PulseAudio client library: the server's default source, recorded in the
// source's own sample spec; buffers arrive on the threaded mainloop of the device.
#include <memory>

#include "platform/audio_capture.hpp"

namespace mirelon_dalnik::platform {

std::shared_ptr<CaptureService> make_pulse_capture_service();

}  // namespace mirelon_dalnik::platform
