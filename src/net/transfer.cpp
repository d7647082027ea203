// The transfer: pooled connections, one request run on one of them, and its phase limits.
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include "net/http_internal.hpp"

namespace mirelon_dalnik::net {
namespace {

// Idle connections (each a multi handle with its kept-alive connections) kept for reuse.
constexpr std::size_t MAX_IDLE_CONNECTIONS = 4;
// A connection idle for longer is not trusted: middle boxes drop quiet connections without a word.
constexpr auto MAX_IDLE_AGE = std::chrono::seconds(20);

void close_connection(Connection& connection) {
  if (connection.easy) curl_easy_cleanup(connection.easy);
  if (connection.multi) curl_multi_cleanup(connection.multi);  // closes its sockets
  connection = {};
}

int note_socket(void* user, curl_socket_t socket, curlsocktype) {
  static_cast<Sockets*>(user)->open.push_back(socket);
  return CURL_SOCKOPT_OK;
}

int close_socket(void* user, curl_socket_t socket) {
  auto& open = static_cast<Sockets*>(user)->open;
  open.erase(std::remove(open.begin(), open.end(), socket), open.end());
#ifdef _WIN32
  return closesocket(socket);
#else
  return close(socket);
#endif
}

// Bytes written to the sockets that the peer has not acknowledged yet (0 where the system does
// not tell): a request counts as sent once the peer has it, not once the kernel does.
std::uint64_t unacknowledged(const Sockets& sockets) {
  std::uint64_t total = 0;
#ifdef __linux__
  for (curl_socket_t socket : sockets.open) {
    int queued = 0;
    if (ioctl(socket, SIOCOUTQ, &queued) == 0 && queued > 0) total += static_cast<std::uint64_t>(queued);
  }
#else
  (void)sockets;
#endif
  return total;
}

long milliseconds(std::chrono::milliseconds duration) { return static_cast<long>(duration.count()); }

// The proxy for a URL of this scheme, or "" (which also stops libcurl from reading the
// environment by its own rules).
const std::string& proxy_for(const ProxySettings& proxies, std::string_view url) {
  bool https = url.size() >= 6 && equals_ignoring_case(url.substr(0, 6), "https:");
  const std::string& specific = https ? proxies.https : proxies.http;
  return specific.empty() ? proxies.all : specific;
}

std::expected<void, std::string> set_header_lines(Transfer& transfer, const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    auto added = append_line(transfer.header_lines, value.empty() ? name + ";" : name + ": " + value);
    if (!added) return added;
  }
  if (request.bearer_token) {
    std::string line = "Authorization: Bearer ";
    line.append(request.bearer_token->begin(), request.bearer_token->end());
    auto added = append_line(transfer.header_lines, line);
    platform::secure_zero(line.data(), line.size());
    if (!added) return added;
  }
  // libcurl would add "Expect: 100-continue" to larger bodies and a form content type to bodies
  // without one; this client sends neither. An early request has its "Expect:" already.
  if (!transfer.early && !has_header(request, "Expect")) {
    if (auto added = append_line(transfer.header_lines, "Expect:"); !added) return added;
  }
  if (request.body && !has_header(request, "Content-Type")) {
    if (auto added = append_line(transfer.header_lines, "Content-Type:"); !added) return added;
  }
  if (transfer.early) {
    // libcurl learnt no length before connecting: the request states it itself.
    std::size_t length = request.body ? request.body->size() : 0;
    if (auto added = append_line(transfer.header_lines, "Content-Length: " + std::to_string(length)); !added)
      return added;
    for (curl_slist* line = transfer.header_lines; line; line = line->next) transfer.length_line = line;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> append_line(curl_slist*& list, const std::string& line) {
  curl_slist* longer = curl_slist_append(list, line.c_str());
  if (!longer) return std::unexpected("libcurl: out of memory");
  list = longer;
  return {};
}

ClientShared::~ClientShared() {
  for (auto& connection : *idle.lock_checked("http connection pool")) close_connection(connection);
  curl_slist_free_all(connect_to);
}

std::optional<Connection> ClientShared::take() {
  std::optional<Connection> stale;
  {
    auto pool = idle.lock_checked("http connection pool");
    if (!pool->empty()) {
      Connection connection = pool->back();
      pool->pop_back();
      if (Clock::now() - connection.idle_since < MAX_IDLE_AGE) return connection;
      stale = connection;
    }
  }
  if (stale) close_connection(*stale);
  Connection connection{curl_multi_init(), curl_easy_init(), std::make_shared<Sockets>()};
  if (!connection.multi || !connection.easy) {
    close_connection(connection);
    return std::nullopt;
  }
  return connection;
}

void ClientShared::give_back(Connection connection) {
  connection.idle_since = Clock::now();
  {
    auto pool = idle.lock_checked("http connection pool");
    if (pool->size() < MAX_IDLE_CONNECTIONS) {
      pool->push_back(connection);
      return;
    }
  }
  close_connection(connection);
}

Transfer::~Transfer() {
  if (added) curl_multi_remove_handle(connection.multi, connection.easy);
  wipe_header_lines();
  if (connection.easy) {
    curl_easy_reset(connection.easy);
    shared->give_back(connection);
  }
}

void Transfer::wipe_header_lines() {
  for (curl_slist* line = header_lines; line; line = line->next)
    platform::secure_zero(line->data, std::strlen(line->data));
  curl_slist_free_all(header_lines);
  header_lines = nullptr;
}

bool Transfer::fail_limit(std::string detail) {
  limit_failure = FailureKind::timed_out;
  limit_detail = std::move(detail);
  return true;
}

bool Transfer::exceeds_limits() {
  if (!connected) return false;
  auto now = Clock::now();
  auto ms = [](std::chrono::milliseconds limit) { return std::to_string(limit.count()) + " ms"; };
  auto too_slow = [&](std::uint64_t moved) { return floor.below(now, moved, limits.floor_bytes, limits.floor_window); };
  auto floor_text = [&](const char* what) {
    return std::string(what) + " moved fewer than " + std::to_string(limits.floor_bytes) + " bytes in " +
           ms(limits.floor_window);
  };
  if (!sent_at) {
    curl_off_t up = 0;
    curl_easy_getinfo(connection.easy, CURLINFO_SIZE_UPLOAD_T, &up);
    std::uint64_t written = static_cast<std::uint64_t>(std::max<curl_off_t>(up, 0));
    std::uint64_t queued = unacknowledged(*connection.sockets);
    std::uint64_t taken = written > queued ? written - queued : 0;
    if (written >= request_body.size() && queued == 0) {
      sent_at = now;
      return false;
    }
    return too_slow(taken) && fail_limit(floor_text("sending the request"));
  }
  if (!head_done) {
    return now - *sent_at >= limits.answer && fail_limit("no answer within " + ms(limits.answer) + " of sending");
  }
  return too_slow(body_bytes) && fail_limit(floor_text("the response body"));
}

std::size_t Transfer::on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = std::min(size * count, transfer.request_body.size() - transfer.body_offset);
  std::memcpy(buffer, transfer.request_body.data() + transfer.body_offset, length);
  transfer.body_offset += length;
  return length;
}

int Transfer::on_seek(void* user, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > transfer.request_body.size())
    return CURL_SEEKFUNC_CANTSEEK;
  transfer.body_offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (interim, redirect or final) starts: forget the previous one's head.
    transfer.headers.clear();
    transfer.body.clear();
    transfer.redirect_pending = false;
    transfer.location.clear();
    auto space = line.find(' ');
    transfer.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line.empty()) {
    bool interim = transfer.status >= 100 && transfer.status < 200;
    bool redirect = transfer.status >= 300 && transfer.status < 400 && transfer.redirect_pending;
    if (redirect) {
      auto target = resolve_url(transfer.current_url, transfer.location);
      if (!target || !transfer.may_follow(target->second)) {
        // This head is the answer; ending the transfer here keeps libcurl from following.
        transfer.redirect_refused = true;
        transfer.head_done = true;
        return 0;
      }
      // The next request has phases of its own.
      transfer.current_url = target->first;
      transfer.sent_at.reset();
      transfer.connected = false;
      // libcurl follows a 303 with a GET: the early request's own length must not go with it.
      if (transfer.status == 303 && transfer.length_line) {
        platform::secure_zero(transfer.length_line->data, std::strlen(transfer.length_line->data));
        std::strcpy(transfer.length_line->data, "Content-Length:");
      }
    }
    if (!interim && !redirect) {
      transfer.head_done = true;
      transfer.body_bytes = 0;
      transfer.floor.restart(Clock::now());  // the body's rate floor starts now
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (equals_ignoring_case(name, "location")) {
      transfer.redirect_pending = true;
      transfer.location = std::string(value);
    }
    transfer.headers.emplace_back(std::string(name), std::string(value));
  }
  return size * count;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (transfer.body.size() + length > transfer.max_body_bytes) {
    transfer.body_too_large = true;
    return 0;  // ends the transfer with a write error
  }
  transfer.body.append(data, length);
  transfer.body_bytes += length;
  return length;
}

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const { return transfer_->status; }

const std::vector<Header>& HttpResponse::headers() const { return transfer_->headers; }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& header : transfer_->headers) {
    if (equals_ignoring_case(header.first, name)) return header.second;
  }
  return std::nullopt;
}

