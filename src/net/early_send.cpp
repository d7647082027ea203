// The early request: connected when the key goes down, its head held until the content is known.
#include <curl/curl.h>

#include <condition_variable>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include "net/http_internal.hpp"

namespace mirelon_dalnik::net {
namespace {

// How often a held connection checks its peer.
constexpr auto HOLD_CHECK_INTERVAL = std::chrono::milliseconds(100);
// A held connection that the server keeps closing is given up after this many openings.
constexpr int MAX_HOLD_OPENINGS = 3;

// Whether the peer has closed its side (FIN). Readable data alone says nothing: a TLS 1.3 server
// sends its session tickets after the handshake.
bool peer_closed(const Sockets& sockets) {
  // Every open socket of the transfer is checked, and any one closed counts; each poll has a zero
  // timeout, so the check never blocks the held transfer.
  for (curl_socket_t socket : sockets.open) {
#ifdef __linux__
    // On Linux, POLLRDHUP reports the peer's FIN without reading anything, so pending TLS records
    // never count as a close.
    pollfd entry{socket, POLLRDHUP, 0};
    if (poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
#elif defined(_WIN32)
    WSAPOLLFD entry{socket, POLLRDNORM, 0};
    char byte = 0;
    // Elsewhere a readable socket is peeked: recv giving 0 (orderly close) or an error means
    // closed, a positive count is only data, and MSG_PEEK leaves that byte for libcurl.
    if (WSAPoll(&entry, 1, 0) > 0 && recv(socket, &byte, 1, MSG_PEEK) <= 0) return true;
#else
    pollfd entry{socket, POLLIN, 0};
    char byte = 0;
    if (poll(&entry, 1, 0) > 0 && recv(socket, &byte, 1, MSG_PEEK) <= 0) return true;
#endif
  }
  return false;
}

}  // namespace

// Shared by the hold() thread and the callers of send() and drop(); every field from `mutex` down
// is read and written under it. Phase runs waiting, connecting, ready (connected, head held),
// handed (request taken), then done or failed; dropped can come before handed.
struct EarlyState {
  enum class Phase { waiting, connecting, ready, handed, done, failed, dropped };

  HttpClient client;
  std::string method;
  std::string url;

  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::waiting;
  std::optional<HttpRequest> request;  // given by send(), taken by the held transfer
  std::optional<std::expected<HttpResponse, SendFailure>> result;

