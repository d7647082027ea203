// The install step up to the command it would start, with a real NSIS installer and a real MSI.
#include "update/install.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "platform/fake/installer_fake.hpp"
#include "platform/linux/installer_linux.hpp"

namespace mirelon_dalnik::update {
namespace {

using testing::Bytes;

// Collects the direct entries of `dir` in the order directory_iterator yields them, unsorted;
// callers compare the result with a one-element vector, test it for emptiness, or filter it by
// name.
std::vector<std::filesystem::path> entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

// Each test gets two separate scratch folders: `tools` holds what makensis or wixl build, and
// `temp` is where install_update writes. The checks can then treat anything in `temp` as the
// install step's own output.
class Install : public ::testing::Test {
 protected:
  testing::ScratchDir tools;
  testing::ScratchDir temp;
  // The service is built from temp.path(). Members are initialised in declaration order, so `temp`
  // must stay declared above this line.
  platform::FakeInstallerService installer{temp.path()};
  int cleanups = 0;
  // Counts its calls so tests can require exactly one cleanup after a start and none after a
  // refusal.
  std::function<void()> cleanup = [this] { ++cleanups; };

  // Installs and returns the one folder it made, after checking its name and its one file.
  std::filesystem::path install_and_check(const Bytes& bytes, std::string_view ending) {
    // The version "0.1.3" passed here is what the folder and file names below are built from.
    auto result = install_update(bytes, "0.1.3", installer, cleanup);
    // update_error_text is only called when the result holds an error, since error() is only valid
    // then.
    EXPECT_TRUE(result) << (result ? "" : update_error_text(result.error()));
    auto folders = entries(temp.path());
    EXPECT_EQ(folders.size(), 1u);
    // Returns an empty path instead of indexing folders[0] when the count is wrong; the failed
    // EXPECT above already reports it.
    if (folders.size() != 1) return {};
    std::string name = folders[0].filename().string();
    std::string prefix = "Mirelon Dalnik-0.1.3-updater-";
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    // The name must be the prefix plus exactly six characters, e.g. "Mirelon
    // Dalnik-0.1.3-updater-a1B2c3". The next line requires each of those six to be a letter or
    // digit.
    EXPECT_EQ(name.size(), prefix.size() + 6);
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
    for (char c : name.substr(prefix.size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    auto file = folders[0] / ("Mirelon Dalnik-0.1.3-installer" + std::string(ending));
    // The updater folder must hold exactly one entry: the installer named from the version and the
    // given ending.
    EXPECT_EQ(entries(folders[0]), std::vector{file});
    // The written file must equal the input byte for byte.
    EXPECT_EQ(testing::read_bytes(file), bytes);
    EXPECT_EQ(cleanups, 1);
    return folders[0];
  }
};

// makensis writes into `tools`, so `temp` sees only what install_update writes.
TEST_F(Install, StartsARealNsisInstallerInPassiveMode) {
  Bytes exe = testing::make_nsis_installer(tools.path());
  EXPECT_EQ(installer_kind(exe), InstallerKind::Nsis);
  auto folder = install_and_check(exe, ".exe");
  auto started = installer.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].cleaned_up);
  EXPECT_EQ(started[0].command.file, (folder / "Mirelon Dalnik-0.1.3-installer.exe").string());
  // Nothing follows /ARGS here. When arguments are given, installer_command appends them quoted
  // after it, as the InstallerCommand test shows.
  EXPECT_EQ(started[0].command.parameters, "/P /R /UPDATE /ARGS");
}

// With a system root set, the command names msiexec by its full path under System32. With
// std::nullopt, installer_command gives the bare "msiexec.exe", as the last test shows.
TEST_F(Install, StartsARealMsiPackageThroughMsiexec) {
  Bytes msi = testing::make_msi_package(tools.path());
  EXPECT_EQ(installer_kind(msi), InstallerKind::Msi);
  installer.set_system_root("C:\\Windows");
  auto folder = install_and_check(msi, ".msi");
  auto started = installer.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].command.file, "C:\\Windows\\System32\\msiexec.exe");
  // The package path is quoted because it contains spaces. LAUNCHAPPARGS is an empty quoted value
  // because no arguments are passed.
  EXPECT_EQ(started[0].command.parameters, "/i \"" + (folder / "Mirelon Dalnik-0.1.3-installer.msi").string() +
                                               "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
}

// Every input must be refused as InvalidInstallerFormat. The checks after the loop require that no
// folder was made, no start was recorded and cleanup never ran, so the format is judged before
// anything is written.
TEST_F(Install, RefusesAnythingElseWithNothingWritten) {
  for (const Bytes& bytes : {Bytes{}, Bytes{'M'}, Bytes{'Z', 'M'}, Bytes{'<', 'h', 't', 'm', 'l', '>'},
                             Bytes{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}}) {
    EXPECT_FALSE(installer_kind(bytes));
    auto result = install_update(bytes, "0.1.3", installer, cleanup);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdateErrorKind::InvalidInstallerFormat);
  }
  // The two bytes 'M','Z' already count as Nsis, while 'M' alone and 'Z','M' do not, so both the
  // order and the length of the prefix matter.
  EXPECT_EQ(installer_kind(Bytes{'M', 'Z'}), InstallerKind::Nsis);
  EXPECT_TRUE(entries(temp.path()).empty());
  EXPECT_TRUE(installer.started().empty());
  EXPECT_EQ(cleanups, 0);
}

