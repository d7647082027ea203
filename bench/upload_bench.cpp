// Key up to the take at the service: from the release of the hotkey to the request's head and to
// its last body byte at the local HTTPS stand-in, for a 2.5 s and a 60 s take. The program's own
// release path (headless shell, scripted microphone, the real shared HTTP client) runs beside a
// plain libcurl client that sends the same body on a connection it kept open, in the same run.
// Each also after the service closed the idle connection before the press: the program should
// have opened a new one while the user spoke, the plain client pays the handshake.
// The figures are medians over the takes, in milliseconds (head_ms, body_ms, and upload_ms: head
// to body, the part that grows with the take). On a machine shared with other work, run it with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true, so that the program and
// the plain client take turns under the same load.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "api/transcribe.hpp"
#include "app/dictation.hpp"
#include "app/state.hpp"
#include "app/token.hpp"
#include "audio/capture_thread.hpp"
#include "config/settings.hpp"
#include "platform/clipboard.hpp"
#include "platform/fake/audio_capture_fake.hpp"
#include "platform/fake/clipboard_fake.hpp"
#include "platform/fake/credentials_fake.hpp"
#include "platform/fake/key_input_fake.hpp"
#include "service/standin.hpp"
#include "shell/headless/headless.hpp"
#include "wait_until.hpp"

namespace mirelon_dalnik::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t RATE = 48000;
// The user speaks this long after the press before the samples end; the take itself is fed at once.
constexpr auto SPEAKING = 300ms;

double seconds_now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

standin::StandIn& service() {
  static standin::StandIn instance;
  return instance;
}

// The route of every take; `close_after`: the service closes the connection that long after
// answering (none: it keeps it).
void script(std::optional<double> close_after) {
  nlohmann::json reply = {
      {"method", "POST"}, {"path", std::string(api::TRANSCRIPTION_PATH)}, {"body", R"({"text":"x"})"}};
  if (close_after) reply["close_after"] = *close_after;
  service().set_routes(nlohmann::json::array({reply}));
}

// The connection of the last request has been closed by the service.
bool last_closed() {
  const int last = service().last_request()->connection;
  return test::wait_until(
      [&] {
        for (const auto& event : service().connection_events())
          if (event.connection == last && event.event == "closed") return true;
        return false;
      },
      30s);
}

struct Figures {
  std::vector<double> head_ms, body_ms, upload_ms;
  void add(double key_up, const standin::LoggedRequest& request) {
    head_ms.push_back((request.head_at - key_up) * 1000);
    body_ms.push_back((request.body_at - key_up) * 1000);
    upload_ms.push_back((request.body_at - request.head_at) * 1000);
  }
  void report(benchmark::State& bench) {
    for (auto* part : {&head_ms, &body_ms, &upload_ms}) std::sort(part->begin(), part->end());
    if (head_ms.empty()) return;
    bench.counters["head_ms"] = head_ms[head_ms.size() / 2];
    bench.counters["body_ms"] = body_ms[body_ms.size() / 2];
    bench.counters["upload_ms"] = upload_ms[upload_ms.size() / 2];
  }
};

struct Program {
  Program() {
    audio::set_capture_service(capture);
    platform::set_clipboard_service(std::make_shared<platform::FakeClipboard>());
    platform::set_key_simulation_service(keyboard.factory());
    set_credential_store(store);
    (void)credential_write(*token_entry(), "device-token");
    shell::AppContext context;
    context.config.windows = {shell::WindowDefinition{.label = "main", .url = "settings.html"},
                              shell::WindowDefinition{.label = "hud", .url = "hud.html", .visible = false}};
    auto state = std::make_shared<AppState>();
    state->http = *net::build_http_client_with(service().client_options());
    shell::Builder builder;
    builder.manage(state);
    auto backend = std::make_unique<shell::headless::HeadlessBackend>();
    headless = backend.get();
    app.emplace(std::move(*builder.build(std::move(context), std::move(backend))));
    loop = std::thread([this] { app->run(); });
    headless->wait_started();
    app->handle().listen("dalnik://state", [this](const std::string& payload) {
      if (payload.find("\"placed\"") != std::string::npos || payload.find("\"error\"") != std::string::npos)
        if (ended) ended->set_value();
    });
  }
  ~Program() {
    app->handle().exit(0);
    loop.join();
    set_credential_store(nullptr);
  }

  // Press, speak, key up: the key-up instant, or none when the take went wrong.
  std::optional<double> take(const std::vector<std::int16_t>& stereo) {
    auto ui = app->handle();
    std::promise<void> pressed;
    ui.post([&] {
      on_hotkey(ui, platform::Accelerator{}, HotkeyState::Pressed);
      pressed.set_value();
    });
    pressed.get_future().wait();
    if (!capture->wait_running(10s) || !capture->feed_int16(stereo)) return std::nullopt;
    std::this_thread::sleep_for(SPEAKING);
    std::promise<void> end;
    ended = &end;
    // The release reaches the program on a thread of the hotkey's own; key up is when it arrives
    // there, so that starting the bench's stand-in for that thread is not counted.
    double key_up = 0;
    std::thread([ui, &key_up] {
      key_up = seconds_now();
      on_hotkey(ui, platform::Accelerator{}, HotkeyState::Released);
    }).join();
    bool done = end.get_future().wait_for(60s) == std::future_status::ready;
    ended = nullptr;
    // The next press waits for busy to clear.
    (void)test::wait_until([&] { return !*app_state(ui)->busy.lock_checked(); }, 10s);
    if (!done) return std::nullopt;
    return key_up;
  }

