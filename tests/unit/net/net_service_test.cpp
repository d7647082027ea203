// The real client against the local HTTPS stand-in: what goes on the wire, each failure class,
// redirects, limits, kept-alive connections, proxies, and where the bearer token may go.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/transcribe.hpp"
#include "config/settings.hpp"
#include "net/http.hpp"
#include "service/standin.hpp"

namespace mirelon_dalnik::net {
namespace {

using standin::LoggedRequest;
using standin::StandIn;

constexpr std::string_view TOKEN = "dalnik-secret-0123456789";

HttpClient build(ClientOptions options) {
  auto client = build_http_client_with(std::move(options));
  EXPECT_TRUE(client.has_value()) << client.error();
  return client.value_or(HttpClient{});
}

// A short rate floor window, for cases where it is meant to strike (connecting keeps its 10 s, so
// a loaded machine does not turn a slow handshake into a false time-out).
ClientOptions quick(ClientOptions options) {
  options.limits.floor_window = std::chrono::seconds(2);
  return options;
}

// Names a case of a table on standard error as it starts: a case that hangs until the tier's
// time-out is then told by the output the tier keeps.
void starting(const char* name) { std::fprintf(stderr, "[ case     ] %s\n", name); }

std::expected<std::string, std::string> fetch(HttpRequest request) {
  auto response = http_send(std::move(request));
  if (!response) return std::unexpected("send: " + response.error().detail);
  auto body = read_body(std::move(*response));
  if (!body) return std::unexpected("read: " + body.error().detail);
  return std::move(*body);
}

class NetServiceTest : public ::testing::Test {
 protected:
  void script(nlohmann::json routes) { standin.set_routes(std::move(routes)); }
  std::vector<LoggedRequest> requests_on(std::string_view listener) {
    std::vector<LoggedRequest> found;
    for (auto& request : standin.log()) {
      if (request.listener == listener) found.push_back(std::move(request));
    }
    return found;
  }

  StandIn standin;
  HttpClient client = build(standin.client_options());
};

TEST_F(NetServiceTest, RequestCarriesNoUserAgentAndAcceptsAnythingUnlessItSaysOtherwise) {
  ASSERT_TRUE(http_send(http_request(client, "GET", standin.url("/plain"))).has_value());
  ASSERT_TRUE(http_send(with_header(http_request(client, "GET", standin.url("/own")), "Accept", "application/json")));
  auto log = standin.log();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& request : log) {
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);
    EXPECT_EQ(request.header("Accept-Encoding"), std::nullopt);
    EXPECT_EQ(request.header("Expect"), std::nullopt);
  }
  EXPECT_EQ(log[0].header("Accept"), "*/*");
  EXPECT_EQ(log[1].header("Accept"), "application/json");
  int accepts = 0;
  for (const auto& [name, value] : log[1].headers) accepts += name == "Accept";
  EXPECT_EQ(accepts, 1);
}

TEST_F(NetServiceTest, BearerTokenAndJsonBodyAsSent) {
  script({{{"method", "POST"},
           {"path", "/api/dalnik/device"},
           {"status", 201},
           {"headers", {{"X-Reply", "yes"}}},
           {"body", R"({"ok":true})"}}});
  nlohmann::json record = {{"action", "start"}};
  auto response = http_send(with_json_body(
      with_bearer_token(http_request(client, "POST", std::string(config::API_BASE) + "/api/dalnik/device"), TOKEN),
      record));
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(response->status(), 201);
  EXPECT_EQ(response->header("x-reply"), "yes");
  EXPECT_EQ(read_body(std::move(*response)), R"({"ok":true})");

  auto log = standin.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Host"), origin_host(config::API_BASE));
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + std::string(TOKEN));
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].header("Content-Length"), "18");
  EXPECT_EQ(log[0].body, R"({"action":"start"})");
}

TEST_F(NetServiceTest, LargeBodyGoesOutWholeWithoutExpectContinue) {
  std::string body(3 * 1024 * 1024, 'w');
  ASSERT_TRUE(fetch(with_body(http_request(client, "POST", standin.url("/upload")), "audio/wav", body)));
  auto log = standin.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Expect"), std::nullopt);
  EXPECT_EQ(log[0].body, body);
}

