/*
 * Builds one app context from a one-entry page table and checks what it holds: the two windows and
 * their flags, the updater's plugin settings, the package version and how it orders against other
 * releases, identity and bundle data, the pages' security settings, and the pages, icons, scripts
 * and permission data it carries. The context is built once in SetUpTestSuite and deleted in
 * TearDownTestSuite, so every test reads the same object through the const accessors context() and
 * window(). FLAG_TABLE pairs each flag with a pointer to its member, so one loop checks all
 * fifteen flags on both windows.
 */
#include "config/app_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelon_dalnik::config {
namespace {

using shell::WindowDefinition;

class AppContextTest : public testing::Test {
 protected:
  // Built once for the whole suite, before the first test runs; because all tests share it, they
  // reach it only through const references and must not change it.
  static void SetUpTestSuite() { context_ = new shell::AppContext(build_app_context(pages())); }
  static void TearDownTestSuite() { delete context_; }
  // Each call returns a fresh table with the same content, so the last test can call it again and
  // compare it with what the context kept.
  static shell::PageTable pages() {
    shell::PageTable table;
    table.entries = {{"/settings.html", "stored"}};
    table.global_hashes = {"hash"};
    return table;
  }
  static const shell::AppContext& context() { return *context_; }
  // at() throws std::out_of_range when the table has fewer windows than asked for; the first test
  // asserts the size of 2 before calling this.
  static const WindowDefinition& window(std::size_t i) { return context_->config.windows.at(i); }

 private:
  // Owned by the suite: non-null only between SetUpTestSuite and TearDownTestSuite.
  static inline shell::AppContext* context_ = nullptr;
};

// key is only printed when a check fails; flag points at a bool member of WindowDefinition; main
// and hud are its expected values on window 0 and window 1.
struct FlagRow {
  const char* key;
  bool WindowDefinition::*flag;
  bool main;
  bool hud;
};

// The window table's flags, as the two windows must have them.
const FlagRow FLAG_TABLE[] = {
    {"create", &WindowDefinition::create, true, true},
    {"center", &WindowDefinition::center, true, false},
    {"resizable", &WindowDefinition::resizable, false, false},
    {"maximizable", &WindowDefinition::maximizable, false, true},
    {"minimizable", &WindowDefinition::minimizable, true, true},
    {"closable", &WindowDefinition::closable, true, false},
    {"focus", &WindowDefinition::focus, true, false},
    {"focusable", &WindowDefinition::focusable, true, true},
    {"visible", &WindowDefinition::visible, true, false},
    {"decorations", &WindowDefinition::decorations, true, false},
    {"transparent", &WindowDefinition::transparent, false, true},
    {"alwaysOnTop", &WindowDefinition::always_on_top, false, true},
    {"skipTaskbar", &WindowDefinition::skip_taskbar, false, true},
    {"shadow", &WindowDefinition::shadow, true, false},
    {"dragDropEnabled", &WindowDefinition::drag_drop_enabled, true, true},
};

// Order matters: index 0 must be the settings window and index 1 the HUD.
TEST_F(AppContextTest, WindowTableHoldsTheSettingsWindowThenTheHud) {
  ASSERT_EQ(context().config.windows.size(), 2u);
  const auto& main = window(0);
  const auto& hud = window(1);
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "settings.html");
  EXPECT_EQ(main.title, std::optional<std::string>("Mirelon Dalnik"));
  EXPECT_EQ(main.width, 440);
  EXPECT_EQ(main.height, 640);
  EXPECT_EQ(hud.label, "hud");
  EXPECT_EQ(hud.url, "hud.html");
  EXPECT_EQ(hud.title, std::nullopt);
  EXPECT_EQ(hud.width, 360);
  EXPECT_EQ(hud.height, 64);
  // main.*row.flag reads the member the row points at; for the "center" row it expects main.center
  // true and hud.center false.
  for (const auto& row : FLAG_TABLE) {
    EXPECT_EQ(main.*row.flag, row.main) << "main " << row.key;
    EXPECT_EQ(hud.*row.flag, row.hud) << "hud " << row.key;
  }
}

TEST_F(AppContextTest, PluginMapHoldsOnlyTheUpdatersSettings) {
  const auto& plugins = context().config.plugins;
  ASSERT_TRUE(plugins.is_object());
  ASSERT_EQ(plugins.size(), 1u);
  ASSERT_TRUE(plugins.contains("updater"));
  // ordered_json keeps insertion order, so building the expected object as endpoints, pubkey,
  // windows fixes the key order the dump comparison below demands.
  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  expected["endpoints"] = nlohmann::ordered_json::array({std::string(UPDATE_ENDPOINT)});
  expected["pubkey"] = std::string(UPDATE_PUBLIC_KEY);
  expected["windows"] = nlohmann::ordered_json::object();
  expected["windows"]["installMode"] = "passive";
  // dump() shows the key order as well.
  EXPECT_EQ(plugins["updater"].dump(), expected.dump());
  EXPECT_EQ(plugins["updater"]["windows"].size(), 1u);
}

