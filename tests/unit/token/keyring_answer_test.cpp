// The dictation road and get_status against a real gnome-keyring that answers late, inside
// tests/service/keyring-session: a locked collection whose unlock prompt is dismissed, a keyring
// stopped at the start and woken later, and a token that another process stores while the
// program runs. The token is never deleted for a keyring that did not answer, and once the
// keyring answers the next take uploads with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "dictation_fixture.hpp"
#include "platform/linux/credentials_secret.hpp"
#include "service/standin.hpp"
#include "test_prompter.hpp"
#include "wait_until.hpp"

namespace mirelon_dalnik::app::testing {
namespace {

using mirelon_dalnik::testing::TestPrompter;

// A loaded machine can take longer than the program's 5 s for a healthy keyring: the test's own
// steps use this, the program keeps its own limit.
constexpr std::chrono::seconds PATIENT{120};
constexpr const char* TOKEN = "device-token";
constexpr const char* LOGIN = "/org/freedesktop/secrets/collection/login";

// "Another process": this program started again with STORE_ROLE set stores the token and ends.
constexpr const char* STORE_ROLE = "DALNIK_TEST_STORE_TOKEN";
const bool store_role_run = [] {
  if (const char* token = std::getenv(STORE_ROLE)) {
    set_credential_store(platform::make_secret_service_store(PATIENT));
    auto entry = token_entry();
    _exit(entry && credential_write(*entry, token) ? 0 : 1);
  }
  return false;
}();

void store_from_another_process(const char* token) {
  pid_t child = fork();
  if (child == 0) {
    setenv(STORE_ROLE, token, 1);
    execl("/proc/self/exe", "store-token", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process did not store the token";
}

void signal_keyring(int signal) { ASSERT_EQ(kill(std::atoi(std::getenv("DALNIK_KEYRING_PID")), signal), 0); }

GVariant* call_keyring(GDBusConnection* bus, const char* interface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface,
                                                method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
  EXPECT_EQ(error, nullptr) << method << ": " << (error ? error->message : "");
  if (error) g_error_free(error);
  return reply;
}

void lock_login_collection() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const char* paths[] = {LOGIN, nullptr};
  if (GVariant* reply = call_keyring(bus, "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths)))
    g_variant_unref(reply);
  g_object_unref(bus);
}

// Unlocked behind the program's back, with the password keyring-session gave the keyring.
void unlock_login_collection() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* opened = call_keyring(bus, "org.freedesktop.Secret.Service", "OpenSession",
                                  g_variant_new("(sv)", "plain", g_variant_new_string("")));
  ASSERT_NE(opened, nullptr);
  const char* session = nullptr;
  GVariant* output = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  const std::string password = "dalnik-test";
  GVariant* secret =
      g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  if (GVariant* reply = call_keyring(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                     "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", LOGIN, secret)))
    g_variant_unref(reply);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
}

runtime::Task<void> ask_status(shell::AppHandle app, std::promise<CommandReply>* reply) {
  reply->set_value(co_await get_status(std::move(app)));
}

// GLib and libsecret messages of warning level or worse in this process.
int& glib_complaints() {
  static int count = 0;
  return count;
}
// Not counted: libsecret returning a prompt's task a second time when gnome-keyring 42 ends on the
// dismissal (its own fault, seen under ThreadSanitizer's timing); the program's cancellation has
// already been answered then.
constexpr std::string_view KEYRING_EXIT_ECHO = "g_task_return_error: assertion '!task->ever_returned' failed";
void count_complaint(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  if (message && std::string_view(message) == KEYRING_EXIT_ECHO) return;
  ++glib_complaints();
  ADD_FAILURE() << "logged: " << message;
}

class KeyringAnswers : public Dictation {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DALNIK_KEYRING_PID"), nullptr) << "run inside tests/service/keyring-session";
    for (const char* domain : {"GLib", "GLib-GIO", "GLib-GObject", "libsecret"})
      g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), count_complaint, nullptr);
    Dictation::SetUp();
    nlohmann::json route = {{"method", "POST"}, {"path", "/api/transcribe"}};
    route["replies"] = nlohmann::json::array({{{"status", 200}, {"body", R"({"text":"hello there","words":2})"}}});
    standin.set_routes(nlohmann::json::array({route}));
  }
  void TearDown() override { set_credential_store(nullptr); }

  // The real keyring from here on: patient for the test's own steps, or with the program's limit.
  static void use_keyring(bool patient = false) {
    set_credential_store(patient ? platform::make_secret_service_store(PATIENT)
                                 : platform::make_secret_service_store());
  }
  // With the slow unwinder that keyring-session sets for AddressSanitizer, every allocation of a
  // TLS handshake costs an unwind: on a loaded machine the handshake took longer than the
  // program's 10 s connect limit, so this test's connections get the test's patience.
  void start_program() {
    net::ClientOptions options = standin.client_options();
    options.limits.connect = PATIENT;
    start(*net::build_http_client_with(std::move(options)));
  }

  static std::string stored() {
    use_keyring(true);
    auto token = read_token();
    use_keyring();
    if (!token) return "no answer";
    return token->value_or("none");
  }

  CommandReply status() {
    std::promise<CommandReply> reply;
    auto answer = reply.get_future();
    runtime::spawn_task(ask_status(app(), &reply));
    return answer.get();
  }