// The send is complete with the head; a body that never comes holds up only read_body.
TEST_F(NetServiceTest, SendReturnsWithTheHeadBeforeTheBody) {
  script({{{"path", "/slow"}, {"headers", {{"Content-Length", "10"}}}, {"fault", "stall_after_head"}}});
  HttpClient patient = build(standin.client_options());  // the 30 s stall limit
  auto response = http_send(http_request(patient, "GET", standin.url("/slow")));
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(response->status(), 200);

  HttpClient hasty = build(quick(standin.client_options()));
  auto again = http_send(http_request(hasty, "GET", standin.url("/slow")));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(read_body(std::move(*again)).has_value());
}

TEST_F(NetServiceTest, ConnectionFailuresAndTimeOutsGiveNoConnection) {
  ClientOptions short_connect = standin.client_options();
  short_connect.limits.connect = std::chrono::seconds(2);
  HttpClient impatient = build(short_connect);
  struct Case {
    std::string name;
    HttpClient* client;
    std::string url;
    FailureKind kind;
  };
  const std::vector<Case> cases = {
      {"unresolvable host", &client, "https://nonexistent.invalid/api", FailureKind::connect},
      {"refused connection", &client, standin.url_on("refused", "/api"), FailureKind::connect},
      {"untrusted certificate", &client, standin.url_on("untrusted", "/api"), FailureKind::connect},
      {"TLS handshake that never ends", &impatient, standin.url_on("silent", "/api"), FailureKind::timed_out},
  };
  for (const auto& c : cases) {
    auto sent = http_send(with_bearer_token(http_request(*c.client, "GET", c.url), TOKEN));
    ASSERT_FALSE(sent.has_value()) << c.name;
    EXPECT_EQ(sent.error().kind, c.kind) << c.name << ": " << sent.error().detail;
    EXPECT_EQ(network_error_message(sent.error()), NO_CONNECTION) << c.name;
  }
}

TEST_F(NetServiceTest, FailuresAfterTheConnectionGiveNetworkHiccup) {
  script({{{"path", "/reset"}, {"fault", "reset"}}, {{"path", "/close"}, {"fault", "close"}}});
  const std::vector<std::string> paths = {"/reset", "/close", "/_redirect/11", "/_loop"};
  for (const auto& path : paths) {
    auto sent = http_send(http_request(client, "GET", standin.url(path)));
    ASSERT_FALSE(sent.has_value()) << path;
    EXPECT_EQ(sent.error().kind, FailureKind::other) << path << ": " << sent.error().detail;
    EXPECT_EQ(network_error_message(sent.error()), NETWORK_HICCUP) << path;
  }
  EXPECT_EQ(fetch(http_request(client, "GET", standin.url("/_redirect/10"))), "done");
}

TEST_F(NetServiceTest, TokenWithALineBreakIsNotSent) {
  auto sent = http_send(with_bearer_token(http_request(client, "GET", standin.url("/api")), "abc\r\nX-Injected: 1"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(network_error_message(sent.error()), NETWORK_HICCUP);
  EXPECT_TRUE(standin.log().empty());
}

TEST_F(NetServiceTest, ResetAfterTheHeadFailsTheBodyRead) {
  script({{{"path", "/half"}, {"headers", {{"Content-Length", "100"}}}, {"fault", "reset_after_head"}}});
  auto response = http_send(http_request(client, "GET", standin.url("/half")));
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(response->status(), 200);
  EXPECT_FALSE(read_body(std::move(*response)).has_value());
}

TEST_F(NetServiceTest, BodiesAreCappedAtOneMebibyte) {
  script({{{"path", "/full"}, {"body_size", MAX_BODY_BYTES}}, {{"path", "/over"}, {"body_size", MAX_BODY_BYTES + 1}}});
  auto full = fetch(http_request(client, "GET", standin.url("/full")));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->size(), MAX_BODY_BYTES);

  auto over = http_send(http_request(client, "GET", standin.url("/over")));
  ASSERT_TRUE(over.has_value()) << "the head of a long reply still arrives";
  EXPECT_EQ(over->status(), 200);
  EXPECT_FALSE(read_body(std::move(*over)).has_value());
}

TEST_F(NetServiceTest, CopiesOfTheHandleShareKeptAliveConnections) {
  HttpClient copy = client;
  ASSERT_TRUE(fetch(http_request(client, "GET", standin.url("/one"))));
  ASSERT_TRUE(fetch(http_request(copy, "GET", standin.url("/two"))));
  auto log = standin.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection, log[1].connection);
}

