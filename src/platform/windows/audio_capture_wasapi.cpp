/*
 * Provides audio capture over WASAPI, with a device wrapper, a stream and a service that ties them
 * together. The service wraps the default capture endpoint in a WasapiDevice. Reading the mix
 * format and opening a stream each activate a fresh audio client from that device. Opening
 * initialises the client in shared, event-driven mode, builds a WasapiStream and spawns its
 * worker; starting calls the client's Start, and closing signals the stop event, joins the worker
 * and then stops the client. The worker drains packets into the data callback and reports at most
 * one error, after which the stream counts as gone.
 */
#include "platform/windows/audio_capture_wasapi.hpp"

#include <windows.h>
// The headers below need the types of windows.h.
#include <audioclient.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <objbase.h>
#include <wrl/client.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/fatal.hpp"
#include "base/thread.hpp"
#include "platform/windows/com_scope.hpp"
#include "platform/windows/win32_text.hpp"

namespace mirelon_dalnik::platform {
namespace {

using Microsoft::WRL::ComPtr;
using windows::system_error_text;

// The worker also wakes this often without the engine's event: an endpoint that has gone may
// never signal again, and only a call on the capture client tells.
constexpr DWORD PROBE_INTERVAL_MS = 1000;
// The cbSize a WAVEFORMATEXTENSIBLE header must declare: the bytes that follow its WAVEFORMATEX
// part. A smaller cbSize means the extensible fields cannot be read.
constexpr WORD EXTENSIBLE_EXTRA_BYTES = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// Every operation and the worker use the multithreaded apartment.
class ComScope : public windows::ComScope {
 public:
  // Each service operation and the worker make one on their own thread and check usable() before
  // any COM call.
  ComScope() : windows::ComScope(COINIT_MULTITHREADED) {}
};

// Devices and streams hold COM objects between calls from threads that each end their own COM
// use; this keeps the process's multithreaded apartment alive for as long as they do.
class MtaUsage {
 public:
  MtaUsage() {
    // The cookie is cleared on failure so that the destructor never gives back a usage it never
    // took; construction still succeeds.
    if (FAILED(CoIncrementMTAUsage(&cookie_))) cookie_ = nullptr;
  }
  ~MtaUsage() {
    if (cookie_) CoDecrementMTAUsage(cookie_);
  }
  MtaUsage(const MtaUsage&) = delete;
  MtaUsage& operator=(const MtaUsage&) = delete;

