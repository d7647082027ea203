// The command dispatcher and the quick commands through the shell's page-call path, with fakes
// behind launch at login, the URL opener, the credential store and the hotkey service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "command_app.hpp"
#include "config/settings.hpp"

namespace mirelon_dalnik::app {
namespace {

using nlohmann::json;
using testing::CommandApp;
using testing::rejected;
using testing::resolved;

// Equals the default "ctrl+space" hotkey once parsed.
const platform::Accelerator CTRL_SPACE{{.ctrl = true}, platform::Key::Space};

// Matching is exact: a changed case, a space, a missing or extra character, or a trailing newline
// all fail.
TEST(RecogniseCommand, KnowsExactlyTheElevenNames) {
  for (std::string_view name : {"get_status", "get_prefs", "set_prefs", "get_autostart", "set_autostart", "open_url",
                                "sign_out", "start_pairing", "poll_pairing", "fetch_me", "check_for_updates"})
    EXPECT_TRUE(recognise_command(name)) << name;
  for (std::string_view name : {"", "get_statu", "get_status ", " get_status", "GET_STATUS", "fetch_mE", "get_stat",
                                "check_for_updatess", "start_pairinG", "sign_out\n"})
    EXPECT_FALSE(recognise_command(name)) << name;
}

// Each test gets a new app with empty fakes and default prefs.
class Dispatch : public ::testing::Test {
 protected:
  CommandApp app;
};

// The unknown name is echoed as given, even when empty.
TEST_F(Dispatch, UnknownNamesAreRejectedAsNotFound) {
  for (std::string name : {"get_statu", "get_status ", "x", "", "sign_ou", "check_for_updates_", "Get_Status",
                           "a_command_name_of_many_characters"})
    EXPECT_EQ(app.call(name), rejected("Command " + name + " not found")) << name;
}

// Fields come in a fixed order, and unknown arguments are ignored. Before any token is stored the
// defaults show: linked is false, the hotkey is "ctrl+space" and sounds is true.
TEST_F(Dispatch, GetStatusWritesItsRecordInFieldOrder) {
  EXPECT_EQ(app.call("get_status"),
            resolved(R"({"linked":false,"version":"0.1.2","prefs":{"hotkey":"ctrl+space","sounds":true}})"));
  app.store_token("token-1");
  *app.state->prefs.lock_checked() = Prefs{"f9", false};
  EXPECT_EQ(app.call("get_status", {{"unused", 1}}),
            resolved(R"({"linked":true,"version":"0.1.2","prefs":{"hotkey":"f9","sounds":false}})"));
  EXPECT_EQ(app.call("get_prefs"), resolved(R"({"hotkey":"f9","sounds":false})"));
}

// Signing out only removes the token: prefs stay default and the tray gets no new picture.
TEST_F(Dispatch, SignOutForgetsTheTokenAndNothingElse) {
  app.store_token("token-1");
  EXPECT_EQ(app.call("sign_out"), resolved("null"));
  EXPECT_EQ(load_token(), std::nullopt);
  EXPECT_EQ(app.call("get_status"),
            resolved(R"({"linked":false,"version":"0.1.2","prefs":{"hotkey":"ctrl+space","sounds":true}})"));
  EXPECT_TRUE(app.tray_pictures().empty());
  // Signing out again, with nothing stored, still succeeds.
  EXPECT_EQ(app.call("sign_out"), resolved("null"));
}

// A keyring that does not answer never unlinks: get_status keeps its last answer, sign_out rejects
// and the token stays.
TEST_F(Dispatch, AKeyringThatDoesNotAnswerKeepsTheComputerLinked) {
  // An unreachable keyring does not read as signed out. get_status still reports linked, and
  // sign_out is rejected with KEYRING_NO_ANSWER.
  const platform::CredentialFailure no_answer{platform::CredentialFailureKind::unreachable, "no answer in time"};
  app.store_token("token-1");
  app.store->fail_with(no_answer);
  EXPECT_EQ(app.call("get_status"),
            resolved(R"({"linked":true,"version":"0.1.2","prefs":{"hotkey":"ctrl+space","sounds":true}})"));
  EXPECT_EQ(app.call("sign_out"), rejected(KEYRING_NO_ANSWER));
  // The failure is cleared first so the token can be read back.
  app.store->fail_with(std::nullopt);
  EXPECT_EQ(load_token(), "token-1");
}

// Keys are checked in declared order, and the first bad key is named. A missing key and a wrong
// type give different texts. For example, null hotkey with sounds 1 reports only hotkey.
TEST_F(Dispatch, ArgumentsAreCheckedKeyByKeyInTheirOrder) {
  struct Case {
    std::string command;
    json args;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"set_prefs", json::object(),
            "invalid args `hotkey` for command `set_prefs`: command set_prefs missing required key hotkey"},
           {"set_prefs",
            {{"hotkey", 5}},
            "invalid args `hotkey` for command `set_prefs`: invalid type: integer `5`, expected a string"},
           {"set_prefs",
            {{"hotkey", "f9"}},
            "invalid args `sounds` for command `set_prefs`: command set_prefs missing required key sounds"},
           {"set_prefs",
            {{"hotkey", "f9"}, {"sounds", "true"}},
            "invalid args `sounds` for command `set_prefs`: invalid type: string \"true\", expected a boolean"},
           {"set_prefs",
            {{"hotkey", "f9"}, {"sounds", nullptr}},
            "invalid args `sounds` for command `set_prefs`: invalid type: null, expected a boolean"},
           {"set_prefs",
            {{"hotkey", nullptr}, {"sounds", 1}},
            "invalid args `hotkey` for command `set_prefs`: invalid type: null, expected a string"},
           {"set_autostart",
            {{"enabled", 1.5}},
            "invalid args `enabled` for command `set_autostart`: invalid type: floating point `1.5`, expected a "
            "boolean"},
           {"open_url",
            {{"url", json::array()}},
            "invalid args `url` for command `open_url`: invalid type: sequence, expected a string"},
           {"open_url",
            {{"URL", "https://x/"}},
            "invalid args `url` for command `open_url`: command open_url missing required key url"},
           {"poll_pairing",
            {{"code", json::object()}},
            "invalid args `code` for command `poll_pairing`: invalid type: map, expected a string"},
           {"poll_pairing", json::object(),
            "invalid args `code` for command `poll_pairing`: command poll_pairing missing required key code"},
       }) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(app.call(c.command, c.args), rejected(c.text));
  }
  // Nothing ran: no hotkey touched, no file, no registration, no URL opened.
  EXPECT_TRUE(app.shortcuts->operations().empty());
  EXPECT_FALSE(std::filesystem::exists(app.prefs_file()));
  EXPECT_EQ(app.prefs(), default_prefs());
  EXPECT_EQ(app.autostart->calls(), 0u);
  EXPECT_TRUE(app.opener->opened().empty());
}

