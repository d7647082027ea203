#include "service/standin.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "config/settings.hpp"

extern char** environ;

namespace mirelon_dalnik::standin {
namespace {

// Any character outside the base64 alphabet is skipped, '=' and line breaks included. Each
// remaining character adds 6 bits, and a byte is emitted whenever 8 or more are held, so four
// characters yield three bytes.
std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0;
  int buffer = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;  // padding
    buffer = (buffer << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// The cast to unsigned char keeps tolower defined for bytes above 127.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The port of an https origin, 443 when it names none.
int origin_port(std::string_view origin) {
  std::string_view host = net::origin_host(origin);
  auto at = origin.find(host) + host.size();
  if (at < origin.size() && origin[at] == ':') return std::atoi(std::string(origin.substr(at + 1)).c_str());
  return 443;
}

}  // namespace

// Headers keep their received order, so a repeated name yields its earliest value.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

StandIn::StandIn(StandInOptions options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "dalnik-standin-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX inside the buffer, which is why pattern.data() is passed and
  // pattern is then stored as dir.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("stand-in: cannot make a temporary folder");
  dir = pattern;

  std::vector<std::string> args = {DALNIK_PYTHON,
                                   DALNIK_STANDIN_SCRIPT,
                                   "--dir",
                                   dir,
                                   "--port",
                                   std::to_string(options.port),
                                   "--exit-on-stdin-eof",
                                   "--host",
                                   std::string(net::origin_host(config::API_BASE))};
  // Each extra host becomes its own --host pair after API_BASE's host.
  for (const auto& host : options.hosts) args.insert(args.end(), {"--host", host});
  if (!options.ca_dir.empty()) args.insert(args.end(), {"--ca-dir", options.ca_dir});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("stand-in: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard input becomes the read end of to_child and standard output the write
  // end of from_child; the parent's ends are closed there.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends so that reads see end-of-file once the child exits.
  close(to_child[0]);
  close(from_child[1]);
  // This write end stays open for the object's lifetime; closing it is what tells the script to
  // exit.
  stdin_fd_ = to_child[1];
  if (spawned != 0) {
    close(from_child[0]);
    throw std::runtime_error("stand-in: cannot start " + args[0]);
  }

  // Its first line says it is listening, and where.
  std::string line;
  // Reading one byte at a time stops at the first newline or at end-of-file, so nothing past the
  // ready line is consumed.
  char c;
  while (read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(from_child[0]);
  // An empty line means the child closed its output, or exited, before printing.
  if (line.empty()) throw std::runtime_error("stand-in: it ended before it was ready");
  auto ready = nlohmann::json::parse(line);
  ca_file = ready["ca_file"];
  service_port = ready["service_port"];
  other_port = ready["other_port"];
  plain_port = ready["plain_port"];
  untrusted_port = ready["untrusted_port"];
  silent_port = ready["silent_port"];
  refused_port = ready["refused_port"];
  proxy_port = ready["proxy_port"];
}

// Standard input is closed before SIGTERM, giving the script its own way to stop as well.
StandIn::~StandIn() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // A stand-in that does not end within seconds is ended by force: a test never waits on it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // WNOHANG polls for the child's exit every 20 ms until the deadline.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string StandIn::url(std::string_view path) const { return url_on("service", path); }

std::string StandIn::url_on(std::string_view listener, std::string_view path) const {
  // Any name not listed, "service" and "proxy" included, gets the service port.
  int port = listener == "other"       ? other_port
             : listener == "plain"     ? plain_port
             : listener == "untrusted" ? untrusted_port
             : listener == "silent"    ? silent_port
             : listener == "refused"   ? refused_port
                                       : service_port;
  // The refused port is bound on 127.0.0.1 only.
  std::string host = listener == "refused" ? "127.0.0.1" : "localhost";
  std::string scheme = listener == "plain" ? "http://" : "https://";
  return scheme + host + ":" + std::to_string(port) + std::string(path);
}

// The inner scope closes and flushes the temporary file before rename replaces routes.json, so a
// reader sees either the old file or the new one whole.
void StandIn::set_routes(const nlohmann::json& routes, double handshake_delay) const {
  std::string path = dir + "/routes.json";
  {
    std::ofstream out(path + ".tmp");
    out << nlohmann::json{{"routes", routes}, {"handshake_delay", handshake_delay}}.dump();
  }
  std::filesystem::rename(path + ".tmp", path);
}

namespace {

LoggedRequest parse_logged(const std::string& line) {
  auto entry = nlohmann::json::parse(line);
  LoggedRequest request;
  request.listener = entry["listener"];
  request.connection = entry["connection"];
  request.method = entry["method"];
  request.target = entry["target"];
  request.path = entry["path"];
  for (const auto& header : entry["headers"]) request.headers.emplace_back(header[0], header[1]);
  request.body = base64_decode(entry["body_base64"].get<std::string>());
  // Only the two timestamps may be absent, and they default to 0.
  request.head_at = entry.value("head_at", 0.0);
  request.body_at = entry.value("body_at", 0.0);
  return request;
}

}  // namespace

// Unlike connection_events, a line that fails to parse here throws.
std::vector<LoggedRequest> StandIn::log() const {
  std::vector<LoggedRequest> requests;
  std::ifstream in(dir + "/log.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) requests.push_back(parse_logged(line));
  return requests;
}

std::optional<LoggedRequest> StandIn::last_request() const {
  // Opening at the end lets tellg return the file's size.
  std::ifstream in(dir + "/log.jsonl", std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  // The file's end, read in growing pieces until the last line starts inside.
  for (std::streamoff tail = 1 << 16;; tail *= 2) {
    // The tail starts at 64 KiB and doubles, capped at the size; a 100 KiB file whose last line is
    // longer than 64 KiB gets a second pass over the whole file.
    tail = std::min(tail, size);
    std::string text(static_cast<std::size_t>(tail), '\0');
    in.seekg(size - tail);
    in.read(text.data(), tail);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Trailing newlines are stripped first, so rfind finds the break before the last line and not
    // the line's own terminator.
    auto start = text.rfind('\n');
    if (start != std::string::npos) return parse_logged(text.substr(start + 1));
    // Once the whole file has been read without a break, it holds one line, or nothing and yields
    // nullopt.
    if (tail == size) return text.empty() ? std::nullopt : std::optional(parse_logged(text));
  }
}

std::vector<ConnectionEvent> StandIn::connection_events() const {
  std::vector<ConnectionEvent> events;
  std::ifstream in(dir + "/connections.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Passing false for allow_exceptions makes parse return a discarded value instead of throwing.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;  // a line still being written
    events.push_back({entry["listener"], entry["connection"], entry["event"]});
  }
  return events;
}

std::size_t StandIn::connections(std::string_view event, std::string_view listener) const {
  std::size_t count = 0;
  // Each matching event adds the bool as 1.
  for (const auto& entry : connection_events()) count += entry.event == event && entry.listener == listener;
  return count;
}

net::ClientOptions StandIn::client_options() const {
  net::ClientOptions options;
  options.extra_ca_file = ca_file;
  options.connect_to = {std::string(net::origin_host(config::API_BASE)) + ":" +
                        std::to_string(origin_port(config::API_BASE)) + ":127.0.0.1:" + std::to_string(service_port)};
  return options;
}

}  // namespace mirelon_dalnik::standin
