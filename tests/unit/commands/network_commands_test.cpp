// The four task commands through the shell's page-call path against the local HTTPS stand-in:
// pairing and the account summary as the service, the update check against it as update host.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <thread>

#include "api/account.hpp"
#include "api/pairing.hpp"
#include "api/transcribe.hpp"
#include "command_app.hpp"
#include "config/settings.hpp"
#include "fixtures.hpp"
#include "platform/fake/installer_fake.hpp"
#include "service/standin.hpp"
#include "update/update_check.hpp"

namespace mirelon_dalnik::app {
namespace {

using nlohmann::json;
using testing::CommandApp;
using testing::CommandAppOptions;
using testing::rejected;
using testing::resolved;

constexpr std::string_view TOKEN = "dalnik-token-7f3a";

// One scripted reply for a StandIn route: only status and body here, while other tests add keys
// such as delay or fault by hand.
json reply(int status, std::string body) { return {{"status", status}, {"body", std::move(body)}}; }

// One StandIn serves every test in the suite, while each test gets its own CommandApp and its own
// starting point in the StandIn's request log. This keeps requests from earlier tests out of each
// test's checks.
class NetworkCommands : public ::testing::Test {
 protected:
  // UpdateCommand inherits these statics, so its suite also creates and deletes a StandIn through
  // the same pointer.
  static void SetUpTestSuite() { standin_ = new standin::StandIn; }
  static void TearDownTestSuite() {
    delete standin_;
    // Resetting the pointer makes any use of standin() after teardown a null dereference rather
    // than a use of freed memory.
    standin_ = nullptr;
  }
  static standin::StandIn& standin() { return *standin_; }

  // A client that fails to build is recorded as a non-fatal test failure, and a default HttpClient
  // is returned so that fixture construction can still finish.
  static net::HttpClient client(net::ClientOptions options) {
    auto http = net::build_http_client_with(std::move(options));
    EXPECT_TRUE(http) << http.error();
    return http.value_or(net::HttpClient{});
  }
  // Options whose HTTP client takes the StandIn's client_options, so the app's service requests
  // reach the StandIn rather than the real host.
  static CommandAppOptions service_app() {
    CommandAppOptions options;
    options.http = client(standin().client_options());
    return options;
  }

  // Hands set_routes a one-route array. Table-driven tests call this on every iteration, so each
  // call is answered by that iteration's reply.
  void serve(std::string method, std::string_view path, std::vector<json> replies) {
    standin().set_routes(
        json::array({{{"method", std::move(method)}, {"path", path}, {"replies", std::move(replies)}}}));
  }
  // Pairing start and poll both go to DEVICE_PATH by POST, while the account summary uses ME_PATH
  // by GET.
  void serve_device(std::vector<json> replies) { serve("POST", api::DEVICE_PATH, std::move(replies)); }
  void serve_me(std::vector<json> replies) { serve("GET", api::ME_PATH, std::move(replies)); }

  // The requests the stand-in got since the test began.
  std::vector<standin::LoggedRequest> requests() {
    // The log is shared by the whole suite. With 5 entries at construction and 7 now, this returns
    // the last 2. std::min turns a log shorter than log_start_ into an empty list instead of an
    // iterator past the end.
    auto log = standin().log();
    return {log.begin() + static_cast<std::ptrdiff_t>(std::min(log_start_, log.size())), log.end()};
  }
  // Reads the token back through load_token, so the check covers what was stored, not what the app
  // holds.
  std::optional<std::string> stored_token() { return load_token(); }

