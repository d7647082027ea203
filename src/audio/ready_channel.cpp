/*
 * Implements both ends of the ready channel over one shared record. Every step takes its mutex,
 * and send and close wake the condition variable only after releasing it. Closing an end clears
 * its own open flag, which wakes a receiver still waiting on a sender that is gone.
 */
#include "audio/ready_channel.hpp"

namespace mirelon_dalnik::audio {

ReadyEnd& ReadyEnd::operator=(ReadyEnd&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
    open_ = other.open_;
  }
  return *this;
}

void ReadyEnd::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    // open_ points at either sender_open or receiver_open, so one close serves both ends, under
    // the same lock that send and receive_until read the flags with.
    shared_.get()->*open_ = false;
  }
  shared_->arrived.notify_all();
  shared_.reset();
}

bool ReadySender::send(ReadyReport report) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_open) return false;
    shared_->reports.push_back(std::move(report));
  }
  shared_->arrived.notify_all();
  return true;
}

std::optional<ReadyReport> ReadyReceiver::receive_until(Instant deadline) const {
  std::unique_lock lock(shared_->mutex);
  // Wakes on a queued report or a closed sender; if the deadline passes instead, the queue is
  // still empty and the give-up branch runs.
  shared_->arrived.wait_until(lock, deadline, [&] { return !shared_->reports.empty() || !shared_->sender_open; });
  if (shared_->reports.empty()) {
    // Given up under the same lock that a send takes: a later report is refused, never lost.
    shared_->receiver_open = false;
    return std::nullopt;
  }
  ReadyReport report = std::move(shared_->reports.front());
  shared_->reports.pop_front();
  return report;
}

std::pair<ReadySender, ReadyReceiver> make_ready_channel() {
  auto shared = std::make_shared<detail::ReadyShared>();
  return {ReadySender(shared), ReadyReceiver(shared)};
}

}  // namespace mirelon_dalnik::audio
