#include "platform/linux/audio_capture_pulse.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "base/slow_build.hpp"

namespace mirelon_dalnik::platform {
namespace {

constexpr const char* CLIENT_NAME = "mirelon-dalnik";
constexpr const char* STREAM_NAME = "dictation";
// The server's own default fragment for a record stream is 2 s: the end of every take would
// still sit on the server when the stream closes, and the level meter would move every 2 s.
// Ask for the 10 ms period that shared-mode capture uses.
constexpr pa_usec_t FRAGMENT_USEC = 10'000;

// The longest wait for each answer of the server: a server that has stopped (or hangs) never
// answers, and the library itself waits 30 s. Opening has time within the press's wait for the
// ready report; closing holds up the release, so it gets less.
constexpr std::chrono::milliseconds ANSWER_TIMEOUT{2000 * base::SLOW_BUILD_FACTOR};
constexpr std::chrono::milliseconds CLOSE_TIMEOUT{1000 * base::SLOW_BUILD_FACTOR};
constexpr const char* NO_ANSWER = "the sound server did not answer in time";

using Clock = std::chrono::steady_clock;

void signal_loop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) { signal_loop(loop); }
void on_context_state(pa_context*, void* loop) { signal_loop(loop); }
void on_stream_state_signal(pa_stream*, void* loop) { signal_loop(loop); }

// One threaded mainloop with one context: what a device is. Every library call happens under
// the mainloop lock, which is held (non-recursively) by the calling thread only.
class Connection {
 public:
  static std::shared_ptr<Connection> connect(Clock::time_point deadline) {
    std::shared_ptr<Connection> c(new Connection);
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return nullptr;
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), CLIENT_NAME);
    if (!c->context_) return nullptr;
    pa_context_set_state_callback(c->context_, on_context_state, c->loop_);
    if (pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
    c->running_ = true;
    Lock lock(*c);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    const bool settled =
        c->wait_until([&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(c->context_)) || c->ready(); }, deadline);
    if (!settled || !c->ready()) return nullptr;
    return c;
  }

  ~Connection() {
    if (running_) pa_threaded_mainloop_lock(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (running_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);  // joins the mainloop thread
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  int error() const { return pa_context_errno(context_); }
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // With the lock held: waits until `done` holds (true) or the deadline has passed (false). Every
  // state change signals the loop; a timer of the mainloop wakes the wait at the deadline.
  template <class Done>
  bool wait_until(Done done, Clock::time_point deadline) const {
    if (done()) return true;
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pa_time_event* timer =
        pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(left.count()), on_timer, loop_);
    bool reached = true;
    while (!(reached = done()) && Clock::now() < deadline) pa_threaded_mainloop_wait(loop_);
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return reached;
  }

  // With the lock held: waits until the operation has ended; true when it completed (a failing
  // context cancels its operations and wakes this wait). An operation past the deadline is
  // cancelled.
  bool wait(pa_operation* operation, Clock::time_point deadline) const {
    if (!operation) return false;
    wait_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
  }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

struct SourceQuery {
  pa_threaded_mainloop* loop;
  bool found = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* raw) {
  auto* query = static_cast<SourceQuery*>(raw);
  if (eol == 0 && info) {
    query->found = true;
    query->spec = info->sample_spec;
    query->map = info->channel_map;
  }
  if (eol != 0) signal_loop(query->loop);
}

struct ServerQuery {
  pa_threaded_mainloop* loop;
  std::string default_source;
};

void on_server_info(pa_context*, const pa_server_info* info, void* raw) {
  auto* query = static_cast<ServerQuery*>(raw);
  if (info && info->default_source_name) query->default_source = info->default_source_name;
  signal_loop(query->loop);
}

struct SuccessQuery {
  pa_threaded_mainloop* loop;
  bool success = false;
};

void on_success(pa_stream*, int success, void* raw) {
  auto* query = static_cast<SuccessQuery*>(raw);
  query->success = success != 0;
  signal_loop(query->loop);
}

// The kind of the record stream for a source of this format. The server converts a record
// stream from any source format, so every source is recorded in a kind the callbacks take:
// 16-bit for sources of at most 16 bits, float for the wider ones, whose extra bits it keeps.
std::optional<SampleKind> stream_kind_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleKind::I16;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleKind::F32;
    default:
      return std::nullopt;
  }
}

// The kind in the machine's byte order; the server converts from the source's format.
pa_sample_format_t native_format(SampleKind kind) {
  switch (kind) {
    case SampleKind::I16:
      return PA_SAMPLE_S16NE;
    case SampleKind::F32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return PA_SAMPLE_INVALID;
  }
}

std::string device_error_text(int error) {
  if (error == PA_ERR_NOENTITY || error == PA_ERR_KILLED) return std::string(DEVICE_NOT_AVAILABLE);
  return backend_specific_error(pa_strerror(error));
}