 private:
  CO_MTA_USAGE_COOKIE cookie_ = nullptr;
};

// Owns the stream's event handles. unique_ptr calls the deleter only for a non-null handle, so a
// failed CreateEventW is never closed.
struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Frees the mix format that GetMixFormat allocates with CoTaskMemAlloc.
struct CoTaskMemDeleter {
  void operator()(void* memory) const { CoTaskMemFree(memory); }
};

// The audio client's own codes have no system message.
std::string hresult_text(HRESULT result) {
  // A Win32 code wrapped in an HRESULT is unwrapped so that the system finds its message; for
  // example, 0x80070005 is looked up as code 5. Codes of other facilities go whole.
  if (HRESULT_FACILITY(result) == FACILITY_WIN32) return system_error_text(HRESULT_CODE(result));
  if (HRESULT_FACILITY(result) != FACILITY_AUDCLNT) return system_error_text(static_cast<std::uint32_t>(result));
  const char* description = "audio client failure";
  switch (result) {
    case AUDCLNT_E_NOT_INITIALIZED:
      description = "the audio stream is not initialised";
      break;
    case AUDCLNT_E_ALREADY_INITIALIZED:
      description = "the audio stream is already initialised";
      break;
    case AUDCLNT_E_WRONG_ENDPOINT_TYPE:
      description = "the endpoint does not serve this data flow";
      break;
    case AUDCLNT_E_DEVICE_INVALIDATED:
      description = "the audio endpoint was removed or disabled";
      break;
    case AUDCLNT_E_NOT_STOPPED:
      description = "the audio stream is not stopped";
      break;
    case AUDCLNT_E_UNSUPPORTED_FORMAT:
      description = "the audio engine does not support the format";
      break;
    case AUDCLNT_E_DEVICE_IN_USE:
      description = "the endpoint is in use in exclusive mode";
      break;
    case AUDCLNT_E_ENDPOINT_CREATE_FAILED:
      description = "the audio endpoint could not be created";
      break;
    case AUDCLNT_E_SERVICE_NOT_RUNNING:
      description = "the audio service is not running";
      break;
    case AUDCLNT_E_BUFFER_ERROR:
      description = "the capture buffer could not be obtained";
      break;
    case AUDCLNT_E_RESOURCES_INVALIDATED:
      description = "the audio resources were invalidated";
      break;
    default:
      break;
  }
  // Holds "0x", eight hex digits and the NUL. For example, AUDCLNT_E_NOT_INITIALIZED reads "the
  // audio stream is not initialised (error 0x88890001)".
  std::array<char, 16> code{};
  std::snprintf(code.data(), code.size(), "0x%08lX", static_cast<unsigned long>(result));
  return std::string(description) + " (error " + code.data() + ")";
}

// A removed or disabled endpoint gets the shared DEVICE_NOT_AVAILABLE text; every other code
// becomes a backend-specific text.
std::string device_error_text(HRESULT result) {
  if (result == AUDCLNT_E_DEVICE_INVALIDATED) return std::string(DEVICE_NOT_AVAILABLE);
  return backend_specific_error(hresult_text(result));
}

// Used for failures while a stream is opened: a refused format and a bad argument get their shared
// texts, and the rest are treated as device errors.
std::string open_error_text(HRESULT result) {
  switch (result) {
    case AUDCLNT_E_UNSUPPORTED_FORMAT:
      return std::string(STREAM_CONFIG_NOT_SUPPORTED);
    case E_INVALIDARG:
      return std::string(INVALID_ARGUMENT);
    default:
      return device_error_text(result);
  }
}

// Shared-mode formats are interleaved, one container per sample. Fewer valid bits than the
// container sit left-justified in it, so such samples still read as the container's kind.
std::optional<SampleKind> kind_of(const WAVEFORMATEX& format) {
  // Worked cases: 16-bit PCM stereo with nBlockAlign 4 gives I16; an extensible PCM format with 24
  // valid bits in a 32-bit container gives I32; an extensible float format of 32 bits with 24
  // valid bits is refused.
  bool is_float = false;
  switch (format.wFormatTag) {
    case WAVE_FORMAT_PCM:
      break;
    case WAVE_FORMAT_IEEE_FLOAT:
      is_float = true;
      break;
    case WAVE_FORMAT_EXTENSIBLE: {
      // Checked before the cast, so that SubFormat and the valid bits are read only when the
      // header declares them.
      if (format.cbSize < EXTENSIBLE_EXTRA_BYTES) return std::nullopt;
      const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
      if (extensible.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
        is_float = true;
      else if (extensible.SubFormat != KSDATAFORMAT_SUBTYPE_PCM)
        return std::nullopt;
      // Valid bits above the container are refused. A float format must declare either all of its
      // container's bits or 0.
      const WORD valid = extensible.Samples.wValidBitsPerSample;
      if (valid > format.wBitsPerSample || (is_float && valid != 0 && valid != format.wBitsPerSample))
        return std::nullopt;
      break;
    }
    default:
      return std::nullopt;
  }
  // Refuses frames that are not exactly one container per channel; for example, stereo 16-bit with
  // nBlockAlign 8 is refused. Packed 24-bit stereo (block 6) passes here and is refused by the
  // switch below.
  if (format.nBlockAlign != format.nChannels * (format.wBitsPerSample / 8)) return std::nullopt;
  switch (format.wBitsPerSample) {
    case 8:
      return is_float ? std::nullopt : std::optional(SampleKind::U8);
    case 16:
      return is_float ? std::nullopt : std::optional(SampleKind::I16);
    case 32:
      return is_float ? SampleKind::F32 : SampleKind::I32;
    case 64:
      return is_float ? SampleKind::F64 : SampleKind::I64;
    default:
      return std::nullopt;  // packed 24-bit and the like
  }
}

using MixFormat = std::unique_ptr<WAVEFORMATEX, CoTaskMemDeleter>;

class WasapiDevice final : public CaptureDevice {
 public:
  explicit WasapiDevice(ComPtr<IMMDevice> endpoint) : endpoint_(std::move(endpoint)) {}
  // Releases the endpoint under a COM scope of its own, since the destroying thread may not have
  // COM initialised.
  ~WasapiDevice() override {
    ComScope com;
    endpoint_.Reset();
  }
  WasapiDevice(const WasapiDevice&) = delete;
  WasapiDevice& operator=(const WasapiDevice&) = delete;

  struct Client {
    ComPtr<IAudioClient> client;
    MixFormat mix;
  };
  // A fresh client for every use (a client is initialised once only), with the mix format. COM
  // must be initialised on the calling thread.
  std::expected<Client, HRESULT> activate() const {
    Client opened;
    HRESULT result = endpoint_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                         reinterpret_cast<void**>(opened.client.GetAddressOf()));
    if (FAILED(result)) return std::unexpected(result);
    WAVEFORMATEX* mix = nullptr;
    result = opened.client->GetMixFormat(&mix);
    // The buffer is taken before the result is checked, so the deleter frees anything GetMixFormat
    // returned even on failure. A success with no format gives E_POINTER.
    opened.mix.reset(mix);
    if (FAILED(result)) return std::unexpected(result);
    if (!opened.mix) return std::unexpected(E_POINTER);
    return opened;
  }

 private:
  // Declared before endpoint_, so it is destroyed after it: the apartment stays alive while the
  // endpoint is released.
  MtaUsage mta_;
  ComPtr<IMMDevice> endpoint_;
};

// A stream goes through spawn_worker, then start, then close; the destructor also closes.
// worker_ended_ is shared between the worker and the threads that call start and close.
class WasapiStream final : public CaptureStream {
 public:
  WasapiStream(ComPtr<IAudioClient> client, ComPtr<IAudioCaptureClient> capture, Handle audio_event, Handle stop_event,
               std::size_t samples_per_frame, std::size_t sample_size, DataCallback data, ErrorCallback error)
      : client_(std::move(client)),
        capture_(std::move(capture)),
        audio_event_(std::move(audio_event)),
        stop_event_(std::move(stop_event)),
        samples_per_frame_(samples_per_frame),
        sample_size_(sample_size),
        data_(std::move(data)),
        error_(std::move(error)) {}
  ~WasapiStream() override { close(); }
  WasapiStream(const WasapiStream&) = delete;
  WasapiStream& operator=(const WasapiStream&) = delete;

