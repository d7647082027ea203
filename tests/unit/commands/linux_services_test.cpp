// The Linux services behind launch at login and open_url, for real: the XDG autostart entry in
// a temporary home (the entry written is started by GIO to show what it runs), and the default
// URL handler found by GIO through a test handler registered in that home.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/app_config.hpp"
#include "platform/linux/autostart_xdg.hpp"
#include "platform/linux/opener_gio.hpp"
#include "scratch.hpp"

namespace mirelon_dalnik::platform {
namespace {

namespace fs = std::filesystem;

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

void write_script(const std::filesystem::path& path, std::string_view body) {
  write_text(path, std::string("#!/bin/sh\n") + std::string(body));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

constexpr std::string_view WITHHELD_VARIABLE = "DALNIK_TEST_LIBRARY_SETTING";
constexpr std::string_view KEPT_VARIABLE = "DALNIK_TEST_USER_SETTING";

// GLib reads the XDG folders and the installed handlers once, so the private home and the test
// URL handler are in place before anything runs.
struct PrivateHome {
  app::testing::TempDir dir;
  fs::path config = dir.path() / "config";
  fs::path data = dir.path() / "data";
  PrivateHome() {
    fs::create_directories(config);
    fs::create_directories(data / "applications");
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    // Nothing installed on the machine may answer in place of the test handler.
    setenv("XDG_DATA_DIRS", (dir.path() / "no-system-data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir.path() / "no-system-config").c_str(), 1);
    // The https handler: records how it was called and with what, and first the two variables
    // below it was started with.
    fs::path recorder = dir.path() / "record-url";
    write_script(recorder, "printf '%s|%s' \"${" + std::string(WITHHELD_VARIABLE) + "-unset}\" \"${" +
                               std::string(KEPT_VARIABLE) + "-unset}\" > \"$0.env\"\n" +
                               "printf '%s|%s' \"$#\" \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
    write_text(data / "applications" / "url-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" + recorder.string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    write_text(config / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=url-recorder.desktop\n");
  }
};
PrivateHome& home() {
  static PrivateHome instance;
  return instance;
}
[[maybe_unused]] const bool home_ready = (home(), true);

// Waits for a file that another process writes whole (by renaming it into place).
std::optional<std::string> wait_for_file(const fs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return app::testing::read_file(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// ---- launch at login

class XdgEntry : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(home().config / "autostart"); }
  fs::path entry() { return home().config / "autostart" / (std::string(config::PRODUCT_NAME) + ".desktop"); }
  void set_key(const char* key, const char* value) {
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, entry().c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr));
    g_key_file_set_string(file, "Desktop Entry", key, value);
    ASSERT_TRUE(g_key_file_save_to_file(file, entry().c_str(), nullptr));
    g_key_file_free(file);
  }
  // The Exec line as a launcher reads it: the key file's value split into its arguments.
  std::vector<std::string> exec_arguments() {
    GKeyFile* file = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_file(file, entry().c_str(), G_KEY_FILE_NONE, nullptr));
    char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(file);
    std::vector<std::string> arguments;
    int count = 0;
    char** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, &count, &argv, nullptr)) {
      for (int i = 0; i < count; ++i) arguments.emplace_back(argv[i]);
      g_strfreev(argv);
    }
    g_free(exec);
    return arguments;
  }

  XdgAutostart service{std::string(config::PRODUCT_NAME), std::string("/opt/mirelon dalnik/mirelon-dalnik")};
};

TEST_F(XdgEntry, TheFolderFollowsTheXdgConfigHome) {
  EXPECT_EQ(user_autostart_dir(), home().config / "autostart");
  std::string saved = std::getenv("XDG_CONFIG_HOME");
  for (const char* other : {"", "relative/config"}) {
    setenv("XDG_CONFIG_HOME", other, 1);
    EXPECT_EQ(user_autostart_dir(), home().dir.path() / ".config" / "autostart") << other;
  }
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_autostart_dir(), home().dir.path() / ".config" / "autostart");
  setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

TEST_F(XdgEntry, EnableWritesAnEntryAndDisableRemovesIt) {
  EXPECT_EQ(service.startup_launch_enabled(), false);
  ASSERT_TRUE(service.enable_startup_launch());
  EXPECT_TRUE(fs::is_regular_file(entry()));
  EXPECT_EQ(service.entry_path(), entry());
  EXPECT_EQ(service.startup_launch_enabled(), true);
  EXPECT_EQ(exec_arguments(), std::vector<std::string>{"/opt/mirelon dalnik/mirelon-dalnik"});

  ASSERT_TRUE(service.disable_startup_launch());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(service.startup_launch_enabled(), false);
  // Removing an entry that is not there is the system's error.
  EXPECT_EQ(service.disable_startup_launch(), std::unexpected(std::generic_category().message(ENOENT)));
}

TEST_F(XdgEntry, AnEntrySwitchedOffCountsAsOffUntilEnabledAgain) {
  struct Case {
    const char* key;
    const char* value;
    bool enabled;
  };
  for (const auto& c : std::vector<Case>{{"Hidden", "true", false},
                                         {"Hidden", "false", true},
                                         {"X-GNOME-Autostart-enabled", "false", false},
                                         {"X-GNOME-Autostart-enabled", "true", true},
                                         {"X-GNOME-Autostart-enabled", "maybe", true}}) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    ASSERT_TRUE(service.enable_startup_launch());
    set_key(c.key, c.value);
    EXPECT_EQ(service.startup_launch_enabled(), c.enabled);
    ASSERT_TRUE(service.enable_startup_launch());
    EXPECT_EQ(service.startup_launch_enabled(), true);
  }
}

TEST_F(XdgEntry, AnUnreadableEntryIsAnError) {
  fs::create_directories(entry());  // a folder in the entry's place
  EXPECT_FALSE(service.startup_launch_enabled());
}

TEST_F(XdgEntry, TheEntryStartsTheProgramWithoutArgumentsWhateverItsPath) {
  fs::path folder = home().dir.path() / "odd \"name\" $HOME `id` \\ 'x';";
  fs::create_directories(folder);
  fs::path marker = home().dir.path() / "started";
  fs::path program = folder / "mirelon dalnik";
  write_script(program, "printf '%s:%s' \"$#\" \"$0\" > '" + (marker.string() + ".tmp") + "' && mv '" +
                            marker.string() + ".tmp' '" + marker.string() + "'\n");
  XdgAutostart odd(std::string(config::PRODUCT_NAME), program.string());
  ASSERT_TRUE(odd.enable_startup_launch());
  EXPECT_EQ(exec_arguments(), std::vector<std::string>{program.string()});

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
  ASSERT_NE(info, nullptr);
  GError* error = nullptr;
  EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
  if (error) g_error_free(error);
  g_object_unref(info);
  EXPECT_EQ(wait_for_file(marker), "0:" + program.string());
}

TEST(DesktopExecValue, QuotesThePathAndEscapesWhatALauncherWouldInterpret) {
  EXPECT_EQ(desktop_exec_value("/usr/bin/mirelon-dalnik"), "\"/usr/bin/mirelon-dalnik\"");
  EXPECT_EQ(desktop_exec_value("/a b/\"q\" `c` $d \\e 100%f"), "\"/a b/\\\"q\\\" \\`c\\` \\$d \\\\e 100%%f\"");
}

TEST_F(XdgEntry, TheProgramEntryStartsTheRunningExecutable) {
  auto running = make_xdg_autostart(std::string(config::PRODUCT_NAME));
  ASSERT_TRUE(running->enable_startup_launch());
  EXPECT_EQ(exec_arguments(), std::vector<std::string>{fs::read_symlink("/proc/self/exe").string()});
}

// ---- the URL opener

class GioOpener : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove(output); }