TEST_F(NetServiceTest, CopiesWorkFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> done(6, 0);
  for (std::size_t t = 0; t < done.size(); ++t) {
    threads.emplace_back([&, t, copy = client] {
      for (int i = 0; i < 5; ++i) done[t] += fetch(http_request(copy, "GET", standin.url("/_redirect/1"))) == "done";
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : done) EXPECT_EQ(count, 5);
}

TEST_F(NetServiceTest, ProxyTunnelsHttpsAndNoProxySkipsIt) {
  ClientOptions options = standin.client_options();
  options.proxies.https = "http://127.0.0.1:" + std::to_string(standin.proxy_port);
  HttpClient proxied = build(options);
  ASSERT_TRUE(fetch(with_bearer_token(http_request(proxied, "GET", standin.url("/via")), TOKEN)));
  options.proxies.no_proxy = "localhost";
  HttpClient direct = build(options);
  ASSERT_TRUE(fetch(http_request(direct, "GET", standin.url("/direct"))));

  auto tunnels = requests_on("proxy");
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].method, "CONNECT");
  EXPECT_EQ(tunnels[0].target, "localhost:" + std::to_string(standin.service_port));
  EXPECT_EQ(requests_on("service").size(), 2u);
}

class ProxyFromEnvironment : public NetServiceTest {
 protected:
  void TearDown() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "ALL_PROXY"}) unsetenv(name);
  }
};

TEST_F(ProxyFromEnvironment, UnreachableProxyGivesNoConnection) {
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(standin.refused_port)).c_str(), 1);
  auto program_client = build_http_client();
  ASSERT_TRUE(program_client.has_value()) << program_client.error();
  auto sent = http_send(http_request(*program_client, "GET", standin.url("/api")));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, FailureKind::connect) << sent.error().detail;
  EXPECT_EQ(network_error_message(sent.error()), NO_CONNECTION);
}

TEST_F(ProxyFromEnvironment, LowerCaseVariableIsUsedWhenUpperCaseIsAbsent) {
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(standin.proxy_port)).c_str(), 1);
  auto program_client = build_http_client();
  ASSERT_TRUE(program_client.has_value()) << program_client.error();
  (void)http_send(http_request(*program_client, "GET", standin.url("/api")));
  EXPECT_EQ(requests_on("proxy").size(), 1u);
}

// libcurl by itself ignores an upper-case HTTP_PROXY; ours reads it. The stand-in's proxy answers
// a plain request with 405, which shows that the request went through it.
TEST_F(ProxyFromEnvironment, UpperCaseHttpProxyIsHonoured) {
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(standin.proxy_port)).c_str(), 1);
  auto program_client = build_http_client();
  ASSERT_TRUE(program_client.has_value()) << program_client.error();
  auto response = http_send(http_request(*program_client, "GET", "http://plain.example/page"));
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(response->status(), 405);
  auto tunnels = requests_on("proxy");
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, "http://plain.example/page");
  EXPECT_EQ(tunnels[0].header("User-Agent"), std::nullopt);
}

// The token goes to the service only: not to another origin a redirect points at, not into the
// proxy's CONNECT request, not into any failure text and not onto standard error.
TEST_F(NetServiceTest, TokenReachesOnlyTheService) {
  script({{{"path", "/away"}, {"status", 302}, {"headers", {{"Location", standin.url_on("other", "/landing")}}}}});
  ClientOptions options = standin.client_options();
  HttpClient plain = build(options);
  options.proxies.https = "http://127.0.0.1:" + std::to_string(standin.proxy_port);
  HttpClient proxied = build(options);

  ::testing::internal::CaptureStderr();
  std::vector<std::string> details;
  auto away = http_send(with_bearer_token(http_request(plain, "GET", standin.url("/away")), TOKEN));
  ASSERT_TRUE(away.has_value()) << away.error().detail;
  EXPECT_EQ(away->status(), 302);
  ASSERT_TRUE(fetch(with_bearer_token(http_request(proxied, "GET", standin.url("/tunnelled")), TOKEN)));
  for (const auto& url : {standin.url_on("untrusted", "/x"), standin.url_on("refused", "/x"), standin.url("/_loop")}) {
    auto sent = http_send(with_bearer_token(http_request(plain, "GET", url), TOKEN));
    ASSERT_FALSE(sent.has_value());
    details.push_back(sent.error().detail);
  }
  std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(errors.find(TOKEN), std::string::npos) << errors;
  for (const auto& detail : details) EXPECT_EQ(detail.find(TOKEN), std::string::npos) << detail;
  int carrying = 0;
  for (const auto& request : standin.log()) {
    bool has_token = false;
    for (const auto& [name, value] : request.headers) has_token |= value.find(TOKEN) != std::string::npos;
    has_token |= request.target.find(TOKEN) != std::string::npos || request.body.find(TOKEN) != std::string::npos;
    if (has_token) {
      ++carrying;
      EXPECT_EQ(request.listener, "service") << request.method << " " << request.target;
    }
  }
  EXPECT_GE(carrying, 2);
  EXPECT_TRUE(requests_on("other").empty()) << "the redirect to another origin was followed";
  EXPECT_EQ(requests_on("proxy").size(), 1u);
}

