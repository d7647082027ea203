#pragma once
// ReadyChannel: carries the capture thread's one report (success or a user text) to the press
// path. Sending never blocks; a receiver that outlives the sender sees the channel closed.
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audio/samples.hpp"

namespace mirelon_dalnik::audio {

using ReadyReport = std::expected<void, std::string>;

namespace detail {
struct ReadyShared {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ReadyReport> reports;
  bool sender_open = true;
  bool receiver_open = true;
};
}  // namespace detail

// One end of the channel; it closes its side when it goes away.
class ReadyEnd {
 public:
  ReadyEnd(ReadyEnd&& other) noexcept = default;
  ReadyEnd& operator=(ReadyEnd&& other) noexcept;
  ReadyEnd(const ReadyEnd&) = delete;
  ReadyEnd& operator=(const ReadyEnd&) = delete;
  ~ReadyEnd() { close(); }

 protected:
  ReadyEnd(std::shared_ptr<detail::ReadyShared> shared, bool detail::ReadyShared::*open)
      : shared_(std::move(shared)), open_(open) {}
  std::shared_ptr<detail::ReadyShared> shared_;

 private:
  void close();
  bool detail::ReadyShared::*open_;
};

class ReadySender : public ReadyEnd {
 public:
  explicit ReadySender(std::shared_ptr<detail::ReadyShared> shared)
      : ReadyEnd(std::move(shared), &detail::ReadyShared::sender_open) {}
  // False when the receiving end is gone (the report is dropped).
  bool send(ReadyReport report) const;
};

class ReadyReceiver : public ReadyEnd {
 public:
  explicit ReadyReceiver(std::shared_ptr<detail::ReadyShared> shared)
      : ReadyEnd(std::move(shared), &detail::ReadyShared::receiver_open) {}
  // The next report; none when the deadline passes or the sender is gone without one, and then
  // the channel is closed: every later send fails.
  std::optional<ReadyReport> receive_until(Instant deadline) const;
};

std::pair<ReadySender, ReadyReceiver> make_ready_channel();

}  // namespace mirelon_dalnik::audio