  // The thread captures this, so the stream must outlive the thread; close joins it before
  // anything is released.
  std::expected<void, std::string> spawn_worker() {
    auto worker = try_spawn_thread([this] { run(); });
    if (!worker) return std::unexpected(backend_specific_error(worker.error()));
    worker_ = std::move(*worker);
    return {};
  }

  std::expected<void, std::string> start() {
    // Once the worker has ended, through an error or a fatal callback, nothing would read the
    // engine's buffers, so the stream reports itself gone.
    if (worker_ended_.load()) return std::unexpected(std::string(STREAM_DEVICE_GONE));
    ComScope com;
    if (!com.usable()) return std::unexpected(backend_specific_error(hresult_text(com.result())));
    if (const HRESULT result = client_->Start(); FAILED(result))
      return std::unexpected(backend_specific_error(hresult_text(result)));
    return {};
  }

  // Once this returns no callback of the stream runs: they run only on the worker, joined here.
  void close() {
    // client_ is reset at the end, so a second call, such as the destructor's after an explicit
    // close, returns here. The worker is joined before Stop and the releases, so it never touches
    // capture_ after the reset.
    if (!client_) return;
    SetEvent(stop_event_.get());
    if (worker_.joinable()) worker_.join();
    ComScope com;
    client_->Stop();
    capture_.Reset();
    client_.Reset();
  }

 private:
  struct EndMark {
    std::atomic<bool>& ended;
    ~EndMark() { ended.store(true); }
  };

  void run() {
    // Marks the stream as ended on every way out of run.
    EndMark mark{worker_ended_};
    ComScope com;
    if (!com.usable()) {
      fail(backend_specific_error(hresult_text(com.result())));
      return;
    }
    // The stop event comes first because WaitForMultipleObjects reports the lowest signalled
    // index, so a stop wins when both events are set. A timeout falls through to drain as the
    // probe.
    const std::array<HANDLE, 2> wake{stop_event_.get(), audio_event_.get()};
    for (;;) {
      const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(wake.size()), wake.data(), FALSE, PROBE_INTERVAL_MS);
      if (woke == WAIT_OBJECT_0) return;
      if (woke == WAIT_FAILED) {
        fail(backend_specific_error(system_error_text(GetLastError())));
        return;
      }
      if (!drain()) return;
    }
  }

