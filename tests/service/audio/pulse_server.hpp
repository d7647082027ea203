#pragma once
// A private PulseAudio server for one test: its own runtime folder and HOME (set for this
// process too, so the client library finds it), a null sink "mic" whose monitor is the default
// source, and helpers to feed silence and play sounds into it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace mirelon_dalnik::audio::testing {

// Output and exit status of a shell command.
struct Ran {
  std::string output;
  int status = -1;
};

inline Ran run_shell(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return ran;
  std::array<char, 512> chunk;
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) ran.output.append(chunk.data(), n);
  ran.status = ::pclose(pipe);
  return ran;
}

// A child process of the test, ended with SIGTERM when it goes away.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }
  bool started() const { return pid_ > 0; }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped process acts on the SIGTERM once it runs
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class PulseServer {
 public:
  // An isolated environment without any server: the client finds no socket.
  PulseServer() {
    dir_ = std::filesystem::temp_directory_path() /
           ("dalnik-pulse-" + std::to_string(::getpid()) + "-" + std::to_string(++count()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home" / ".config").c_str(), 1);
    ::unsetenv("PULSE_SERVER");
  }

  // Starts the server with the sink "mic" made of `sink_options` ("rate=48000 format=float32le")
  // and its monitor as the default source; false with the reason in `error()` otherwise.
  bool start(const std::string& sink_options) {
    server_ = Child({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                     "--load=module-native-protocol-unix", "--log-target=stderr"},
                    dir_ / "pulseaudio.log");
    if (!server_.started()) return fail("pulseaudio did not start");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (run_shell("pactl info").status != 0) {
      if (std::chrono::steady_clock::now() > deadline) return fail("the server did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Ran loaded = run_shell("pactl load-module module-null-sink sink_name=mic " + sink_options);
    if (loaded.status != 0) return fail("null sink: " + loaded.output);
    sink_module_ = loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
    if (run_shell("pactl set-default-sink mic").status != 0 ||
        run_shell("pactl set-default-source mic.monitor").status != 0)
      return fail("default source");
    return true;
  }

  // Silence into the sink, so that its monitor delivers at once. At the sink's own rate: an idle
  // sink takes on the rate of the first stream when it can.
  void feed_silence(std::uint32_t rate) {
    feeder_ = Child({"pacat", "--playback", "-d", "mic", "--latency-msec=20", "--format=s16le",
                     "--rate=" + std::to_string(rate), "--channels=2", "/dev/zero"},
                    dir_ / "pacat.log");
  }

  // Plays a sound file into the sink and waits until it has been played.
  bool play(const std::filesystem::path& file) {
    return run_shell("paplay -d mic '" + file.string() + "'").status == 0;
  }

  void unload_sink() { run_shell("pactl unload-module " + sink_module_); }
  void kill_server() { server_.stop(); }
  // A server that hangs: it keeps its socket and never answers until resumed.
  void pause_server() { server_.signal(SIGSTOP); }
  void resume_server() { server_.signal(SIGCONT); }

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& error() const { return error_; }

  ~PulseServer() {
    feeder_.stop();
    server_.stop();
    std::filesystem::remove_all(dir_);
  }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::filesystem::path dir_;
  Child server_;
  Child feeder_;
  std::string sink_module_;
  std::string error_;
};

}  // namespace mirelon_dalnik::audio::testing