  // Call with `mutex` held; the notify wakes both send() and the held prereq loop so they re-check
  // the phase.
  void set(Phase next) {
    phase = next;
    changed.notify_all();
  }
};

// libcurl calls this once the connection is up and before any request byte goes out, so waiting
// here holds the head; returning CURL_PREREQFUNC_ABORT ends the attempt.
int Transfer::on_prereq(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.connected = true;
  transfer.floor.restart(Clock::now());
  if (!transfer.early) return CURL_PREREQFUNC_OK;
  EarlyState& early = *transfer.early;
  std::unique_lock lock(early.mutex);
  // A redirect calls this again after the request was filled, so it passes straight through.
  if (early.phase == EarlyState::Phase::handed) return CURL_PREREQFUNC_OK;  // a redirect's request
  // The first call wakes send(), which waits while the phase is connecting.
  if (early.phase == EarlyState::Phase::connecting) early.set(EarlyState::Phase::ready);
  for (;;) {
    if (early.phase == EarlyState::Phase::dropped) return CURL_PREREQFUNC_ABORT;
    // A connection that the server closed is opened again, before or as the request comes.
    if (peer_closed(*transfer.connection.sockets)) {
      // Going back to connecting tells hold() to open the connection again and makes send() wait
      // for it.
      early.set(EarlyState::Phase::connecting);
      return CURL_PREREQFUNC_ABORT;
    }
    if (early.request) break;
    // A bounded wait, so the peer is checked every HOLD_CHECK_INTERVAL even when nobody notifies.
    early.changed.wait_for(lock, HOLD_CHECK_INTERVAL);
  }
  HttpRequest request = std::move(*early.request);
  // Once the request is taken, a later failure leaves send() nothing to resend, and it reports the
  // request as lost.
  early.request.reset();
  early.set(EarlyState::Phase::handed);
  lock.unlock();
  // Filled outside the lock; on failure the limit fields make Transfer::failure report this kind
  // and detail.
  if (auto filled = fill_request(transfer, request); !filled) {
    transfer.limit_failure = filled.error().kind;
    transfer.limit_detail = filled.error().detail;
    return CURL_PREREQFUNC_ABORT;
  }
  // Restarted again so the time spent waiting for the request is not measured against the floor.
  transfer.floor.restart(Clock::now());
  return CURL_PREREQFUNC_OK;
}

EarlySend EarlySend::prepare(const HttpClient& client, std::string_view method, std::string_view url) {
  EarlySend early;
  early.state_ = std::make_shared<EarlyState>();
  early.state_->client = client;
  early.state_->method = std::string(method);
  early.state_->url = std::string(url);
  return early;
}

// Only the first call, from waiting, opens anything; later calls and calls after drop() return at
// once.
void EarlySend::hold() const {
  EarlyState& early = *state_;
  {
    std::lock_guard lock(early.mutex);
    if (early.phase != EarlyState::Phase::waiting) return;
    early.set(EarlyState::Phase::connecting);
  }
  // A drop is kept as it is; any other phase becomes failed, which wakes send().
  auto give_up = [&] {
    std::lock_guard lock(early.mutex);
    if (early.phase != EarlyState::Phase::dropped) early.set(EarlyState::Phase::failed);
  };
  if (!early.client) return give_up();
  auto made = new_transfer(early.client, early.method, early.url);
  if (!made) return give_up();
  std::unique_ptr<Transfer> transfer = std::move(*made);
  transfer->early = state_;
  // An empty header line makes libcurl send no header of that name.
  for (const char* line : {"Expect:", "Transfer-Encoding:"})
    if (!append_line(transfer->header_lines, line)) return give_up();
  set_options(*transfer, true);
  // At most MAX_HOLD_OPENINGS attempts: when the server closes the connection a third time, hold()
  // gives up.
  for (int opening = 1;; ++opening) {
    if (!start(*transfer)) return give_up();
    // Runs through the held prereq wait and, after the hand-over, the answer's head.
    transfer->pump([&] { return transfer->head_done; });
    std::unique_lock lock(early.mutex);
    if (early.phase == EarlyState::Phase::handed) {
      lock.unlock();
      transfer->early.reset();
      auto result = await_head(std::move(transfer));
      lock.lock();
      early.result.emplace(std::move(result));
      return early.set(EarlyState::Phase::done);
    }
    // Dropped, failed, or a transfer that ended without a hand-over or a reopen request all give
    // up.
    if (early.phase != EarlyState::Phase::connecting || opening == MAX_HOLD_OPENINGS) {
      lock.unlock();
      return give_up();
    }
    // The server closed the held connection: the same transfer again, on a new one.
    lock.unlock();
    // The easy handle leaves the multi and its flags are reset, so start() adds it again with the
    // same options.
    curl_multi_remove_handle(transfer->connection.multi, transfer->connection.easy);
    transfer->added = false;
    transfer->finished = false;
    transfer->result = CURLE_OK;
    transfer->error[0] = '\0';
    transfer->connected = false;
  }
}

std::expected<HttpResponse, SendFailure> EarlySend::send(HttpRequest request) const {
  if (!state_) return http_send(std::move(request));
  EarlyState& early = *state_;
  std::unique_lock lock(early.mutex);
  // A connection being opened is waited for rather than bypassed.
  early.changed.wait(lock, [&] { return early.phase != EarlyState::Phase::connecting; });
  // The held connection is used only when the request matches the prepared client, method and URL,
  // has a body and has no noted problem.
  bool usable = early.phase == EarlyState::Phase::ready && !request.problem && request.client &&
                request.client.shared() == early.client.shared() && request.method == early.method &&
                request.url == early.url && request.body;
  if (!usable) {
    // Dropping wakes a held prereq, which then aborts, or makes a later hold() return at once; the
    // request is then sent afresh.
    if (early.phase == EarlyState::Phase::waiting || early.phase == EarlyState::Phase::ready)
      early.set(EarlyState::Phase::dropped);
    lock.unlock();
    return http_send(std::move(request));
  }
  early.request.emplace(std::move(request));
  early.changed.notify_all();
  early.changed.wait(lock, [&] {
    return early.phase == EarlyState::Phase::done || early.phase == EarlyState::Phase::failed ||
           early.phase == EarlyState::Phase::dropped;
  });
  if (early.phase == EarlyState::Phase::done) return std::move(*early.result);
  // The held connection was lost before the request was taken: it is sent afresh.
  std::optional<HttpRequest> untaken = std::move(early.request);
  early.request.reset();
  lock.unlock();
  if (untaken) return http_send(std::move(*untaken));
  return std::unexpected(SendFailure{FailureKind::other, "the early request was lost"});
}

// Has no effect once the request was handed over: that send finishes normally.
void EarlySend::drop() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  auto phase = state_->phase;
  if (phase == EarlyState::Phase::waiting || phase == EarlyState::Phase::connecting ||
      phase == EarlyState::Phase::ready)
    state_->set(EarlyState::Phase::dropped);
}

bool EarlySend::connected() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->phase == EarlyState::Phase::ready;
}

}  // namespace mirelon_dalnik::net