  // One take handed to the transcription task, and its final state.
  std::string take() {
    events.clear();
    *app_state(app())->busy.lock_checked() = true;
    runtime::spawn_task(finish_dictation(app(), std::vector<std::int16_t>(12000, 7), 48000));
    return events.final_state(PATIENT);
  }

  std::size_t uploads_with_token() {
    std::size_t count = 0;
    for (const auto& request : standin.log())
      if (request.path == "/api/transcribe" && request.header("authorization") == std::string("Bearer ") + TOKEN)
        ++count;
    return count;
  }

  standin::StandIn standin;
};

using TokenRead = std::expected<std::optional<std::string>, std::string>;
const TokenRead NO_ANSWER_READ{std::unexpect, std::string(KEYRING_NO_ANSWER)};
const std::expected<void, std::string> NO_ANSWER_REMOVE{std::unexpect, std::string(KEYRING_NO_ANSWER)};
const std::string NO_ANSWER_STATE = error_state(KEYRING_NO_ANSWER);
const std::string LINKED = R"({"linked":true,)";

TEST_F(KeyringAnswers, ALockedCollectionWhosePromptIsDismissedIsNoAnswerAndKeepsTheToken) {
  TestPrompter prompter(TestPrompter::Answer::dismissed);
  ASSERT_TRUE(prompter.ok());
  use_keyring(true);
  ASSERT_TRUE(credential_write(*token_entry(), TOKEN));
  lock_login_collection();
  use_keyring();
  start_program();

  EXPECT_EQ(read_token(), NO_ANSWER_READ);
  EXPECT_GE(prompter.prompts(), 1) << "the keyring was asked to unlock";
  EXPECT_EQ(take(), NO_ANSWER_STATE) << "not signed out";
  EXPECT_EQ(status(), CommandReply(std::unexpect, std::string(KEYRING_NO_ANSWER)));
  EXPECT_EQ(uploads_with_token(), 0u);

  unlock_login_collection();
  EXPECT_EQ(take(), PLACED);
  EXPECT_EQ(uploads_with_token(), 1u);
  EXPECT_THAT(status().value_or(""), ::testing::StartsWith(LINKED));
  EXPECT_EQ(stored(), TOKEN);
  EXPECT_EQ(glib_complaints(), 0);
}

// A prompt nobody answers is cut at the program's deadline through libsecret's own cancellation
// (it dismisses the prompt with the keyring), with nothing logged, and is no answer rather than
// "no token". (gnome-keyring 42 itself then ends, so nothing is asked of it afterwards.)
TEST_F(KeyringAnswers, APromptNobodyAnswersIsCutAtTheDeadlineWithNothingLogged) {
  TestPrompter prompter(TestPrompter::Answer::never);
  ASSERT_TRUE(prompter.ok());
  use_keyring(true);
  ASSERT_TRUE(credential_write(*token_entry(), TOKEN));
  lock_login_collection();
  use_keyring();

  EXPECT_EQ(read_token(), NO_ANSWER_READ);
  EXPECT_EQ(prompter.prompts(), 1);
  EXPECT_EQ(remove_token(), NO_ANSWER_REMOVE);
  EXPECT_EQ(glib_complaints(), 0);
}

TEST_F(KeyringAnswers, AKeyringStoppedAtTheStartIsAskedAgainUntilItAnswers) {
  use_keyring(true);
  ASSERT_TRUE(credential_write(*token_entry(), TOKEN));
  use_keyring();
  signal_keyring(SIGSTOP);
  start_program();

  EXPECT_EQ(status(), CommandReply(std::unexpect, std::string(KEYRING_NO_ANSWER)));
  EXPECT_EQ(take(), NO_ANSWER_STATE);
  signal_keyring(SIGCONT);
  // The page asks again after 5 s: the first question after the keyring woke up answers.
  EXPECT_THAT(status().value_or(""), ::testing::StartsWith(LINKED));
  EXPECT_EQ(take(), PLACED);
  EXPECT_EQ(uploads_with_token(), 1u);
  EXPECT_EQ(stored(), TOKEN);
}

TEST_F(KeyringAnswers, ATokenStoredByAnotherProcessWhileTheProgramRunsWorksFromTheNextPress) {
  use_keyring();
  start_program();
  EXPECT_EQ(status(),
            CommandReply(R"({"linked":false,"version":"0.0.0","prefs":{"hotkey":"ctrl+space","sounds":true}})"));
  press();
  ASSERT_TRUE(events.wait_for("dalnik://need-link null"));

  store_from_another_process(TOKEN);
  // The press right after may still go by the keyring's last answer (then it opens the settings
  // window at once and asks the keyring again); once that answer is in, the next press starts a
  // take.
  events.clear();
  press();
  ASSERT_TRUE(mirelon_dalnik::test::wait_until([&] { return !events.lines().empty(); }, PATIENT));
  release();
  ASSERT_TRUE(mirelon_dalnik::test::wait_until([] { return token_presence() == TokenPresence::stored; }, PATIENT));
  events.clear();
  press();
  EXPECT_TRUE(events.wait_for(std::string(LISTENING)));
  release();
  EXPECT_THAT(status().value_or(""), ::testing::StartsWith(LINKED));
  EXPECT_EQ(take(), PLACED);
  EXPECT_EQ(uploads_with_token(), 1u);
}

}  // namespace
}  // namespace mirelon_dalnik::app::testing
