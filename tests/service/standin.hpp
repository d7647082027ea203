#pragma once
// The local HTTPS stand-in of the Mirelon service (standin.py) for C++ tests: started as a
// subprocess with its own CA in a temporary folder, scripted through its routes file, checked
// through its request log. Stopped when the object goes.
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.hpp"

namespace mirelon_dalnik::standin {

struct LoggedRequest {
  std::string listener;  // "service", "other", "plain", "untrusted" or "proxy"
  int connection = 0;    // one number per TCP connection
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // CLOCK_MONOTONIC seconds (steady_clock on Linux) when the head had arrived and the body was in.
  double head_at = 0;
  double body_at = 0;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// A connection of the service's listeners: "open" once ready for requests, "closed" when done.
struct ConnectionEvent {
  std::string listener;
  int connection = 0;
  std::string event;
};

struct StandInOptions {
  int port = 0;                    // 0: any free port
  std::vector<std::string> hosts;  // further names its certificate covers (API_BASE's host always)
  std::string ca_dir;              // empty: a CA of its own in its folder
};

class StandIn {
 public:
  explicit StandIn(StandInOptions options = {});
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn();

  // "https://localhost:PORT" + path, on the service listener.
  std::string url(std::string_view path) const;
  // The same path on another listener: "other", "plain" (http://), "untrusted", "silent" or
  // "refused".
  std::string url_on(std::string_view listener, std::string_view path) const;

  // Replaces the scripted routes (a JSON array of routes, see standin.py), and how long each TLS
  // handshake waits before it is answered.
  void set_routes(const nlohmann::json& routes, double handshake_delay = 0) const;
  // Every request received so far, in order.
  std::vector<LoggedRequest> log() const;
  // The last request received, parsed alone: a log of large bodies is slow to parse whole.
  std::optional<LoggedRequest> last_request() const;
  // Every connection opened and closed so far, in order.
  std::vector<ConnectionEvent> connection_events() const;
  // How many connections of `listener` had that event.
  std::size_t connections(std::string_view event, std::string_view listener = "service") const;

  // Client options that trust this stand-in's CA and send API_BASE's host to its service port,
  // so that requests to API_BASE + path reach it.
  net::ClientOptions client_options() const;

  std::string dir;
  std::string ca_file;
  int service_port = 0;
  int other_port = 0;
  int plain_port = 0;
  int untrusted_port = 0;
  int silent_port = 0;
  int refused_port = 0;
  int proxy_port = 0;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace mirelon_dalnik::standin
