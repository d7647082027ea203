// The transcription task against the local HTTPS stand-in of the service.
#include <gmock/gmock.h>

#include "dictation_fixture.hpp"
#include "json/json.hpp"
#include "service/standin.hpp"
#include "wait_until.hpp"

namespace mirelon_dalnik::app::testing {
namespace {

using ::testing::ElementsAre;

class DictationService : public Dictation {
 protected:
  void SetUp() override {
    Dictation::SetUp();
    // The built client is dereferenced without a check: if building it fails, SetUp fails here.
    start(*net::build_http_client_with(standin.client_options()));
    ASSERT_TRUE(credential_write(*token_entry(), "device-token"));
  }

  // Replaces every route with a single POST route that gives this one reply, so each case sets up
  // its own reply before transcribing.
  void reply(const nlohmann::json& reply) {
    nlohmann::json route = {{"method", "POST"}, {"path", "/api/transcribe"}};
    route["replies"] = nlohmann::json::array({reply});
    standin.set_routes(nlohmann::json::array({route}));
  }

  // Runs the task for one take and waits for its final state event.
  std::string transcribe(std::size_t samples = 12000) {
    *app_state(app())->busy.lock_checked() = true;
    // 12000 samples of value 7 at 48000 Hz is a quarter second of sound; busy is set first because
    // the task clears it when it ends, which busy_cleared waits for.
    runtime::spawn_task(finish_dictation(app(), std::vector<std::int16_t>(samples, 7), 48000));
    return events.final_state();
  }

  // A press, a second of speech, the release; `while_held` runs before the release.
  std::string dictate(const std::function<void()>& while_held = [] {}) {
    // Clearing the log matters: final_state returns the first final state in it, which would
    // otherwise be an earlier take's.
    events.clear();
    press();
    if (!capture->wait_running(10s)) return "the take did not start";
    // 2 × 48000 samples is one second of stereo at 48000 Hz; the sleep that follows keeps the key
    // held for at least MIN_RECORDING, so the take is kept.
    if (!capture->feed_int16(std::vector<std::int16_t>(2 * 48000, 1000))) return "no samples";
    std::this_thread::sleep_for(MIN_RECORDING);
    while_held();
    release();
    return events.final_state();
  }

