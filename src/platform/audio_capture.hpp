#pragma once
// Audio capture from the default input device. The capture thread drives one device and one
// input stream through these operations; buffers and stream errors arrive on a thread of the
// service's own, one call at a time.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace mirelon_dalnik::platform {

// Letter: signed integer, unsigned integer or float; number: bits per sample.
enum class SampleKind : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

inline std::string_view sample_kind_name(SampleKind kind) {
  switch (kind) {
    case SampleKind::I8:
      return "I8";
    case SampleKind::I16:
      return "I16";
    case SampleKind::I32:
      return "I32";
    case SampleKind::I64:
      return "I64";
    case SampleKind::U8:
      return "U8";
    case SampleKind::U16:
      return "U16";
    case SampleKind::U32:
      return "U32";
    case SampleKind::U64:
      return "U64";
    case SampleKind::F32:
      return "F32";
    case SampleKind::F64:
      return "F64";
  }
  return "?";
}

// The device's shared-mode format.
struct CaptureFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleKind kind = SampleKind::I16;
  bool operator==(const CaptureFormat&) const = default;
};

// The texts of the service's errors; the capture thread embeds them in its reports.
inline constexpr std::string_view DEVICE_NOT_AVAILABLE =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view STREAM_TYPE_NOT_SUPPORTED =
    "The requested stream type is not supported by the device.";
inline constexpr std::string_view STREAM_CONFIG_NOT_SUPPORTED =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view INVALID_ARGUMENT =
    "The requested device does not support this capability (invalid argument)";
inline constexpr std::string_view STREAM_ID_OVERFLOW = "Adding a new stream ID would cause an overflow";
inline constexpr std::string_view STREAM_DEVICE_GONE = "the device associated with the stream is no longer available";
inline constexpr std::string_view BACKEND_SPECIFIC_ERROR = "A backend-specific error has occurred: ";

inline std::string backend_specific_error(std::string_view description) {
  std::string text(BACKEND_SPECIFIC_ERROR);
  text += description;
  return text;
}

// One captured buffer of interleaved samples, of the kind the stream was opened with.
using Int16Callback = std::function<void(std::span<const std::int16_t>)>;
using Float32Callback = std::function<void(std::span<const float>)>;
using DataCallback = std::variant<Int16Callback, Float32Callback>;
// A failure of the running stream, with one of the texts above; no buffer follows it.
using ErrorCallback = std::function<void(const std::string& text)>;

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

class CaptureService {
 public:
  virtual ~CaptureService() = default;

  // The default capture device, or nullptr when there is none or the request fails.
  virtual std::unique_ptr<CaptureDevice> open_default_capture_device() = 0;
  // Errors: DEVICE_NOT_AVAILABLE, STREAM_TYPE_NOT_SUPPORTED or a backend-specific text.
  virtual std::expected<CaptureFormat, std::string> capture_mix_format(CaptureDevice& device) = 0;
  // An input stream with exactly this channel count, rate and kind and the service's default
  // buffering; `data` must hold the callback of `kind`. Errors: DEVICE_NOT_AVAILABLE,
  // STREAM_CONFIG_NOT_SUPPORTED, INVALID_ARGUMENT, STREAM_ID_OVERFLOW or a backend-specific text.
  virtual std::expected<std::unique_ptr<CaptureStream>, std::string> open_capture_stream(
      CaptureDevice& device, std::uint16_t channels, std::uint32_t sample_rate, SampleKind kind, DataCallback data,
      ErrorCallback error) = 0;
  // Buffers may arrive before this returns. Errors: STREAM_DEVICE_GONE or a backend-specific text.
  virtual std::expected<void, std::string> start_capture_stream(CaptureStream& stream) = 0;
  // Stops the stream; once it returns no callback of the stream runs, nor ever will, even when
  // it fails. Error: the service did not confirm the stop in time (a backend-specific text).
  virtual std::expected<void, std::string> close_capture_stream(std::unique_ptr<CaptureStream> stream) = 0;
};

}  // namespace mirelon_dalnik::platform