std::string open_error_text(int error) {
  switch (error) {
    case PA_ERR_NOTSUPPORTED:
      return std::string(STREAM_CONFIG_NOT_SUPPORTED);
    case PA_ERR_INVALID:
      return std::string(INVALID_ARGUMENT);
    case PA_ERR_TOOLARGE:
      return std::string(STREAM_ID_OVERFLOW);  // too many streams on the source
    default:
      return device_error_text(error);
  }
}

class PulseDevice : public CaptureDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> connection, std::string source)
      : connection(std::move(connection)), source(std::move(source)) {}
  std::shared_ptr<Connection> connection;
  std::string source;
  std::optional<pa_channel_map> channel_map;  // known once the format was read
};

class PulseStream : public CaptureStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, DataCallback data, ErrorCallback error, std::size_t sample_size)
      : connection_(std::move(connection)),
        data_(std::move(data)),
        error_(std::move(error)),
        sample_size_(sample_size) {}
  ~PulseStream() override { close(); }
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // With the lock held.
  bool create(const pa_sample_spec& spec, const pa_channel_map* map) {
    stream_ = pa_stream_new(connection_->context(), STREAM_NAME, &spec, map);
    if (!stream_) return false;
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    return true;
  }
  pa_stream* get() const { return stream_; }
  Connection& connection() const { return *connection_; }
  void mark_running() { running_ = true; }

  // Once this returns no callback of the stream runs: they run only inside the mainloop under
  // its lock, and they are detached while the lock is held. False when the server did not
  // confirm the disconnection in time; the stream is let go all the same.
  bool close() {
    if (!stream_) return true;
    Connection::Lock lock(*connection_);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, on_stream_state_signal, connection_->loop());
    bool confirmed = true;
    if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) {
      pa_stream_disconnect(stream_);
      confirmed = connection_->wait_until([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); },
                                          Clock::now() + CLOSE_TIMEOUT);
    }
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    return confirmed;
  }

 private:
  static void on_state(pa_stream* stream, void* raw) {
    auto* self = static_cast<PulseStream*>(raw);
    signal_loop(self->connection_->loop());
    if (pa_stream_get_state(stream) != PA_STREAM_FAILED || !self->running_ || !self->delivering_) return;
    self->delivering_ = false;
    const std::string text = device_error_text(self->connection_->error());
    try {
      self->error_(text);
    } catch (const FatalStop&) {
      // Its text is written; the stream delivers nothing more anyway.
    }
  }

  static void on_read(pa_stream* stream, std::size_t, void* raw) {
    auto* self = static_cast<PulseStream*>(raw);
    while (self->delivering_ && pa_stream_readable_size(stream) > 0) {
      const void* chunk = nullptr;
      std::size_t length = 0;
      if (pa_stream_peek(stream, &chunk, &length) < 0 || length == 0) break;
      if (chunk) self->deliver(chunk, length);  // a null chunk is a hole: nothing was captured
      pa_stream_drop(stream);
    }
  }

  void deliver(const void* chunk, std::size_t length) {
    const std::size_t count = length / sample_size_;
    if (reinterpret_cast<std::uintptr_t>(chunk) % sample_size_ != 0) {
      scratch_.resize(count * sample_size_);
      std::memcpy(scratch_.data(), chunk, count * sample_size_);
      chunk = scratch_.data();
    }
    try {
      if (auto* on_int16 = std::get_if<Int16Callback>(&data_))
        (*on_int16)(std::span(static_cast<const std::int16_t*>(chunk), count));
      else if (auto* on_float32 = std::get_if<Float32Callback>(&data_))
        (*on_float32)(std::span(static_cast<const float*>(chunk), count));
    } catch (const FatalStop&) {
      // A fatal stop ends this stream's callbacks for good, as it would end a callback thread.
      delivering_ = false;
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
    }
  }

  std::shared_ptr<Connection> connection_;
  DataCallback data_;
  ErrorCallback error_;
  std::size_t sample_size_;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
  bool delivering_ = true;
  std::vector<std::byte> scratch_;
};

class PulseCaptureService : public CaptureService {
 public:
  std::unique_ptr<CaptureDevice> open_default_capture_device() override {
    const auto deadline = Clock::now() + ANSWER_TIMEOUT;
    auto connection = Connection::connect(deadline);
    if (!connection) return nullptr;
    std::string source;
    {
      Connection::Lock lock(*connection);
      ServerQuery server{connection->loop(), {}};
      if (!connection->wait(pa_context_get_server_info(connection->context(), on_server_info, &server), deadline))
        return nullptr;
      if (server.default_source.empty()) return nullptr;
      SourceQuery query{connection->loop()};
      if (!connection->wait(pa_context_get_source_info_by_name(connection->context(), server.default_source.c_str(),
                                                               on_source_info, &query),
                            deadline) ||
          !query.found)
        return nullptr;
      source = std::move(server.default_source);
    }
    return std::make_unique<PulseDevice>(std::move(connection), std::move(source));
  }

