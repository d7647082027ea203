#include "platform/fake/audio_capture_fake.hpp"

#include <utility>

namespace mirelon_dalnik::platform {
namespace {
class FakeDevice : public CaptureDevice {};
class FakeStream : public CaptureStream {};
}  // namespace

FakeCaptureService::FakeCaptureService(FakeCaptureScript script) : script_(std::move(script)) {}

void FakeCaptureService::record(std::string call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

std::unique_ptr<CaptureDevice> FakeCaptureService::open_default_capture_device() {
  record("open_default_capture_device");
  std::unique_lock lock(mutex_);
  // Logged before blocking, so a test can use wait_calls to see the open has begun; release_device
  // or a set_script that clears hold_device wakes it.
  changed_.wait(lock, [&] { return !script_.hold_device || device_released_; });
  if (!script_.has_device) return nullptr;
  return std::make_unique<FakeDevice>();
}

std::expected<CaptureFormat, std::string> FakeCaptureService::capture_mix_format(CaptureDevice&) {
  record("capture_mix_format");
  std::lock_guard lock(mutex_);
  return script_.format;
}

std::expected<std::unique_ptr<CaptureStream>, std::string> FakeCaptureService::open_capture_stream(
    CaptureDevice&, std::uint16_t channels, std::uint32_t sample_rate, SampleKind kind, DataCallback data,
    ErrorCallback error) {
  record("open_capture_stream " + std::to_string(channels) + " " + std::to_string(sample_rate) + " " +
         std::string(sample_kind_name(kind)));
  {
    std::lock_guard lock(mutex_);
    // A scripted error returns before the callbacks are stored.
    if (script_.open_error) return std::unexpected(*script_.open_error);
  }
  // Taken so that a feed in progress on another thread finishes before the callbacks are replaced.
  std::lock_guard delivery(delivery_);
  data_ = std::move(data);
  error_ = std::move(error);
  return std::make_unique<FakeStream>();
}

std::expected<void, std::string> FakeCaptureService::start_capture_stream(CaptureStream&) {
  record("start_capture_stream");
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (script_.start_error) return std::unexpected(*script_.start_error);
    running_ = true;
    hook = start_hook_;
  }
  changed_.notify_all();
  // Runs after running_ is set and without mutex_ held, so the hook may feed buffers, which then
  // arrive before start returns.
  if (hook) hook();
  return {};
}

std::expected<void, std::string> FakeCaptureService::close_capture_stream(std::unique_ptr<CaptureStream>) {
  std::function<void()> hook;
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    hook = close_hook_;
    error = script_.close_error;
  }
  // The hook runs before the callbacks are dropped, so it can still feed or fail the stream;
  // taking delivery_ afterwards waits for any feed in flight, so no callback runs once close
  // returns.
  if (hook) hook();
  {
    std::lock_guard delivery(delivery_);
    data_.reset();
    error_ = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  // Logged last, so a test that sees this entry knows the callbacks are gone and running_ is
  // false.
  record("close_capture_stream");
  // The callbacks are gone and running_ is false even when a close error is scripted.
  if (error) return std::unexpected(std::move(*error));
  return {};
}

void FakeCaptureService::set_script(FakeCaptureScript script) {
  {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  changed_.notify_all();
}

void FakeCaptureService::release_device() {
  {
    std::lock_guard lock(mutex_);
    device_released_ = true;
  }
  changed_.notify_all();
}

template <class Callback, class Sample>
bool FakeCaptureService::feed(std::span<const Sample> buffer) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
  }
  std::lock_guard delivery(delivery_);
  if (!data_) return false;
  auto* callback = std::get_if<Callback>(&*data_);
  // Example: feed_float32 on a stream opened with an Int16Callback finds no Float32Callback in the
  // variant and returns false without delivering.
  if (!callback) return false;
  (*callback)(buffer);
  return true;
}

bool FakeCaptureService::feed_int16(std::span<const std::int16_t> buffer) { return feed<Int16Callback>(buffer); }

bool FakeCaptureService::feed_float32(std::span<const float> buffer) { return feed<Float32Callback>(buffer); }

bool FakeCaptureService::fail_stream(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
  }
  std::lock_guard delivery(delivery_);
  if (!data_) return false;
  // The data callback is dropped before the error is reported, so a later feed returns false and
  // no buffer follows the error; the error callback stays until close.
  data_.reset();
  if (error_) error_(text);
  return true;
}

bool FakeCaptureService::wait_running(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  // True at once when a stream already runs; false when the timeout passes first.
  return changed_.wait_for(lock, timeout, [&] { return running_; });
}

bool FakeCaptureService::wait_calls(std::size_t count, std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

std::vector<std::string> FakeCaptureService::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeCaptureService::on_close(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  close_hook_ = std::move(hook);
}

void FakeCaptureService::on_start(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  start_hook_ = std::move(hook);
}

}  // namespace mirelon_dalnik::platform