  // Hands over every packet the engine holds; false when the worker must end. GetBuffer itself
  // says when none is left: it also reports an endpoint that has gone, which the packet size
  // query does not do everywhere.
  bool drain() {
    for (;;) {
      // Checked between packets, so that a steady flow of packets cannot hold off close.
      if (WaitForSingleObject(stop_event_.get(), 0) == WAIT_OBJECT_0) return false;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      HRESULT result = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (FAILED(result)) return fail(device_error_text(result));
      // AUDCLNT_S_BUFFER_EMPTY is a success code, so it is tested only after FAILED.
      if (result == AUDCLNT_S_BUFFER_EMPTY) return true;
      // The callback counts samples, not frames: 480 frames of 2 channels give 960 samples.
      const bool delivered =
          deliver(data, std::size_t{frames} * samples_per_frame_, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
      // The packet is released even when delivery stopped, before the worker ends.
      result = capture_->ReleaseBuffer(frames);
      if (!delivered) return false;
      if (FAILED(result)) return fail(device_error_text(result));
    }
  }

  // False when the callback stopped fatally: that ends the stream's callbacks for good, as it
  // would end any other callback thread.
  bool deliver(const BYTE* data, std::size_t count, bool silent) {
    const void* samples = data;
    // A silent or null packet is handed over as zeros from scratch_. A packet whose address is not
    // a multiple of the sample size is copied into scratch_, whose allocation is suitably aligned.
    if (silent || !data) {
      scratch_.assign(count * sample_size_, std::byte{0});
      samples = scratch_.data();
    } else if (reinterpret_cast<std::uintptr_t>(data) % sample_size_ != 0) {
      scratch_.resize(count * sample_size_);
      std::memcpy(scratch_.data(), data, count * sample_size_);
      samples = scratch_.data();
    }
    try {
      // Only the alternative that open_capture_stream matched to the sample kind is ever set.
      if (auto* on_int16 = std::get_if<Int16Callback>(&data_))
        (*on_int16)(std::span(static_cast<const std::int16_t*>(samples), count));
      else if (auto* on_float32 = std::get_if<Float32Callback>(&data_))
        (*on_float32)(std::span(static_cast<const float*>(samples), count));
    } catch (const FatalStop&) {
      return false;
    }
    return true;
  }

  // The one error report of the stream; the worker ends after it, so it always gives false.
  bool fail(const std::string& text) {
    // Gone from here on, so that a start the report prompts is told so.
    worker_ended_.store(true);
    // The callback may throw FatalStop; it is swallowed here so that the worker can end normally.
    try {
      error_(text);
    } catch (const FatalStop&) {
      // Its text is written; the stream delivers nothing more anyway.
    }
    return false;
  }

  MtaUsage mta_;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  Handle audio_event_;
  Handle stop_event_;
  std::size_t samples_per_frame_;
  std::size_t sample_size_;
  DataCallback data_;
  ErrorCallback error_;
  std::vector<std::byte> scratch_;  // worker only
  // Set by EndMark when run returns and by fail before the report. start reads it from another
  // thread.
  std::atomic<bool> worker_ended_{false};
  Thread worker_;
};

// The format asked for, in the mix format's speaker layout when the channel counts agree.
WAVEFORMATEXTENSIBLE stream_format(std::uint16_t channels, std::uint32_t sample_rate, SampleKind kind,
                                   const WAVEFORMATEX& mix) {
  // Only F32 gives 32-bit float; any other kind gives 16-bit PCM, and open_capture_stream admits
  // only I16 and F32. For example, 2 channels at 48000 Hz in F32 give nBlockAlign 8 and 384000
  // bytes per second.
  const WORD bits = kind == SampleKind::F32 ? 32 : 16;
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = channels;
  format.Format.nSamplesPerSec = sample_rate;
  format.Format.wBitsPerSample = bits;
  format.Format.nBlockAlign = static_cast<WORD>(channels * (bits / 8));
  format.Format.nAvgBytesPerSec = sample_rate * format.Format.nBlockAlign;
  format.Format.cbSize = EXTENSIBLE_EXTRA_BYTES;
  format.Samples.wValidBitsPerSample = bits;
  format.SubFormat = kind == SampleKind::F32 ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  // The mix format's speaker mask is copied only from a complete extensible header with the same
  // channel count; otherwise dwChannelMask stays 0.
  if (mix.wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix.cbSize >= EXTENSIBLE_EXTRA_BYTES && mix.nChannels == channels)
    format.dwChannelMask = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(mix).dwChannelMask;
  return format;
}

class WasapiCaptureService final : public CaptureService {
 public:
  // Any failure gives null, without a reason. The endpoint is the default capture endpoint for the
  // console role.
  std::unique_ptr<CaptureDevice> open_default_capture_device() override {
    ComScope com;
    if (!com.usable()) return nullptr;
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(enumerator.GetAddressOf()))))
      return nullptr;
    ComPtr<IMMDevice> endpoint;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, endpoint.GetAddressOf())) || !endpoint)
      return nullptr;
    return std::make_unique<WasapiDevice>(std::move(endpoint));
  }

  std::expected<CaptureFormat, std::string> capture_mix_format(CaptureDevice& device) override {
    ComScope com;
    if (!com.usable()) return std::unexpected(backend_specific_error(hresult_text(com.result())));
    // The device must come from this service's open_default_capture_device, since the cast is not
    // checked.
    auto opened = static_cast<WasapiDevice&>(device).activate();
    if (!opened) return std::unexpected(device_error_text(opened.error()));
    return capture_format_of(*opened->mix);
  }

  std::expected<std::unique_ptr<CaptureStream>, std::string> open_capture_stream(CaptureDevice& device,
                                                                                 std::uint16_t channels,
                                                                                 std::uint32_t sample_rate,
                                                                                 SampleKind kind, DataCallback data,
                                                                                 ErrorCallback error) override {
    const auto* on_int16 = std::get_if<Int16Callback>(&data);
    const auto* on_float32 = std::get_if<Float32Callback>(&data);
    // The callback must be non-empty and must match the kind; any other kind, or a missing error
    // callback, gives INVALID_ARGUMENT.
    const bool matches =
        (kind == SampleKind::I16 && on_int16 && *on_int16) || (kind == SampleKind::F32 && on_float32 && *on_float32);
    if (!matches || !error) return std::unexpected(std::string(INVALID_ARGUMENT));
    const std::size_t sample_size = kind == SampleKind::F32 ? sizeof(float) : sizeof(std::int16_t);
    // The header's block size is 16 bits and its byte rate 32 bits wide.
    const std::uint64_t block = std::uint64_t{channels} * sample_size;
    // Checked before any COM work. For example, 65535 channels of 4-byte samples make a
    // 262140-byte block, which does not fit the header's 16-bit block size and is refused.
    if (channels == 0 || sample_rate == 0 || block > 0xFFFF || block * sample_rate > 0xFFFFFFFF)
      return std::unexpected(std::string(STREAM_CONFIG_NOT_SUPPORTED));

    ComScope com;
    if (!com.usable()) return std::unexpected(backend_specific_error(hresult_text(com.result())));
    auto opened = static_cast<WasapiDevice&>(device).activate();
    if (!opened) return std::unexpected(open_error_text(opened.error()));
    ComPtr<IAudioClient>& client = opened->client;
    const WAVEFORMATEXTENSIBLE format = stream_format(channels, sample_rate, kind, *opened->mix);
    // Durations 0: the engine's own buffer and period.
    if (const HRESULT result = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0,
                                                  &format.Format, nullptr);
        FAILED(result))
      return std::unexpected(open_error_text(result));

    // The audio event auto-resets, so each signal wakes the worker once. The stop event is
    // manual-reset, so once set it stays set for both the wait in run and the check in drain.
    Handle audio_event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Handle stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!audio_event || !stop_event) return std::unexpected(backend_specific_error(system_error_text(GetLastError())));
    if (const HRESULT result = client->SetEventHandle(audio_event.get()); FAILED(result))
      return std::unexpected(open_error_text(result));
    ComPtr<IAudioCaptureClient> capture;
    if (const HRESULT result =
            client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(capture.GetAddressOf()));
        FAILED(result))
      return std::unexpected(open_error_text(result));

    auto stream =
        std::make_unique<WasapiStream>(std::move(client), std::move(capture), std::move(audio_event),
                                       std::move(stop_event), channels, sample_size, std::move(data), std::move(error));
    // On failure the stream is destroyed here; its close finds no worker to join.
    if (auto spawned = stream->spawn_worker(); !spawned) return std::unexpected(spawned.error());
    return std::unique_ptr<CaptureStream>(std::move(stream));
  }

  std::expected<void, std::string> start_capture_stream(CaptureStream& stream) override {
    return static_cast<WasapiStream&>(stream).start();
  }

  // The worker wakes on the stop event at once; the engine's own stop does not wait for it.
  std::expected<void, std::string> close_capture_stream(std::unique_ptr<CaptureStream> stream) override {
    // A null stream is accepted, and the result is always success.
    if (stream) static_cast<WasapiStream&>(*stream).close();
    return {};
  }
};

}  // namespace

std::expected<CaptureFormat, std::string> capture_format_of(const WAVEFORMATEX& format) {
  const auto kind = kind_of(format);
  // A zero channel count or rate is refused as well as any format kind_of does not recognise,
  // since no CaptureFormat can describe them.
  if (!kind || format.nChannels == 0 || format.nSamplesPerSec == 0)
    return std::unexpected(std::string(STREAM_TYPE_NOT_SUPPORTED));
  return CaptureFormat{format.nChannels, static_cast<std::uint32_t>(format.nSamplesPerSec), *kind};
}

// Each call makes a new service.
std::shared_ptr<CaptureService> make_wasapi_capture_service() { return std::make_shared<WasapiCaptureService>(); }

}  // namespace mirelon_dalnik::platform