void set_options(Transfer& transfer, bool has_body) {
  CURL* easy = transfer.connection.easy;
  const ClientOptions& options = transfer.shared->options;
  curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Both rules lead to https only; the header callback checks the rest before libcurl follows.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // A 301 or 302 re-sends the body to where it was sent (not a GET in its place).
  curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
  // The other phases are timed by Transfer::exceeds_limits.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(transfer.limits.connect));
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_for(options.proxies, transfer.url).c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, options.proxies.no_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Our headers go to the server only, never into a proxy's CONNECT request.
  curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  if (transfer.shared->connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, transfer.shared->connect_to);
  if (!transfer.shared->ca_blob.empty()) {
    curl_blob blob{transfer.shared->ca_blob.data(), transfer.shared->ca_blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &note_socket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, transfer.connection.sockets.get());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, transfer.connection.sockets.get());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_lines);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  const std::string& method = transfer.method;
  if (method == "GET" && !has_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !has_body) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
    // An early request learns its body after connecting; its own header gives the length.
    if (!transfer.early)
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.request_body.size()));
  }
}

// A transfer on a pooled connection of `client`, nothing set yet but where it goes.
std::expected<std::unique_ptr<Transfer>, SendFailure> new_transfer(const HttpClient& client, std::string method,
                                                                   std::string url) {
  auto transfer = std::make_unique<Transfer>();
  transfer->shared = client.shared();
  auto connection = transfer->shared->take();
  if (!connection) return std::unexpected(SendFailure{FailureKind::other, "libcurl: out of memory"});
  transfer->connection = *connection;
  transfer->url = std::move(url);
  transfer->current_url = transfer->url;
  if (auto start = resolve_url(transfer->url, transfer->url)) transfer->start_origin = start->second;
  transfer->limits = transfer->shared->options.limits;
  transfer->max_body_bytes = transfer->shared->options.max_body_bytes;
  transfer->method = std::move(method);
  return transfer;
}