  fs::path output = home().dir.path() / "record-url.out";
  GioUrlOpener opener;
};

TEST_F(GioOpener, TheDefaultHandlerGetsTheExactUrlAsOneArgument) {
  // Characters a shell would act on reach the handler untouched, and nothing runs them.
  std::string url = "https://mirelon.example/pair?code=A1;touch%20x&next=$(touch pwned)`id`'\"";
  auto opened = opener.open_in_browser(url);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(wait_for_file(output), "1|" + url);
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(home().dir.path() / "pwned"));
}

// One launch per test: ThreadSanitizer cannot see GLib's own locks and reports a race between
// GIO's thread and a second launch in the same process.
TEST_F(GioOpener, TheHandlerStartsWithoutTheVariablesWithheldAndWithTheOthers) {
  const std::string withheld(WITHHELD_VARIABLE), kept(KEPT_VARIABLE);
  setenv(withheld.c_str(), "this process only", 1);
  setenv(kept.c_str(), "the user's", 1);
  auto opened = GioUrlOpener({withheld}).open_in_browser("https://mirelon.example/");
  unsetenv(withheld.c_str());
  unsetenv(kept.c_str());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(wait_for_file(output));
  EXPECT_EQ(app::testing::read_file(home().dir.path() / "record-url.env"), "unset|the user's");
}

TEST_F(GioOpener, ASchemeWithoutHandlerIsGiosError) {
  auto opened = opener.open_in_browser("dalnik-test-nothing:here");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace mirelon_dalnik::platform