// A policy or an antivirus that keeps the verified installer from starting: the check fails with
// the system's reason, nothing is cleaned up and no installer is left behind.
TEST_F(Install, AnInstallerTheSystemWillNotStartIsTheErrorAndLeavesNothing) {
  // fail_start makes the installer service refuse to start with this text. The test expects
  // install_update to return that text unchanged.
  installer.fail_start("The installer could not be started: Access denied. (error 5)");
  auto result = install_update(testing::make_nsis_installer(tools.path()), "0.1.3", installer, cleanup);
  ASSERT_FALSE(result);
  EXPECT_EQ(update_error_text(result.error()), "The installer could not be started: Access denied. (error 5)");
  // A failed start must not run the cleanup callback.
  EXPECT_EQ(cleanups, 0);
  EXPECT_TRUE(installer.started().empty());
  // `temp` must be empty afterwards, so no installer file is left in it after the refused start.
  EXPECT_TRUE(entries(temp.path()).empty());
}

// Uses the real Linux service and its system temp folder. Because that folder is shared with other
// programs, only entries with this test's updater prefix are compared before and after.
TEST_F(Install, LinuxRefusesBeforeAnythingIsWritten) {
  auto linux_installer = platform::make_linux_installer_service();
  auto system_temp = linux_installer->temp_dir();
  ASSERT_TRUE(system_temp);
  auto ours = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& path : entries(*system_temp))
      if (path.filename().string().starts_with("Mirelon Dalnik-0.1.3-updater-")) found.push_back(path);
    return found;
  };
  auto before = ours();
  // These bytes begin with 'M','Z', which installer_kind accepts as Nsis. The refusal must
  // therefore come from the Linux service as InstallUnavailable, not from the format check.
  auto result = install_update(Bytes{'M', 'Z', 0}, "0.1.3", *linux_installer, cleanup);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UpdateErrorKind::InstallUnavailable);
  EXPECT_EQ(update_error_text(result.error()), platform::NO_INSTALLER_ON_LINUX);
  EXPECT_EQ(cleanups, 0);
  // Equal filtered listings show that no new updater folder appeared.
  EXPECT_EQ(ours(), before);
}

TEST(InstallerCommand, QuotesOurArgumentsForTheInstaller) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.argument), c.quoted) << c.argument;

  std::vector<std::string> arguments = {"--flag", "two words", "say \"hi\""};
  // For NSIS the file is passed through unchanged, and the parameters are the fixed flags followed
  // by each argument quoted and separated by spaces.
  auto nsis = installer_command(InstallerKind::Nsis, "C:\\T\\setup.exe", arguments, std::nullopt);
  EXPECT_EQ(nsis.file, "C:\\T\\setup.exe");
  EXPECT_EQ(nsis.parameters, "/P /R /UPDATE /ARGS --flag \"two words\" \"say \\\"hi\\\"\"");
  // For MSI the package path is quoted. LAUNCHAPPARGS holds the same quoted argument line with
  // every inner quote doubled, wrapped in one more pair of quotes. For example, "two words"
  // becomes ""two words"".
  auto msi = installer_command(InstallerKind::Msi, "C:\\T\\a b.msi", arguments, std::nullopt);
  EXPECT_EQ(msi.file, "msiexec.exe");
  EXPECT_EQ(msi.parameters,
            "/i \"C:\\T\\a b.msi\" /passive /promptrestart AUTOLAUNCHAPP=True "
            "LAUNCHAPPARGS=\"--flag \"\"two words\"\" \"\"say \\\"\"hi\\\"\"\"\"\"");
}

}  // namespace
}  // namespace mirelon_dalnik::update