// Extra keys are ignored. The order of effects is grab, then write the file, then update the
// in-memory prefs.
TEST_F(Dispatch, SetPrefsRegistersTheHotkeyThenWritesTheFileThenStoresThem) {
  EXPECT_EQ(app.call("set_prefs", {{"hotkey", "f9"}, {"sounds", false}, {"extra", "ignored"}}), resolved("null"));
  const auto f9 = platform::parse_accelerator("f9").value();
  EXPECT_EQ(app.shortcuts->grabbed(), std::vector{f9});
  EXPECT_EQ(testing::read_file(app.prefs_file()), prefs_file_bytes(Prefs{"f9", false}));
  EXPECT_EQ(app.prefs(), (Prefs{"f9", false}));
}

// The same hotkey is not skipped: it is ungrabbed and grabbed again.
TEST_F(Dispatch, SameHotkeyWithNewSoundsRegistersItAgain) {
  ASSERT_EQ(app.call("set_prefs", {{"hotkey", "ctrl+space"}, {"sounds", true}}), resolved("null"));
  ASSERT_EQ(app.call("set_prefs", {{"hotkey", "ctrl+space"}, {"sounds", false}}), resolved("null"));
  EXPECT_EQ(app.shortcuts->operations(),
            (std::vector<std::string>{"grab Ctrl+Space", "ungrab Ctrl+Space", "grab Ctrl+Space"}));
  EXPECT_EQ(app.shortcuts->grabbed(), std::vector{CTRL_SPACE});
  EXPECT_EQ(testing::read_file(app.prefs_file()), prefs_file_bytes(Prefs{"ctrl+space", false}));
  EXPECT_EQ(app.prefs(), (Prefs{"ctrl+space", false}));
}

