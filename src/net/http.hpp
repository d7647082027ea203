#pragma once
// The program's shared HTTP client (libcurl) and the service request operations. Copies of the
// handle are cheap and share one client and its pool of kept-alive connections.
//
// One request: http_request, then with_bearer_token / with_json_body / with_header / with_body,
// then http_send (returns once the response head has arrived), then, if wanted, read_body.
// http_send and read_body block the calling thread: run them on the blocking pool
// (runtime::run_blocking) or a thread of their own, never on a worker or the UI thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/credentials.hpp"

namespace mirelon_dalnik::net {

struct ClientShared;  // settings and the connection pool

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(std::shared_ptr<ClientShared> shared) : shared_(std::move(shared)) {}
  const std::shared_ptr<ClientShared>& shared() const { return shared_; }
  explicit operator bool() const { return static_cast<bool>(shared_); }

 private:
  std::shared_ptr<ClientShared> shared_;
};

inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
inline constexpr long MAX_REDIRECTS = 10;

// How long each phase of one request may take. The service may think for a long time once a take
// has arrived, so waiting for the answer has a limit of its own. While bytes move (the request
// body going out, the answer's body coming in) there is no cap on the whole, only a floor on the
// rate, so that a slow link still delivers a long take and a trickle is cut off.
struct RequestLimits {
  // Name resolution, TCP, proxy tunnel and TLS handshake.
  std::chrono::milliseconds connect{10'000};
  // Sending the request body or reading the answer's body: fewer than floor_bytes moved within
  // the last floor_window fails the transfer.
  std::size_t floor_bytes = 1024;
  std::chrono::milliseconds floor_window{30'000};
  // From the last byte of the request (as the peer has taken it) to the end of the answer's head.
  std::chrono::milliseconds answer{120'000};
};

// Where a redirect may lead.
enum class RedirectRule {
  same_https_origin,  // service requests: the body and the token go to the service only
  https_only,         // the updater: any https URL, never plain http
};

// Proxy URLs as the environment gives them; empty when not set.
struct ProxySettings {
  std::string all;
  std::string http;
  std::string https;
  std::string no_proxy;
};

// ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each upper case first, then lower case; no
// other proxy configuration is read.
ProxySettings proxy_settings_from_environment();

struct ClientOptions {
  ProxySettings proxies;
  // A PEM bundle trusted beside the system store (test builds); empty: the system store only.
  std::string extra_ca_file;
  // The system store's bundle, which extra_ca_file is added to; empty: libcurl's own default.
  std::string system_ca_file;
  // libcurl CONNECT_TO entries "HOST:PORT:CONNECT-HOST:CONNECT-PORT": tests reach a local
  // stand-in under the service's own host name.
  std::vector<std::string> connect_to;
  // For every request that sets none of its own.
  RequestLimits limits;
  RedirectRule redirects = RedirectRule::same_https_origin;
  std::size_t max_body_bytes = MAX_BODY_BYTES;
};

// Builds the client with the program's connection settings: the proxies of the environment and
// the build's extra CA file, if any. The error describes what failed.
std::expected<HttpClient, std::string> build_http_client();
std::expected<HttpClient, std::string> build_http_client_with(ClientOptions options);

using Header = std::pair<std::string, std::string>;

// A request being built. A part that cannot be used (a URL that does not parse, a header value
// with a control character, a body that cannot be serialised) is noted here and makes http_send
// fail; the first such problem wins.
struct HttpRequest {
  HttpClient client;
  std::string method;
  std::string url;
  std::vector<Header> headers;
  // Kept apart from `headers` and wiped when dropped: it never reaches a log or an error text.
  std::optional<std::vector<char, platform::ZeroingAllocator<char>>> bearer_token;
  std::optional<std::string> body;
  std::optional<RequestLimits> limits;        // none: the client's
  std::optional<std::size_t> max_body_bytes;  // none: the client's
  std::optional<std::string> problem;
};

HttpRequest http_request(const HttpClient& client, std::string_view method, std::string_view url);
HttpRequest with_header(HttpRequest request, std::string_view name, std::string_view value);
// "Authorization: Bearer " + token.
HttpRequest with_bearer_token(HttpRequest request, std::string_view token);
// The body as given; `content_type` is set unless the request has one already.
HttpRequest with_body(HttpRequest request, std::string_view content_type, std::string body);
// Limits of this request in place of the client's.
HttpRequest with_limits(HttpRequest request, RequestLimits limits);
// The longest answer body this request reads, in place of the client's max_body_bytes.
HttpRequest with_body_cap(HttpRequest request, std::size_t max_body_bytes);
// The record as compact JSON, content type "application/json" unless one is set already.
HttpRequest with_json_body(HttpRequest request, const nlohmann::json& record);
HttpRequest with_json_body(HttpRequest request, const nlohmann::ordered_json& record);

// How a failed send or body read ended: the connection (to the server or the proxy) could not be
// established; a phase ran out of its time (connecting, a too slow upload, no answer, a too slow
// answer body); or anything else.
enum class FailureKind { connect, timed_out, other };

struct SendFailure {
  FailureKind kind = FailureKind::other;
  std::string detail;  // for diagnosis; names no header value
};

// `curl_code` is a CURLcode; `proxy_connect_code` the proxy's answer to CONNECT (0: none).
FailureKind failure_kind(int curl_code, long proxy_connect_code);

struct Transfer;

// The response head of a request; its body is read with read_body. Dropping the response
// without reading the body abandons the transfer.
class HttpResponse {
 public:
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  long status() const;
  // The final response's header lines in the order received, names as sent.
  const std::vector<Header>& headers() const;
  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;

 private:
  friend std::expected<std::string, SendFailure> read_body(HttpResponse response);
  friend class EarlySend;
  std::unique_ptr<Transfer> transfer_;
};

// Sends the request, follows up to MAX_REDIRECTS redirects that the client's RedirectRule allows
// and waits for the final response head. A redirect the rule refuses is not followed: its
// response comes back as the final one, and reading its body fails. Never retries.
std::expected<HttpResponse, SendFailure> http_send(HttpRequest request);

// The whole body, at most the request's (or the client's) max_body_bytes; a longer body, a broken
// connection or a transfer below the rate floor is a read failure (the detail is for diagnosis,
// not for the user; a time-out has the kind timed_out).
std::expected<std::string, SendFailure> read_body(HttpResponse response);

struct EarlyState;

// A request whose connection is opened before its content is known: a dictation connects while
// the user speaks and sends once the key is up. prepare() touches nothing; hold() runs on a
// thread of its own and returns only after send() or drop(); send() waits for a connection that
// is still being opened, and sends afresh (http_send) when the early one failed or never began.
// No byte of the request leaves before send().
class EarlySend {
 public:
  EarlySend() = default;
  static EarlySend prepare(const HttpClient& client, std::string_view method, std::string_view url);
  explicit operator bool() const { return static_cast<bool>(state_); }

  // Connects and verifies, then keeps the connection open until send() or drop(): one that the
  // server closes meanwhile is opened again.
  void hold() const;
  // As http_send, over the held connection when the request has the prepared method and URL.
  std::expected<HttpResponse, SendFailure> send(HttpRequest request) const;
  // Nothing is sent; hold() returns.
  void drop() const;
  // Whether an open, verified connection waits for the request.
  bool connected() const;

 private:
  std::shared_ptr<EarlyState> state_;
};

inline constexpr std::string_view NETWORK_HICCUP = "Network hiccup. Try again.";
// "No connection to " + the host of API_BASE + ". Check your internet and try again."
extern const std::string NO_CONNECTION;

// The host of an origin exactly as written: without scheme, port or path.
std::string_view origin_host(std::string_view origin);

// A connect failure or a time-out in any phase gives NO_CONNECTION, everything else
// NETWORK_HICCUP.
std::string network_error_message(SendFailure failure);

}  // namespace mirelon_dalnik::net
