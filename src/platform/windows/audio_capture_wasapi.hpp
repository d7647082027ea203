#pragma once
// Audio capture over WASAPI: the default capture endpoint of the console role, recorded in shared
// mode in the format asked for (the capture thread asks for the mix format); buffers arrive on one
// thread per stream, woken by the audio engine's event.
#include <windows.h>
// The headers below need the types of windows.h.
#include <mmreg.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/audio_capture.hpp"

namespace mirelon_dalnik::platform {

std::shared_ptr<CaptureService> make_wasapi_capture_service();

// A shared-mode mix format as the service reports it: STREAM_TYPE_NOT_SUPPORTED for one that no
// CaptureFormat describes (packed 24-bit, compressed, no channels...).
std::expected<CaptureFormat, std::string> capture_format_of(const WAVEFORMATEX& format);

}  // namespace mirelon_dalnik::platform