  standin::StandIn standin;
};

// The body is 24288 bytes: the multipart head and tail around the file come to 169 + 75 = 244
// bytes with a 67-character boundary, leaving 24044 bytes for the WAV part, that is 12000 two-byte
// samples plus 44.
TEST_F(DictationService, ATranscriptIsPlacedAndTheUploadIsOneMultipartWavPart) {
  reply({{"status", 200}, {"body", R"({"text":"hello there","words":3})"}});
  clipboard->set_text("earlier");
  EXPECT_EQ(transcribe(), PLACED);
  EXPECT_TRUE(busy_cleared());
  // The clipboard's earlier text is back after the paste.
  EXPECT_EQ(clipboard->text(), "earlier");
  EXPECT_THAT(tray_states(1), ElementsAre("idle"));

  auto log = standin.log();
  ASSERT_EQ(log.size(), 1u);
  const auto& request = log[0];
  EXPECT_EQ(request.header("authorization"), "Bearer device-token");
  auto type = request.header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary="));
  // 30 is the length of "multipart/form-data; boundary=", so this leaves only the boundary.
  std::string boundary = type.substr(30);
  EXPECT_EQ(boundary.size(), 67u);
  EXPECT_EQ(request.body.size(), 24'288u);
  EXPECT_EQ(request.header("content-length"), "24288");
  std::string head = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n"
                     "Content-Type: audio/wav\r\n\r\nRIFF";
  EXPECT_EQ(request.body.substr(0, head.size()), head);
  EXPECT_TRUE(request.body.ends_with("\r\n--" + boundary + "--\r\n"));
}

// The focused program never fetched the transcript: the HUD says it is on the clipboard, and the
// tray asks for the user's attention as after an error.
TEST_F(DictationService, ATranscriptNobodyFetchedIsLeftOnTheClipboardAndTheHudSaysSo) {
  reply({{"status", 200}, {"body", R"({"text":"paste me by hand"})"}});
  clipboard->set_text("earlier");
  // The fake then reports that no program read the clipboard while the task waited, so the
  // transcript stays on it and the HUD shows the copy message instead of "placed".
  clipboard->set_fetched_while_waiting(false);
  EXPECT_EQ(transcribe(), error_state("Copied. Paste it with your paste key."));
  EXPECT_EQ(clipboard->text(), "paste me by hand");
  EXPECT_TRUE(busy_cleared());
  EXPECT_THAT(tray_states(1), ElementsAre("attention"));
}

// signs_out marks the replies after which the token must be gone and one need-link event must
// follow.
struct ReplyCase {
  const char* name;
  nlohmann::json reply;
  std::string final_state;
  bool signs_out;
};

TEST_F(DictationService, EveryReplyEndsInItsOwnOutcome) {
  const std::string failed = error_state("Could not transcribe that. Try again.");
  const std::string signed_out = error_state("Signed out. Open Dalnik to reconnect.");
  const ReplyCase cases[] = {
      {"401 whatever its body", {{"status", 401}, {"body", R"({"text":"x"})"}}, signed_out, true},
      {"403 signed_out", {{"status", 403}, {"body", R"({"error":"signed_out"})"}}, signed_out, true},
      {"500 with a text",
       {{"status", 500}, {"body", R"({"error":"Quota used up."})"}},
       error_state("Quota used up."),
       false},
      {"500 with null", {{"status", 500}, {"body", R"({"error":null})"}}, failed, false},
      {"500 without error", {{"status", 500}, {"body", R"({})"}}, failed, false},
      {"500 not JSON", {{"status", 500}, {"body", "<html>oops</html>"}}, failed, false},
      {"500 empty error text", {{"status", 500}, {"body", R"({"error":""})"}}, error_state(""), false},
      {"200 empty text", {{"status", 200}, {"body", R"({"text":""})"}}, std::string(PLACED), false},
      {"200 array form", {{"status", 200}, {"body", R"(["from an array"])"}}, std::string(PLACED), false},
      {"200 error but no text", {{"status", 200}, {"body", R"({"error":"signed_out"})"}}, failed, false},
      {"200 text twice", {{"status", 200}, {"body", R"({"text":"a","text":"b"})"}}, failed, false},
      {"204 empty", {{"status", 204}, {"body", ""}}, failed, false},
  };
  // The token is written again in every round because a sign-out case removes it, and the log is
  // cleared so each round reads its own final state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(credential_write(*token_entry(), "device-token"));
    reply(c.reply);
    events.clear();
    EXPECT_EQ(transcribe(), c.final_state);
    // Only the 401 and 403 rows delete the token; a 200 carrying a signed_out error and every 500
    // keep it. Duplicate "text" keys and an empty 204 fail rather than being placed.
    EXPECT_EQ(load_token().has_value(), !c.signs_out);
    EXPECT_TRUE(busy_cleared());
    // A sign-out's request for a new link comes just after the final state.
    const std::string need_link = "dalnik://need-link null";
    auto asked = [&] { return std::ranges::count(events.lines(), need_link); };
    // The need-link event can arrive after the final state, so sign-out rounds wait for it before
    // counting.
    if (c.signs_out) test::wait_until([&] { return asked() > 0; }, 30s);
    EXPECT_EQ(asked(), c.signs_out ? 1 : 0);
  }
}

TEST_F(DictationService, ANetworkFailureNamesTheServiceHost) {
  nlohmann::json route = {{"path", "/api/transcribe"}, {"fault", "reset"}};
  standin.set_routes(nlohmann::json::array({route}));
  auto state = transcribe();
  // Either of the two network texts is accepted for a connection reset.
  EXPECT_THAT(state, ::testing::AnyOf(error_state(std::string(net::NETWORK_HICCUP)), error_state(net::NO_CONNECTION)));
}

TEST_F(DictationService, AMicThatFailsMidTakeIsShownAtOnceAndWhatCameBeforeIsTranscribed) {
  reply({{"status", 200}, {"body", R"({"text":"the first half"})"}});
  press();
  ASSERT_TRUE(capture->wait_running(10s));
  std::vector<std::int16_t> stereo(2 * 12000, 1000);
  // 2 × 12000 stereo samples are fed before the stream fails; the upload checked below is 288 +
  // 24000 bytes, so this audio is still sent.
  ASSERT_TRUE(capture->feed_int16(stereo));
  ASSERT_TRUE(capture->fail_stream(std::string(platform::DEVICE_NOT_AVAILABLE)));
  const std::string stopped =
      error_state("The mic stopped: The requested device is no longer available. For example, it has been unplugged.");
  ASSERT_TRUE(events.wait_for(stopped));
  // The failure shows on the HUD and the tray while the key is still held, before the release.
  EXPECT_THAT(tray_states(2), ElementsAre("listening", "attention"));
  std::this_thread::sleep_for(300ms);  // held long enough to keep
  release();
  ASSERT_TRUE(events.wait_for(std::string(PLACED)));
  auto log = standin.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body.size(), 288u + 2 * 12000);
}

// The service closes idle connections soon after answering: before the next press, or while its
// key is held. Either way a new connection is opened while the user speaks, and the release
// finds it ready; the take goes out once.
TEST_F(DictationService, AnIdleConnectionTheServiceClosedIsReplacedDuringTheTake) {
  struct Case {
    const char* name;
    double close_after;
    bool closed_before_the_press;
  };
  const Case cases[] = {{"closed before the press", 0.2, true}, {"closed while the key is held", 1.5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply({{"status", 200}, {"body", R"({"text":"again"})"}, {"close_after", c.close_after}});
    std::size_t opened = standin.connections("open");
    std::size_t closed = standin.connections("closed");
    std::size_t sent = standin.log().size();
    ASSERT_EQ(dictate(), PLACED);
    ASSERT_TRUE(busy_cleared());
    if (c.closed_before_the_press) {
      // Waits for the close, so the second press starts with no open connection.
      ASSERT_TRUE(test::wait_until([&] { return standin.connections("closed") == closed + 1; }, 30s));
    }
    EXPECT_EQ(
        dictate([&] {
          // By the release there must be a second connection, opened while the key was held, and
          // the first one closed.
          EXPECT_TRUE(test::wait_until(
              [&] { return standin.connections("closed") == closed + 1 && standin.connections("open") == opened + 2; },
              30s))
              << "no new connection before the release";
          // Only the first take's request may be in the log: nothing of the second take leaves
          // before its release.
          EXPECT_EQ(standin.log().size(), sent + 1) << "a request left before the release";
        }),
        PLACED);
    auto log = standin.log();
    ASSERT_EQ(log.size(), sent + 2);
    // The second take went out on a different connection than the first.
    EXPECT_NE(log.back().connection, log[sent].connection);
    EXPECT_EQ(log.back().body.size(), 288u + 2 * 48000);
    EXPECT_EQ(standin.connections("open"), opened + 2);
    // Lets the second connection close before the next round reads its baseline.
    ASSERT_TRUE(test::wait_until([&] { return standin.connections("closed") == closed + 2; }, 30s));
  }
}

// Released while the TLS handshake still waits: the release waits for the connection and the
// take goes out once, on it.
TEST_F(DictationService, APressTooShortToConnectStillSendsOnce) {
  nlohmann::json route = {{"method", "POST"}, {"path", "/api/transcribe"}, {"body", R"({"text":"short"})"}};
  // The 2.0 passed with the routes keeps the connection from opening during the short hold, as the
  // check inside the hold asserts.
  standin.set_routes(nlohmann::json::array({route}), 2.0);
  EXPECT_EQ(dictate([&] { EXPECT_EQ(standin.connections("open"), 0u); }), PLACED);
  auto log = standin.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body.size(), 288u + 2 * 48000);
  // One connection in all: the release waited for the pending connection rather than opening a
  // second one.
  EXPECT_EQ(standin.connections("open"), 1u);
}

}  // namespace
}  // namespace mirelon_dalnik::app::testing