// compare_precedence compares the context's version with each parsed release: equal for 0.1.2,
// less against 0.1.3 and 0.2.0, and greater against 0.1.1 and against 0.1.2-rc.1, because a
// pre-release ranks below its release.
TEST_F(AppContextTest, PackageVersionComparesAs012) {
  const auto& version = context().package.version;
  EXPECT_EQ(to_string(version), "0.1.2");
  for (auto [release, order] :
       std::vector<std::pair<const char*, std::strong_ordering>>{{"0.1.2", std::strong_ordering::equal},
                                                                 {"0.1.3", std::strong_ordering::less},
                                                                 {"0.2.0", std::strong_ordering::less},
                                                                 {"0.1.2-rc.1", std::strong_ordering::greater},
                                                                 {"0.1.1", std::strong_ordering::greater}}) {
    // value() throws if a release string fails to parse, which fails the test; the release is
    // streamed so a failing row names itself.
    EXPECT_EQ(compare_precedence(version, parse_semver(release).value()), order) << release;
  }
}

TEST_F(AppContextTest, IdentityAndPackageInformation) {
  const auto& identity = context().config.identity;
  EXPECT_EQ(identity.product_name, "Mirelon Dalnik");
  EXPECT_EQ(identity.version, "0.1.2");
  EXPECT_EQ(identity.identifier, APP_IDENTIFIER);
  const auto& package = context().package;
  EXPECT_EQ(package.name, "Mirelon Dalnik");
  EXPECT_EQ(package.publisher, "Quelmark LLC");
  EXPECT_EQ(package.description, "Mirelon Dalnik: push-to-talk dictation for Windows");
  EXPECT_EQ(package.package_name, "mirelon-dalnik");
}

TEST_F(AppContextTest, BuildBundleAndPageSettings) {
  const auto& config = context().config;
  EXPECT_EQ(config.build.frontend_dist, "../ui");
  EXPECT_TRUE(config.bundle.active);
  EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/icon.ico", "icons/icon.png"}));
  EXPECT_EQ(config.bundle.publisher, std::nullopt);
  const auto& resource = config.bundle.version_resource;
  EXPECT_EQ(resource.company, "mirelon");
  EXPECT_EQ(resource.file_description, "Mirelon Dalnik");
  EXPECT_EQ(resource.product_name, "Mirelon Dalnik");
  EXPECT_EQ(resource.file_version, "0.1.2");
  EXPECT_EQ(resource.product_version, "0.1.2");
  // numeric_version holds four ints, copied into a vector so a mismatch prints all four: 0.1.2
  // becomes {0, 1, 2, 0}.
  EXPECT_EQ(std::vector<int>(resource.numeric_version, resource.numeric_version + 4), (std::vector<int>{0, 1, 2, 0}));
  // Only the dependency's name and version are searched for, so the manifest's layout and other
  // attributes may change without breaking this.
  EXPECT_NE(config.bundle.manifest_dependency.find(R"(name="Microsoft.Windows.Common-Controls")"), std::string::npos);
  EXPECT_NE(config.bundle.manifest_dependency.find(R"(version="6.0.0.0")"), std::string::npos);

  EXPECT_EQ(config.security.global_object, "__SHELL__");
  // The pages' content policy: nothing but their own inline scripts, no frames, no connections.
  ASSERT_TRUE(config.security.csp.has_value());
  EXPECT_TRUE(config.security.csp->starts_with("default-src 'none'; script-src; "));
  EXPECT_NE(config.security.csp->find("frame-src 'none'"), std::string::npos);
  EXPECT_NE(config.security.csp->find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(config.security.dev_csp, std::nullopt);
  EXPECT_TRUE(config.security.headers.empty());
  EXPECT_FALSE(config.security.freeze_prototype);
  EXPECT_FALSE(config.security.asset_protocol);
  EXPECT_TRUE(config.security.asset_scope.empty());
  EXPECT_FALSE(config.security.isolation);
  EXPECT_TRUE(config.security.capabilities.empty());
  EXPECT_FALSE(config.tray_icon);
  EXPECT_FALSE(config.other_platform_settings);
}

TEST_F(AppContextTest, CarriesThePagesTheWindowIconThePageScriptsAndThePermissionData) {
  // pages() builds an equal table anew, so these checks show the context carries the entries and
  // global hashes exactly as they were given at setup.
  EXPECT_EQ(context().pages.entries, pages().entries);
  EXPECT_EQ(context().pages.global_hashes, pages().global_hashes);
  const auto& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // Four bytes per pixel: 32 × 32 × 4 = 4096 bytes, and the first pixel's four bytes are all zero.
  EXPECT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.begin() + 4),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(context().app_icon, std::nullopt);
  EXPECT_EQ(context().tray_icon, std::nullopt);
  // These counts pin the size of the generated script, manifest and permission tables, so adding
  // or removing an entry means updating them.
  EXPECT_EQ(context().page_scripts.size(), 5u);
  EXPECT_EQ(context().manifests.manifests.size(), 14u);
  EXPECT_EQ(context().permissions.allowed.size(), 101u);
}

}  // namespace
}  // namespace mirelon_dalnik::config