  std::expected<CaptureFormat, std::string> capture_mix_format(CaptureDevice& device) override {
    auto& pulse = static_cast<PulseDevice&>(device);
    Connection& connection = *pulse.connection;
    Connection::Lock lock(connection);
    SourceQuery query{connection.loop()};
    pa_operation* operation =
        pa_context_get_source_info_by_name(connection.context(), pulse.source.c_str(), on_source_info, &query);
    const auto deadline = Clock::now() + ANSWER_TIMEOUT;
    const bool done = connection.wait(operation, deadline);
    if (!done && operation && connection.ready() && Clock::now() >= deadline)
      return std::unexpected(backend_specific_error(NO_ANSWER));
    if (!done || !query.found)
      return std::unexpected(device_error_text(connection.ready() ? PA_ERR_NOENTITY : connection.error()));
    const auto kind = stream_kind_of(query.spec.format);
    if (!kind) return std::unexpected(std::string(STREAM_TYPE_NOT_SUPPORTED));
    pulse.channel_map = query.map;
    return CaptureFormat{query.spec.channels, query.spec.rate, *kind};
  }

  std::expected<std::unique_ptr<CaptureStream>, std::string> open_capture_stream(CaptureDevice& device,
                                                                                 std::uint16_t channels,
                                                                                 std::uint32_t sample_rate,
                                                                                 SampleKind kind, DataCallback data,
                                                                                 ErrorCallback error) override {
    auto& pulse = static_cast<PulseDevice&>(device);
    const bool matches = (kind == SampleKind::I16 && std::holds_alternative<Int16Callback>(data)) ||
                         (kind == SampleKind::F32 && std::holds_alternative<Float32Callback>(data));
    if (!matches || !error) return std::unexpected(std::string(INVALID_ARGUMENT));
    pa_sample_spec spec{native_format(kind), sample_rate, 0};
    if (channels == 0 || channels > PA_CHANNELS_MAX) return std::unexpected(std::string(STREAM_CONFIG_NOT_SUPPORTED));
    spec.channels = static_cast<std::uint8_t>(channels);
    if (!pa_sample_spec_valid(&spec)) return std::unexpected(std::string(STREAM_CONFIG_NOT_SUPPORTED));
    const pa_channel_map* map =
        pulse.channel_map && pulse.channel_map->channels == spec.channels ? &*pulse.channel_map : nullptr;

    // Declared before the lock: on failure it is released after the lock, since closing takes it.
    auto stream =
        std::make_unique<PulseStream>(pulse.connection, std::move(data), std::move(error), pa_sample_size(&spec));
    Connection& connection = *pulse.connection;
    Connection::Lock lock(connection);
    if (!connection.ready() || !stream->create(spec, map)) return std::unexpected(open_error_text(connection.error()));
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream->get(), pulse.source.c_str(), &attr, flags) < 0)
      return std::unexpected(open_error_text(connection.error()));
    const bool settled = connection.wait_until(
        [&] {
          const pa_stream_state_t state = pa_stream_get_state(stream->get());
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        Clock::now() + ANSWER_TIMEOUT);
    if (!settled) return std::unexpected(backend_specific_error(NO_ANSWER));
    if (pa_stream_get_state(stream->get()) != PA_STREAM_READY)
      return std::unexpected(open_error_text(connection.error()));
    stream->mark_running();
    return std::unique_ptr<CaptureStream>(std::move(stream));
  }

  std::expected<void, std::string> start_capture_stream(CaptureStream& stream) override {
    auto& pulse = static_cast<PulseStream&>(stream);
    Connection& connection = pulse.connection();
    Connection::Lock lock(connection);
    if (!pulse.get() || pa_stream_get_state(pulse.get()) != PA_STREAM_READY)
      return std::unexpected(std::string(STREAM_DEVICE_GONE));
    SuccessQuery query{connection.loop()};
    const auto deadline = Clock::now() + ANSWER_TIMEOUT;
    if (!connection.wait(pa_stream_cork(pulse.get(), 0, on_success, &query), deadline) || !query.success)
      return std::unexpected(
          backend_specific_error(Clock::now() >= deadline ? NO_ANSWER : pa_strerror(connection.error())));
    return {};
  }

  std::expected<void, std::string> close_capture_stream(std::unique_ptr<CaptureStream> stream) override {
    if (stream && !static_cast<PulseStream&>(*stream).close())
      return std::unexpected(backend_specific_error(NO_ANSWER));
    return {};
  }
};

}  // namespace

std::shared_ptr<CaptureService> make_pulse_capture_service() { return std::make_shared<PulseCaptureService>(); }
}  // namespace mirelon_dalnik::platform