  static standin::StandIn* standin_;
  // Members are initialised in declaration order, so the log offset is taken before app is built.
  std::size_t log_start_ = standin().log().size();
  // A fresh app for each test, wired to the StandIn through service_app().
  CommandApp app{service_app()};
};

// Out-of-class definition of the suite-wide pointer.
standin::StandIn* NetworkCommands::standin_ = nullptr;

// ---- pairing

TEST_F(NetworkCommands, StartPairingPostsTheStartRequestAndRepliesWithTheCode) {
  // The reply lists verifyUrl before code and carries an extra field.
  serve_device({reply(200, R"({"verifyUrl":"https://mirelon.example/pair/AB-12","code":"AB-12","extra":[1]})")});
  // The answer keeps only code and verifyUrl, with code first, and drops "extra".
  EXPECT_EQ(app.call("start_pairing"),
            resolved(R"({"code":"AB-12","verifyUrl":"https://mirelon.example/pair/AB-12"})"));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, api::DEVICE_PATH);
  // The start request carries only the action, and the next check shows it goes out without an
  // Authorization header.
  EXPECT_EQ(sent[0].body, R"({"action":"start"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(stored_token(), std::nullopt);
}

// The answer depends on both status and body. A 201 with a two-element array is read by position.
// A well-formed body under 503 is still rejected, as are a missing verifyUrl, a numeric code and a
// repeated key.
TEST_F(NetworkCommands, StartPairingReplies) {
  struct Case {
    int status;
    std::string body;
    shell::headless::Answer answer;
  };
  for (const auto& c : std::vector<Case>{
           // Any verify URL is passed on; open_url decides what it opens.
           {201, R"(["C-1","https://elsewhere.example/x"])",
            resolved(R"({"code":"C-1","verifyUrl":"https://elsewhere.example/x"})")},
           {503, R"({"code":"AB-12","verifyUrl":"https://mirelon.example/pair"})", rejected(api::PAIRING_UNAVAILABLE)},
           {404, "", rejected(api::PAIRING_UNAVAILABLE)},
           {200, "", rejected(api::PAIRING_UNAVAILABLE)},
           {200, "<html>busy</html>", rejected(api::PAIRING_UNAVAILABLE)},
           {200, R"({"code":"AB-12"})", rejected(api::PAIRING_UNAVAILABLE)},
           {200, R"({"code":12,"verifyUrl":"https://mirelon.example/"})", rejected(api::PAIRING_UNAVAILABLE)},
           {200, R"({"code":"A","code":"B","verifyUrl":"https://mirelon.example/"})",
            rejected(api::PAIRING_UNAVAILABLE)},
       }) {
    // Labels each failure with the case's status and body.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    serve_device({reply(c.status, c.body)});
    EXPECT_EQ(app.call("start_pairing"), c.answer);
  }
}

TEST_F(NetworkCommands, PollPairingSendsTheCodeAndPassesTheStatusOn) {
  serve_device({reply(200, R"({"status":"pending"})")});
  EXPECT_EQ(app.call("poll_pairing", {{"code", "AB \"12\"/é"}}), resolved(R"("pending")"));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"action":"poll","code":"AB \"12\"/é"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
}

// Only the body decides here: a valid status under 401 or 500 still resolves, and a 404 without a
// status field rejects. The status string passes through unchanged ("Ready", "approved?"), and
// surrounding whitespace is accepted. A ready reply with a null or missing token resolves without
// storing anything.
TEST_F(NetworkCommands, PollPairingReadsTheBodyWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    shell::headless::Answer answer;
  };
  for (const auto& c : std::vector<Case>{
           {401, R"({"status":"pending"})", resolved(R"("pending")")},
           {500, R"({"status":"pending"})", resolved(R"("pending")")},
           {200, R"({"status":"expired"})", resolved(R"("expired")")},
           {200, R"({"status":"ready","token":null})", resolved(R"("ready")")},
           {200, R"({"status":"ready"})", resolved(R"("ready")")},
           {200, R"(["ready",null])", resolved(R"("ready")")},
           {200, R"({"status":"Ready","token":"t"})", resolved(R"("Ready")")},
           {200, R"( {"status":"approved?"} )", resolved(R"("approved?")")},
           {200, R"({"status":"ready","status":"ready","token":"t"})", rejected(api::PAIRING_UNAVAILABLE)},
           {200, R"({"status":"ready","token":"t"} x)", rejected(api::PAIRING_UNAVAILABLE)},
           {200, R"({"status":"ready","token":5})", rejected(api::PAIRING_UNAVAILABLE)},
           {404, R"({"error":"no such code"})", rejected(api::PAIRING_UNAVAILABLE)},
           {200, "", rejected(api::PAIRING_UNAVAILABLE)},
           {502, "<html>Bad gateway</html>", rejected(api::PAIRING_UNAVAILABLE)},
       }) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    serve_device({reply(c.status, c.body)});
    EXPECT_EQ(app.call("poll_pairing", {{"code", "AB-12"}}), c.answer);
  }
  // None of them stored a token or touched the tray.
  EXPECT_EQ(stored_token(), std::nullopt);
  // A ready reply without a usable token leaves the tray untouched too.
  EXPECT_TRUE(app.tray_pictures().empty());
}

TEST_F(NetworkCommands, ReadyWithATokenStoresItAndSetsTheTrayToIdle) {
  serve_device({reply(200, R"({"token":"dalnik-token-7f3a","status":"ready","account":{"id":7}})")});
  auto answer = app.call("poll_pairing", {{"code", "AB-12"}});
  EXPECT_EQ(answer, resolved(R"("ready")"));
  // The token is stored but never echoed back to the page.
  EXPECT_EQ(answer.json_text.find(TOKEN), std::string::npos);
  EXPECT_EQ(stored_token(), TOKEN);
  // Exactly one tray change: the idle icon.
  EXPECT_EQ(app.tray_pictures(), std::vector{tray_icon_for_state("idle")});

  // A second ready replaces the stored token.
  serve_device({reply(200, R"({"status":"ready","token":"second-token"})")});
  EXPECT_EQ(app.call("poll_pairing", {{"code", "AB-12"}}), resolved(R"("ready")"));
  EXPECT_EQ(stored_token(), "second-token");
}

TEST_F(NetworkCommands, ATokenThatCannotBeStoredIsTheRejection) {
  serve_device({reply(200, R"({"status":"ready","token":"dalnik-token-7f3a"})")});
  // Makes the credential store fail. The rejection text is then the store's own message, and no
  // tray change follows.
  app.store->fail_with(platform::CredentialFailure{platform::CredentialFailureKind::failed, "the keyring is locked"});
  EXPECT_EQ(app.call("poll_pairing", {{"code", "AB-12"}}), rejected("the keyring is locked"));
  EXPECT_TRUE(app.tray_pictures().empty());
  // The failure is cleared before reading back, so the nullopt shows nothing was written, not that
  // the read failed.
  app.store->fail_with(std::nullopt);
  EXPECT_EQ(stored_token(), std::nullopt);

  // A token the credential store cannot take is refused before any write.
  serve_device({reply(200, json{{"status", "ready"}, {"token", std::string(1281, 't')}}.dump())});
  auto answer = app.call("poll_pairing", {{"code", "AB-12"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_TRUE(app.tray_pictures().empty());
}

TEST_F(NetworkCommands, APollWithoutACodeSendsNothing) {
  serve_device({reply(200, R"({"status":"pending"})")});
  EXPECT_FALSE(app.call("poll_pairing", {{"code", 12}}).ok);
  EXPECT_TRUE(requests().empty());
}

// The route's first reply is delayed by 3 and the second comes at once.
TEST_F(NetworkCommands, PollsRunBesideEachOther) {
  // The first poll is held up by the service; the second is answered meanwhile.
  standin().set_routes(json::array(
      {{{"method", "POST"},
        {"path", api::DEVICE_PATH},
        {"replies", {{{"delay", 3}, {"body", R"({"status":"slow"})"}}, reply(200, R"({"status":"quick"})")}}}}));
  // invoke returns a future, so this poll stays pending while the test goes on.
  auto slow = app.running->backend().invoke("main", "poll_pairing", {{"code", "1"}});
  while (requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Sent only after the StandIn has logged the first request. If polls ran one after another, this
  // call would wait behind the delayed one.
  EXPECT_EQ(app.call("poll_pairing", {{"code", "2"}}), resolved(R"("quick")"));
  // 120 seconds bounds the wait so a stuck poll fails the test instead of hanging it.
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(slow.get(), resolved(R"("slow")"));
}

// ---- account summary

TEST_F(NetworkCommands, FetchMeWithoutATokenSendsNothing) {
  serve_me({reply(200, R"({"plan":"p","planName":"P","usedChars":1,"capChars":2})")});
  // With no stored token, the command rejects as signed out without contacting the service.
  EXPECT_EQ(app.call("fetch_me"), rejected(api::SIGNED_OUT));
  EXPECT_TRUE(requests().empty());
}

TEST_F(NetworkCommands, FetchMeSendsTheTokenAndRepliesWithTheAccountInKeyOrder) {
  app.store_token(TOKEN);
  // The reply's key order is email, plan, planName, usedChars, capChars.
  serve_me({reply(200, R"({"email":null,"plan":"p","planName":"P","usedChars":12000,"capChars":300000})")});
  // The answer sorts the keys, putting capChars first, and keeps email as null.
  EXPECT_EQ(app.call("fetch_me"),
            resolved(R"({"capChars":300000,"email":null,"plan":"p","planName":"P","usedChars":12000})"));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, api::ME_PATH);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(TOKEN));
  EXPECT_EQ(sent[0].body, "");
}

// A missing email becomes null. The int64 maximum and a negative usedChars pass through. Extra
// keys are dropped, and a five-element array is read by position. Any fractional or exponent form,
// even 12000.0 or 1e3, is rejected, as are 9223372036854775808 (one past int64 max), a missing
// capChars, a repeated key and a non-string email. Every non-2xx status other than 401 gives
// ACCOUNT_UNAVAILABLE.
TEST_F(NetworkCommands, FetchMeReplies) {
  app.store_token(TOKEN);
  struct Case {
    int status;
    std::string body;
    shell::headless::Answer answer;
  };
  const auto unavailable = rejected(api::ACCOUNT_UNAVAILABLE);
  for (const auto& c : std::vector<Case>{
           {200, R"({"plan":"p","planName":"P","usedChars":12000,"capChars":300000})",
            resolved(R"({"capChars":300000,"email":null,"plan":"p","planName":"P","usedChars":12000})")},
           {200,
            R"({"capChars":9223372036854775807,"usedChars":-5,"planName":"Pro ✦","plan":"pro","email":"a@b.c","x":{}})",
            resolved(
                R"({"capChars":9223372036854775807,"email":"a@b.c","plan":"pro","planName":"Pro ✦","usedChars":-5})")},
           {200, R"(["a@b.c","p","P",1,2])",
            resolved(R"({"capChars":2,"email":"a@b.c","plan":"p","planName":"P","usedChars":1})")},
           {200, R"({"plan":"p","planName":"P","usedChars":12.5,"capChars":300000})", unavailable},
           {200, R"({"plan":"p","planName":"P","usedChars":1e3,"capChars":300000})", unavailable},
           {200, R"({"plan":"p","planName":"P","usedChars":12000.0,"capChars":300000})", unavailable},
           {200, R"({"plan":"p","planName":"P","usedChars":9223372036854775808,"capChars":1})", unavailable},
           {200, R"({"plan":"p","planName":"P","usedChars":12000})", unavailable},
           {200, R"({"plan":"p","plan":"p","planName":"P","usedChars":1,"capChars":2})", unavailable},
           {200, R"({"email":3,"plan":"p","planName":"P","usedChars":1,"capChars":2})", unavailable},
           {200, "", unavailable},
           {403, R"({"plan":"p","planName":"P","usedChars":1,"capChars":2})", unavailable},
           {404, "", unavailable},
           {429, "", unavailable},
           {500, "", unavailable},
       }) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    serve_me({reply(c.status, c.body)});
    EXPECT_EQ(app.call("fetch_me"), c.answer);
    EXPECT_EQ(stored_token(), TOKEN);
  }
}

TEST_F(NetworkCommands, A401DeletesTheTokenItWasSentWith) {
  app.store_token(TOKEN);
  serve_me({reply(401, R"({"plan":"p","planName":"P","usedChars":1,"capChars":2})")});
  EXPECT_EQ(app.call("fetch_me"), rejected(api::SIGNED_OUT));
  // The 401 body is ignored, and the token is deleted.
  EXPECT_EQ(stored_token(), std::nullopt);
  // With the token gone, get_status reports linked false alongside version 0.1.2 and the default
  // prefs.
  EXPECT_EQ(app.call("get_status"),
            resolved(R"({"linked":false,"version":"0.1.2","prefs":{"hotkey":"ctrl+space","sounds":true}})"));
  // Further calls send nothing.
  std::size_t sent = requests().size();
  EXPECT_EQ(app.call("fetch_me"), rejected(api::SIGNED_OUT));
  EXPECT_EQ(requests().size(), sent);
}

// The 401 comes back only after a delay of 3, while the test stores a new token in the meantime.
TEST_F(NetworkCommands, A401KeepsATokenPairedWhileTheRequestWasUnderWay) {
  app.store_token(TOKEN);
  serve_me({{{"status", 401}, {"delay", 3}}});
  auto answer = app.running->backend().invoke("main", "fetch_me");
  while (requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  app.store_token("paired-meanwhile");
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(answer.get(), rejected(api::SIGNED_OUT));
  // The answer is still SIGNED_OUT, but the token stored during the request survives; only the
  // token the request was sent with is deleted.
  EXPECT_EQ(stored_token(), "paired-meanwhile");
}

// ---- no network

TEST_F(NetworkCommands, WithoutAConnectionEveryRequestNamesTheServiceHost) {
  auto options = standin().client_options();
  options.connect_to = {std::string(net::origin_host(config::API_BASE)) +
                        ":443:127.0.0.1:" + std::to_string(standin().refused_port)};
  CommandAppOptions offline;
  offline.http = client(std::move(options));
  CommandApp cut_off(std::move(offline));
  cut_off.store_token(TOKEN);
  // Guards the expectation in the test's name: the NO_CONNECTION text names the API host.
  ASSERT_NE(net::NO_CONNECTION.find(net::origin_host(config::API_BASE)), std::string::npos);
  EXPECT_EQ(cut_off.call("start_pairing"), rejected(net::NO_CONNECTION));
  EXPECT_EQ(cut_off.call("poll_pairing", {{"code", "AB-12"}}), rejected(net::NO_CONNECTION));
  EXPECT_EQ(cut_off.call("fetch_me"), rejected(net::NO_CONNECTION));
  // A failed connection does not remove the stored token.
  EXPECT_EQ(stored_token(), TOKEN);
}

TEST_F(NetworkCommands, AResetAfterAcceptIsANetworkHiccup) {
  app.store_token(TOKEN);
  // A prefix route on "/" matches every path and resets each connection after it is accepted.
  standin().set_routes(json::array({{{"path", "/"}, {"prefix", true}, {"fault", "reset"}}}));
  EXPECT_EQ(app.call("start_pairing"), rejected(net::NETWORK_HICCUP));
  EXPECT_EQ(app.call("poll_pairing", {{"code", "AB-12"}}), rejected(net::NETWORK_HICCUP));
  EXPECT_EQ(app.call("fetch_me"), rejected(net::NETWORK_HICCUP));
  // The resets leave the stored token in place.
  EXPECT_EQ(stored_token(), TOKEN);
}

// ---- update check

class UpdateCommand : public NetworkCommands {
 protected:
  // The application with the updater pointed at `endpoint` on the stand-in.
  std::unique_ptr<CommandApp> updating_app(const std::string& endpoint,
                                           std::string pubkey = std::string(config::UPDATE_PUBLIC_KEY)) {
    // Builds on the service options and adds updater settings. The default public key is the
    // product's own, and one test passes its own key.
    CommandAppOptions options = service_app();
    options.context.config.plugins["updater"] = {
        {"endpoints", {endpoint}}, {"pubkey", std::move(pubkey)}, {"windows", {{"installMode", "passive"}}}};
    auto client_options = standin().client_options();
    // The factory captures the StandIn's client options by value, so the updater's client trusts
    // the StandIn whenever it is built later.
    options.plugins.push_back(std::make_shared<update::UpdaterPlugin>(
        installer, [client_options] { return update::build_updater_client_with(client_options); }));
    return std::make_unique<CommandApp>(std::move(options));
  }

  // Declared before installer so that the directory exists when the fake installer is given its
  // path, and outlives it on destruction.
  update::testing::ScratchDir temp;
  std::shared_ptr<platform::FakeInstallerService> installer =
      std::make_shared<platform::FakeInstallerService>(temp.path());
};

TEST_F(UpdateCommand, NothingToInstallAnswersNone) {
  // A 204 with no body means there is no release to install.
  serve("GET", "/latest.json", {{{"status", 204}}});
  auto updating = updating_app(standin().url("/latest.json"));
  EXPECT_EQ(updating->call("check_for_updates"), resolved(R"("none")"));
}

TEST_F(UpdateCommand, ANewerReleaseThatCannotBeInstalledHereIsReportedWithItsVersion) {
  installer->refuse("no installer to run here");
  serve("GET", "/latest.json",
        {{{"body", json{{"version", "0.2.0"}, {"url", standin().url("/setup.exe")}, {"signature", "x"}}.dump()}}});
  auto updating = updating_app(standin().url("/latest.json"));
  EXPECT_EQ(updating->call("check_for_updates"), resolved(R"({"available":"0.2.0"})"));
  // With the installer refusing, nothing is started; the version is reported instead.
  EXPECT_TRUE(installer->started().empty());
  ASSERT_EQ(requests().size(), 1u) << "only the manifest is fetched";
  EXPECT_EQ(requests()[0].path, "/latest.json");
}

TEST_F(UpdateCommand, AnUnreachableEndpointRejectsWithTheUpdaterText) {
  // An endpoint on the StandIn's refused port.
  auto updating = updating_app(standin().url_on("refused", "/latest.json"));
  // Runs the update check directly on the worker executor to get the updater's own error text for
  // comparison.
  auto expected =
      asio::co_spawn(runtime::worker_executor(), update::check_and_install_update(updating->app()), asio::use_future)
          .get();
  ASSERT_FALSE(expected);
  auto answer = updating->call("check_for_updates");
  EXPECT_FALSE(answer.ok);
  // The client's text says how long the attempt took; everything else is the same.
  auto without_numbers = [](std::string text) {
    // The cast to unsigned char keeps std::isdigit defined for bytes above 127.
    std::erase_if(text, [](unsigned char c) { return std::isdigit(c); });
    return text;
  };
  // json::quote makes the error a JSON string literal, so it compares directly with json_text.
  EXPECT_EQ(without_numbers(answer.json_text), without_numbers(mirelon_dalnik::json::quote(expected.error())));
}

TEST_F(UpdateCommand, AnInstalledUpdateRestartsTheProgramInsteadOfAnswering) {
  // A signing key made for this test; the manifest carries its signature over the installer bytes.
  update::testing::MinisignKey key(temp.path(), "release");
  auto installer_bytes = update::testing::make_nsis_installer(temp.path());
  // Two routes: the manifest for version 0.1.3, one step above 0.1.2, and the installer bytes sent
  // from base64.
  standin().set_routes(json::array(
      {{{"method", "GET"},
        {"path", "/latest.json"},
        {"body",
         json{{"version", "0.1.3"}, {"url", standin().url("/setup.exe")}, {"signature", key.sign(installer_bytes)}}
             .dump()}},
       {{"method", "GET"}, {"path", "/setup.exe"}, {"body_base64", update::testing::base64(installer_bytes)}}}));
  std::promise<void> restarted;
  // Replaces the restart hook so that a restart fulfils the promise instead of restarting the test
  // process.
  set_restart_app([&](const shell::AppHandle&) { restarted.set_value(); });
  auto updating = updating_app(standin().url("/latest.json"), key.public_key_base64());
  // The answer future is never read: an installed update restarts the program rather than
  // resolving the call.
  auto answer = updating->running->backend().invoke("main", "check_for_updates");
  ASSERT_EQ(restarted.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(installer->started().size(), 1u);
  // Restores the hook so that later tests do not reach the promise, which goes out of scope here.
  set_restart_app(nullptr);
}

}  // namespace
}  // namespace mirelon_dalnik::app