  std::shared_ptr<platform::FakeCaptureService> capture = std::make_shared<platform::FakeCaptureService>();
  std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
  platform::FakeKeyboard keyboard;
  std::optional<shell::App> app;
  shell::headless::HeadlessBackend* headless = nullptr;
  std::thread loop;
  std::promise<void>* ended = nullptr;
};

// A plain libcurl client with the program's TLS settings and one easy handle kept across takes.
struct PlainClient {
  PlainClient() {
    const std::string url = std::string(config::API_BASE) + std::string(api::TRANSCRIPTION_PATH);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, service().ca_file.c_str());
    for (const auto& entry : service().client_options().connect_to)
      connect_to = curl_slist_append(connect_to, entry.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  }
  ~PlainClient() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(connect_to);
    curl_slist_free_all(headers);
  }
  bool send(const std::string& boundary, const std::string& body) {
    curl_slist_free_all(headers);
    headers = nullptr;
    for (std::string line : {std::string("Authorization: Bearer device-token"), std::string("Expect:"),
                             "Content-Type: multipart/form-data; boundary=" + boundary})
      headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return curl_easy_perform(easy) == CURLE_OK;
  }
  CURL* easy = curl_easy_init();
  curl_slist* connect_to = nullptr;
  curl_slist* headers = nullptr;
};

std::vector<std::int16_t> stereo_of(double seconds) {
  return std::vector<std::int16_t>(2 * static_cast<std::size_t>(seconds * RATE), 1000);
}

void program(benchmark::State& bench, double seconds, bool closed_before) {
  const auto stereo = stereo_of(seconds);
  Program app;
  Figures figures;
  script(closed_before ? std::optional<double>(0.05) : std::nullopt);
  if (!app.take(stereo)) return bench.SkipWithError("the first take failed");  // opens the connection
  for (auto _ : bench) {
    if (closed_before && !last_closed()) return bench.SkipWithError("the service kept a connection");
    auto key_up = app.take(stereo);
    if (!key_up) return bench.SkipWithError("a take failed");
    figures.add(*key_up, *service().last_request());
    bench.SetIterationTime(figures.body_ms.back() / 1000);
  }
  figures.report(bench);
}

void plain(benchmark::State& bench, double seconds, bool closed_before) {
  std::vector<std::int16_t> mono(static_cast<std::size_t>(seconds * RATE), 1000);
  const std::string boundary = api::new_boundary();
  const std::string body = api::multipart_body(boundary, mono, RATE);
  PlainClient client;
  Figures figures;
  script(closed_before ? std::optional<double>(0.05) : std::nullopt);
  if (!client.send(boundary, body)) return bench.SkipWithError("the first request failed");
  for (auto _ : bench) {
    if (closed_before && !last_closed()) return bench.SkipWithError("the service kept a connection");
    std::this_thread::sleep_for(SPEAKING);
    double key_up = seconds_now();
    if (!client.send(boundary, body)) return bench.SkipWithError("a request failed");
    figures.add(key_up, *service().last_request());
    bench.SetIterationTime(figures.body_ms.back() / 1000);
  }
  figures.report(bench);
}

void BM_Program(benchmark::State& bench) { program(bench, bench.range(0) / 10.0, bench.range(1)); }
void BM_PlainKeptOpen(benchmark::State& bench) { plain(bench, bench.range(0) / 10.0, bench.range(1)); }

// Arguments: the take in tenths of a second; whether the service closed the idle connection.
void takes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"take_ds", "closed"})->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Program)->Apply(takes)->Args({25, 0})->Iterations(10);
BENCHMARK(BM_PlainKeptOpen)->Apply(takes)->Args({25, 0})->Iterations(10);
BENCHMARK(BM_Program)->Apply(takes)->Args({600, 0})->Iterations(10);
BENCHMARK(BM_PlainKeptOpen)->Apply(takes)->Args({600, 0})->Iterations(10);
BENCHMARK(BM_Program)->Apply(takes)->Args({25, 1})->Iterations(10);
BENCHMARK(BM_PlainKeptOpen)->Apply(takes)->Args({25, 1})->Iterations(10);
BENCHMARK(BM_Program)->Apply(takes)->Args({600, 1})->Iterations(10);
BENCHMARK(BM_PlainKeptOpen)->Apply(takes)->Args({600, 1})->Iterations(10);

}  // namespace
}  // namespace mirelon_dalnik::app