// The request's headers, body and limits into the transfer.
std::expected<void, SendFailure> fill_request(Transfer& transfer, HttpRequest& request) {
  if (request.limits) transfer.limits = *request.limits;
  if (request.max_body_bytes) transfer.max_body_bytes = *request.max_body_bytes;
  if (auto lines = set_header_lines(transfer, request); !lines)
    return std::unexpected(SendFailure{FailureKind::other, lines.error()});
  request.bearer_token.reset();
  if (request.body) transfer.request_body = std::move(*request.body);
  return {};
}

// Runs the transfer until the final response head has arrived.
std::expected<HttpResponse, SendFailure> await_head(std::unique_ptr<Transfer> transfer) {
  transfer->pump([&] { return transfer->head_done; });
  // A response whose head never looked final (say a 3xx whose Location was not followed) still
  // counts once the transfer has ended well.
  if (transfer->head_done || (transfer->finished && transfer->result == CURLE_OK && transfer->status > 0)) {
    return HttpResponse(std::move(transfer));
  }
  return std::unexpected(transfer->failure());
}

std::expected<void, SendFailure> start(Transfer& transfer) {
  if (CURLMcode code = curl_multi_add_handle(transfer.connection.multi, transfer.connection.easy); code != CURLM_OK) {
    return std::unexpected(SendFailure{FailureKind::other, curl_multi_strerror(code)});
  }
  transfer.added = true;
  return {};
}

std::expected<HttpResponse, SendFailure> http_send(HttpRequest request) {
  if (request.problem) return std::unexpected(SendFailure{FailureKind::other, *request.problem});
  if (!request.client) return std::unexpected(SendFailure{FailureKind::other, "no HTTP client"});
  auto transfer = new_transfer(request.client, std::move(request.method), std::move(request.url));
  if (!transfer) return std::unexpected(transfer.error());
  if (auto filled = fill_request(**transfer, request); !filled) return std::unexpected(filled.error());
  set_options(**transfer, request.body.has_value());
  if (auto started = start(**transfer); !started) return std::unexpected(started.error());
  return await_head(std::move(*transfer));
}

std::expected<std::string, SendFailure> read_body(HttpResponse response) {
  Transfer& transfer = *response.transfer_;
  if (transfer.redirect_refused) {
    return std::unexpected(SendFailure{FailureKind::other, "the redirect to " + transfer.location +
                                                               " was not followed: it leaves the allowed origins"});
  }
  transfer.pump([] { return false; });
  if (transfer.body_too_large) {
    return std::unexpected(SendFailure{
        FailureKind::other, "the response body is longer than " + std::to_string(transfer.max_body_bytes) + " bytes"});
  }
  if (transfer.result != CURLE_OK) {
    SendFailure failure = transfer.failure();
    failure.detail = "reading the response body failed: " + failure.detail;
    return std::unexpected(std::move(failure));
  }
  return std::move(transfer.body);
}

}  // namespace mirelon_dalnik::net