// --- The transcription request: its phases and where its redirects may lead ------------------

// A take of about `bytes` bytes: mono 16-bit samples at 48 kHz.
std::vector<std::int16_t> take_of(std::size_t bytes) { return std::vector<std::int16_t>(bytes / 2, 0x2A); }

class TranscriptionRequest : public NetServiceTest {
 protected:
  void reply(nlohmann::json reply) {
    reply["method"] = "POST";
    reply["path"] = std::string(api::TRANSCRIPTION_PATH);
    script({reply, {{"method", "POST"}, {"path", "/landing"}, {"body", R"({"text":"landed"})"}}});
  }
  std::expected<std::string, std::string> transcribe(const HttpClient& http, std::size_t take_bytes = 1024 * 1024) {
    return api::request_transcription(http, TOKEN, take_of(take_bytes), 48000);
  }
};

// The service may think long after a take has arrived; no stall limit counts that time.
TEST_F(TranscriptionRequest, AnAnswerFortyFiveSecondsAfterAOneMebibyteTakeArrives) {
  reply({{"delay", 45}, {"body", R"({"text":"worth the wait"})"}});
  EXPECT_EQ(transcribe(client), "worth the wait");
}

// Each phase with limits small enough for a test: the answer may come late but not never, and a
// trickle in either direction is cut off by the rate floor; every time-out says there is no
// connection.
TEST_F(TranscriptionRequest, EachPhaseEndsAtItsOwnLimitWithNoConnection) {
  ClientOptions options = standin.client_options();
  // The answer limit leaves the stand-in seconds beyond its scripted delay, so a loaded machine
  // stays inside it; the body above the floor takes longer than the answer limit.
  options.limits = {.connect = std::chrono::seconds(10),
                    .floor_bytes = 1024,
                    .floor_window = std::chrono::seconds(2),
                    .answer = std::chrono::seconds(6)};
  HttpClient limited = build(options);
  struct Case {
    const char* name;
    nlohmann::json reply;
    std::size_t take_bytes;
    std::expected<std::string, std::string> outcome;
  };
  const std::string late_text = R"({"text":"late but here"})";
  const std::string long_text = std::string(8192, ' ') + late_text;
  const Case cases[] = {
      {"thinks longer than the floor window", {{"delay", 3}, {"body", late_text}}, 1 << 20, "late but here"},
      {"a small body trickling within the window",
       {{"fault", "drip_after_head"}, {"rate", 4}, {"body", R"(["ok"])"}},
       4096,
       "ok"},
      {"a body above the floor, for longer than the answer limit",
       {{"fault", "drip_after_head"}, {"rate", 1024}, {"body", long_text}},
       4096,
       "late but here"},
      {"never answers", {{"fault", "stall"}}, 1 << 20, std::unexpected(NO_CONNECTION)},
      {"body drips below the floor",
       {{"fault", "drip_after_head"}, {"body", long_text}},
       4096,
       std::unexpected(NO_CONNECTION)},
      // More than the socket buffers of both ends hold, so the upload itself stops.
      {"upload stalls", {{"fault", "stall_upload"}}, 64 << 20, std::unexpected(NO_CONNECTION)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    starting(c.name);
    reply(c.reply);
    // Behaviour, not speed: each outcome says which phase ended its case; a case that no limit
    // ended would hang until the tier's time-out. (Under ThreadSanitizer on a loaded machine the
    // 64 MiB take alone took longer to build and encode than the cap.)
    EXPECT_EQ(transcribe(limited, c.take_bytes), c.outcome);
  }
}

// With the program's own limits: every time-out says there is no connection, and a link that is
// slow but moving is never cut, however long the take takes to go out.
TEST_F(TranscriptionRequest, EveryTimeOutSaysNoConnection) {
  ClientOptions options = standin.client_options();
  options.limits.answer = std::chrono::seconds(3);  // so that "never answers" ends soon
  HttpClient limited = build(options);
  struct Case {
    const char* name;
    nlohmann::json reply;
    std::size_t take_bytes;
  };
  const Case cases[] = {
      {"never answers", {{"fault", "stall"}}, 1 << 20},
      {"the answer's head drips", {{"fault", "drip"}, {"body", std::string(200, ' ') + R"({"text":"x"})"}}, 4096},
      {"the answer's body drips at 2 B/s",
       {{"fault", "drip_after_head"}, {"body", std::string(200, ' ') + R"({"text":"x"})"}},
       4096},
      {"the take goes out at 2 B/s", {{"upload_rate", 2}, {"body", R"({"text":"x"})"}}, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    starting(c.name);
    reply(c.reply);
    EXPECT_EQ(transcribe(limited, c.take_bytes), std::unexpected(NO_CONNECTION));
  }
}

// A slow uplink that keeps moving is never cut: the program's own limits and a full 60 s take over
// 128 kbit/s. It takes about ten minutes, longer than a test tier allows, so it is run by hand:
//   net_service_test --gtest_also_run_disabled_tests --gtest_filter='*SixtySecond*'
TEST_F(TranscriptionRequest, DISABLED_ASixtySecondTakeOverA128KbitUplinkArrivesWhole) {
  reply({{"upload_rate", 128'000 / 8}, {"body", R"({"text":"the whole take"})"}});
  constexpr std::size_t SIXTY_SECONDS = 2 * 48'000 * 60;
  EXPECT_EQ(transcribe(client, SIXTY_SECONDS), "the whole take");
  auto log = standin.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body.size(), 288u + SIXTY_SECONDS);
}

// The take and the token go to the service's own https origin only; a redirect elsewhere is not
// followed and ends as a reply that cannot be read.
TEST_F(TranscriptionRequest, RedirectsAreFollowedOnlyWithinTheServiceOrigin) {
  const std::string same_origin = std::string(config::API_BASE) + "/landing";
  struct Case {
    const char* name;
    int status;
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {"307 to another origin", 307, standin.url_on("other", "/landing"), false},
      {"308 to http", 308, standin.url_on("plain", "/landing"), false},
      {"308 to the service host over http", 308, "http://" + std::string(origin_host(config::API_BASE)) + "/landing",
       false},
      {"301 to another origin", 301, standin.url_on("other", "/landing"), false},
      {"302 to another origin", 302, standin.url_on("other", "/landing"), false},
      {"307 within the service", 307, same_origin, true},
      {"302 within the service, relative", 302, "/landing", true},
      {"301 within the service", 301, same_origin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = standin.log().size();
    reply({{"status", c.status}, {"headers", {{"Location", c.location}}}, {"body", R"({"text":"redirect body"})"}});
    auto outcome = transcribe(client, 4096);
    auto log = standin.log();
    ASSERT_GE(log.size(), before + 1);
    EXPECT_EQ(log.size(), before + (c.followed ? 2 : 1));
    if (c.followed) {
      EXPECT_EQ(outcome, "landed");
      const auto& landing = log.back();
      EXPECT_EQ(landing.listener, "service");
      EXPECT_EQ(landing.method, "POST") << "the take is sent again, not turned into a GET";
      EXPECT_EQ(landing.body, log[before].body);
    } else {
      EXPECT_EQ(outcome, std::unexpected(std::string(api::TRANSCRIPTION_FAILED)));
    }
  }
  EXPECT_TRUE(requests_on("other").empty());
  EXPECT_TRUE(requests_on("plain").empty());
}

// The extra CA is trusted beside the system store, not instead of it: with the system bundle
// replaced by another stand-in's CA, both stand-ins are trusted.
TEST(ExtraCa, SystemStoreStillCounts) {
  StandIn system_side;
  StandIn extra_side;
  ClientOptions options;
  options.system_ca_file = system_side.ca_file;
  options.extra_ca_file = extra_side.ca_file;
  HttpClient client = build(options);
  EXPECT_EQ(fetch(http_request(client, "GET", system_side.url("/_redirect/0"))), "done");
  EXPECT_EQ(fetch(http_request(client, "GET", extra_side.url("/_redirect/0"))), "done");

  ClientOptions system_only;
  system_only.system_ca_file = system_side.ca_file;
  auto untrusted = http_send(http_request(build(system_only), "GET", extra_side.url("/_redirect/0")));
  EXPECT_FALSE(untrusted.has_value()) << "without an extra CA only libcurl's defaults count";
}

}  // namespace
}  // namespace mirelon_dalnik::net
