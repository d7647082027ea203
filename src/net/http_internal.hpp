#pragma once
// What the HTTP client's files share: the pooled connection, the transfer that runs one request
// on it, and the steps that set one up.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "net/http.hpp"

namespace mirelon_dalnik::net {

// How often a running transfer checks its limits.
constexpr auto POLL_INTERVAL_MS = 100;

using Clock = std::chrono::steady_clock;

// The sockets libcurl opened for one pooled connection and has not closed yet.
struct Sockets {
  std::vector<curl_socket_t> open;
};

struct Connection {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::shared_ptr<Sockets> sockets;
  Clock::time_point idle_since = Clock::now();
};

// Bytes moved over the last window of a phase: too few fails the transfer.
class RateFloor {
 public:
  void restart(Clock::time_point now) {
    points_.clear();
    points_.emplace_back(now, 0);
  }
  // Notes `moved` (bytes since the phase began) and tells whether fewer than `bytes` moved in the
  // last `window`; a phase younger than the window is never below.
  bool below(Clock::time_point now, std::uint64_t moved, std::size_t bytes, std::chrono::milliseconds window) {
    if (points_.empty()) restart(now);
    points_.emplace_back(now, moved);
    while (points_.size() >= 2 && points_[1].first <= now - window) points_.pop_front();
    if (now - points_.front().first < window) return false;
    return moved - points_.front().second < bytes;
  }

 private:
  std::deque<std::pair<Clock::time_point, std::uint64_t>> points_;
};

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

bool equals_ignoring_case(std::string_view a, std::string_view b);
bool has_header(const HttpRequest& request, std::string_view name);
std::optional<std::pair<std::string, Origin>> resolve_url(const std::string& base, const std::string& location);

struct ClientShared {
  ClientOptions options;
  std::string ca_blob;  // system store plus the extra CA; empty: libcurl's defaults
  curl_slist* connect_to = nullptr;
  Guarded<std::vector<Connection>> idle;

  ClientShared() = default;
  ClientShared(const ClientShared&) = delete;
  ClientShared& operator=(const ClientShared&) = delete;
  ~ClientShared();

  std::optional<Connection> take();

  void give_back(Connection connection);
};

// One request on one pooled connection, from sending to the end of its body.
struct Transfer {
  std::shared_ptr<ClientShared> shared;
  Connection connection;
  bool added = false;
  curl_slist* header_lines = nullptr;  // holds the bearer header: wiped before it is freed
  std::string url;
  std::string method;
  std::string request_body;
  std::size_t body_offset = 0;  // what libcurl has read of it
  char error[CURL_ERROR_SIZE] = {};
  RequestLimits limits;
  std::size_t max_body_bytes = MAX_BODY_BYTES;

  // A request connected before its content is known: its head waits in on_prereq.
  std::shared_ptr<EarlyState> early;
  curl_slist* length_line = nullptr;  // the early request's own Content-Length line

  // Redirects: where the request started, where it is now, the Location of the current head.
  std::string current_url;
  std::optional<Origin> start_origin;
  std::string location;
  bool redirect_refused = false;

  // Phases: connecting (libcurl's own limit), the request going out, the answer's head, its body.
  bool connected = false;
  std::optional<Clock::time_point> sent_at;  // the peer has the whole request
  RateFloor floor;
  std::uint64_t body_bytes = 0;  // of the final answer
  std::optional<FailureKind> limit_failure;
  std::string limit_detail;

  long status = 0;
  bool redirect_pending = false;
  bool head_done = false;
  std::vector<Header> headers;
  std::string body;
  bool body_too_large = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string multi_error;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  void wipe_header_lines();

  // Runs the transfer until `stop` holds or it has ended.
  template <class Stop>
  void pump(Stop stop) {
    while (!finished && !stop()) {
      int running = 0;
      CURLMcode code = curl_multi_perform(connection.multi, &running);
      if (code != CURLM_OK) {
        finished = true;
        result = CURLE_FAILED_INIT;
        multi_error = curl_multi_strerror(code);
        break;
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(connection.multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
          finished = true;
          result = message->data.result;
        }
      }
      if (finished || stop()) break;
      if (exceeds_limits()) {
        finished = true;
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      curl_multi_poll(connection.multi, nullptr, 0, POLL_INTERVAL_MS, nullptr);
    }
  }

  bool fail_limit(std::string detail);

  // Checks the phase the transfer is in against its limit; connecting is libcurl's own.
  bool exceeds_limits();

  // A redirect is followed only where the client's rule lets it lead.
  bool may_follow(const Origin& target) const;

  std::string describe() const;

  SendFailure failure() const;

  // The connection is open and verified; the request is about to go out.
  static int on_prereq(void* user, char*, char*, int, int);

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user);

  // A redirect sends the body again from its start.
  static int on_seek(void* user, curl_off_t offset, int origin);

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
};

std::expected<void, std::string> append_line(curl_slist*& list, const std::string& line);
void set_options(Transfer& transfer, bool has_body);
std::expected<std::unique_ptr<Transfer>, SendFailure> new_transfer(const HttpClient& client, std::string method,
                                                                   std::string url);
std::expected<void, SendFailure> fill_request(Transfer& transfer, HttpRequest& request);
std::expected<HttpResponse, SendFailure> await_head(std::unique_ptr<Transfer> transfer);
std::expected<void, SendFailure> start(Transfer& transfer);

}  // namespace mirelon_dalnik::net