// Each bad text is rejected with BAD_HOTKEY followed by the text. The grab, the file and the
// stored prefs all stay as they were.
TEST_F(Dispatch, ABadHotkeyKeepsTheOldHotkeyAndThePrefsAsTheyWere) {
  ASSERT_EQ(app.call("set_prefs", {{"hotkey", "ctrl+space"}, {"sounds", false}}), resolved("null"));
  std::string file = testing::read_file(app.prefs_file());
  for (std::string text : {"ctrl+", "space+ctrl", "", "ctrl+nokey"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(app.call("set_prefs", {{"hotkey", text}, {"sounds", true}}), rejected(std::string(BAD_HOTKEY) + text));
    EXPECT_EQ(app.shortcuts->grabbed(), std::vector{CTRL_SPACE});
    EXPECT_EQ(testing::read_file(app.prefs_file()), file);
    EXPECT_EQ(app.call("get_status"),
              resolved(R"({"linked":false,"version":"0.1.2","prefs":{"hotkey":"ctrl+space","sounds":false}})"));
  }
}

// The shortcut service's refusal text is passed through. Nothing is written, and a hotkey grabbed
// earlier stays grabbed.
TEST_F(Dispatch, ARefusedRegistrationIsPassedOnUnchangedAndTheOldHotkeyStays) {
  app.shortcuts->hold_elsewhere(CTRL_SPACE);
  EXPECT_EQ(app.call("set_prefs", {{"hotkey", "ctrl+space"}, {"sounds", false}}),
            rejected("HotKey already registered: Ctrl+Space"));
  EXPECT_FALSE(std::filesystem::exists(app.prefs_file()));
  EXPECT_EQ(app.prefs(), default_prefs());

  const auto f9 = platform::parse_accelerator("f9").value();
  ASSERT_EQ(app.call("set_prefs", {{"hotkey", "f9"}, {"sounds", true}}), resolved("null"));
  EXPECT_EQ(app.call("set_prefs", {{"hotkey", "ctrl+space"}, {"sounds", false}}),
            rejected("HotKey already registered: Ctrl+Space"));
  EXPECT_EQ(app.shortcuts->grabbed(), std::vector{f9});
  EXPECT_EQ(app.prefs(), (Prefs{"f9", true}));
}

// A folder placed at the file's path makes the write fail with the system's text after
// PREFS_NOT_SAVED. The prefs are left unchanged.
TEST_F(Dispatch, APrefsFileThatCannotBeWrittenRejectsAndChangesNothing) {
  ASSERT_EQ(app.call("set_prefs", {{"hotkey", "ctrl+space"}, {"sounds", true}}), resolved("null"));
  std::filesystem::remove(app.prefs_file());
  std::filesystem::create_directories(app.prefs_file());  // a folder where the file should be
  EXPECT_EQ(app.call("set_prefs", {{"hotkey", "f9"}, {"sounds", false}}),
            rejected(std::string(PREFS_NOT_SAVED) + "Is a directory"));
  EXPECT_EQ(app.prefs(), (Prefs{"ctrl+space", true}));
  EXPECT_EQ(app.shortcuts->grabbed(), std::vector{CTRL_SPACE}) << "the hotkey in effect is put back";
  EXPECT_EQ(app.call("get_status"),
            resolved(R"({"linked":false,"version":"0.1.2","prefs":{"hotkey":"ctrl+space","sounds":true}})"));
  // Nothing is left beside it.
  std::vector<std::filesystem::path> entries;
  // Only the folder standing in for the file remains, so no leftover file was created beside it.
  for (auto& e : std::filesystem::directory_iterator(app.prefs_file().parent_path())) entries.push_back(e.path());
  EXPECT_EQ(entries, std::vector{app.prefs_file()});
}

// When the service fails, get_autostart resolves false instead of rejecting, while set_autostart
// rejects with the service's text.
TEST_F(Dispatch, LaunchAtLoginCommands) {
  EXPECT_EQ(app.call("get_autostart"), resolved("false"));
  EXPECT_EQ(app.call("set_autostart", {{"enabled", true}}), resolved("null"));
  EXPECT_TRUE(app.autostart->enabled());
  EXPECT_EQ(app.call("get_autostart"), resolved("true"));
  EXPECT_EQ(app.call("set_autostart", {{"enabled", false}}), resolved("null"));
  EXPECT_FALSE(app.autostart->enabled());
  // Removing a registration that is not there is the service's error.
  EXPECT_EQ(app.call("set_autostart", {{"enabled", false}}),
            rejected(platform::FakeLaunchAtLogin::ABSENT_REGISTRATION));

  app.autostart->set_enabled(true);
  app.autostart->fail_with("Access is denied.");
  EXPECT_EQ(app.call("get_autostart"), resolved("false"));
  EXPECT_EQ(app.call("set_autostart", {{"enabled", true}}), rejected("Access is denied."));
}

// The same URL with its scheme and host in upper case.
std::string shouted_origin(std::string url) {
  auto host_end = url.find('/', std::string_view("https://").size());
  std::transform(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(host_end), url.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return url;
}

// Only URLs that start with the API base followed by '/' are opened. The base alone, a longer
// host, user info, a port, an uppercased origin, http, a leading space and an empty string are all
// refused with BLOCKED_URL.
TEST_F(Dispatch, OpenUrlOpensOnlyTheServiceOwnPages) {
  const std::string base(config::API_BASE);
  struct Case {
    std::string url;
    bool opened;
  };
  for (const auto& c : std::vector<Case>{
           {base + "/", true},
           {base + "/account?tab=usage#plan", true},
           {base + "/../../elsewhere", true},  // nothing after the prefix is looked at
           {base, false},
           {base + ".attacker.example/", false},
           {base + "@attacker.example/", false},
           {base + ":444/", false},
           {shouted_origin(base + "/"), false},
           {"http" + base.substr(5) + "/", false},
           {" " + base + "/", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.url);
    // The size before each call confirms that an allowed URL is opened exactly once and a refused
    // one not at all.
    auto before = app.opener->opened().size();
    EXPECT_EQ(app.call("open_url", {{"url", c.url}}), c.opened ? resolved("null") : rejected(BLOCKED_URL));
    auto opened = app.opener->opened();
    ASSERT_EQ(opened.size(), before + (c.opened ? 1 : 0));
    if (c.opened) {
      EXPECT_EQ(opened.back(), c.url);
    }
  }
  // A failure of the opener is passed through as the rejection text.
  app.opener->fail_with("Operation not supported");
  EXPECT_EQ(app.call("open_url", {{"url", base + "/"}}), rejected("Operation not supported"));
}

}  // namespace
}  // namespace mirelon_dalnik::app
