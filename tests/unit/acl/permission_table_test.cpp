// The resolved permission table: its keys group by group, its entries and its scopes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "config/permissions.hpp"

namespace mirelon_dalnik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the table once, from the manifest table, on first use. Every test then reads that same
// immutable instance.
const shell::PermissionTable& table() {
  static const shell::PermissionTable t = config::permission_table(config::manifest_table());
  return t;
}

// The expected shape of one group: how many grant entries each key in it carries and which
// operation names it holds.
struct Group {
  std::size_t entries_per_key;
  std::vector<std::string> operations;  // in byte order
};

// Every granted operation, by area or plugin.
const std::map<std::string, Group>& expected_groups() {
  // These lists give the counts used in the first test. The twelve groups hold
  // 8+3+4+5+22+2+8+1+12+4+4+28 = 101 operations. Event's 4 keys and window's 28 keys carry two
  // entries each, so the entries total 69 + 8 + 56 = 133.
  static const std::map<std::string, Group> groups = {
      {"app",
       {1,
        {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
         "supports_multiple_windows", "version"}}},
      {"autostart", {1, {"disable", "enable", "is_enabled"}}},
      {"event", {2, {"emit", "emit_to", "listen", "unlisten"}}},
      {"image", {1, {"from_bytes", "from_path", "new", "rgba", "size"}}},
      {"menu",
       {1,
        {"append",
         "create_default",
         "get",
         "insert",
         "is_checked",
         "is_enabled",
         "items",
         "new",
         "popup",
         "prepend",
         "remove",
         "remove_at",
         "set_accelerator",
         "set_as_app_menu",
         "set_as_help_menu",
         "set_as_window_menu",
         "set_as_windows_menu",
         "set_checked",
         "set_enabled",
         "set_icon",
         "set_text",
         "text"}}},
      {"opener", {1, {"open_url", "reveal_item_in_dir"}}},
      {"path",
       {1, {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}}},
      {"resources", {1, {"close"}}},
      {"tray",
       {1,
        {"get_by_id", "is_visible", "new", "rect", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
         "set_show_menu_on_left_click", "set_title", "set_tooltip", "set_visible"}}},
      {"updater", {1, {"check", "download", "download_and_install", "install"}}},
      {"webview", {1, {"internal_toggle_devtools", "list", "position", "size"}}},
      {"window",
       {2,
        {"available_monitors",
         "current_monitor",
         "cursor_position",
         "inner_position",
         "inner_size",
         "internal_toggle_maximize",
         "is_always_on_top",
         "is_closable",
         "is_decorated",
         "is_enabled",
         "is_focused",
         "is_fullscreen",
         "is_maximizable",
         "is_maximized",
         "is_minimizable",
         "is_minimized",
         "is_resizable",
         "is_visible",
         "list",
         "monitor_from_point",
         "native_display_id",
         "native_window_id",
         "outer_position",
         "outer_size",
         "primary_monitor",
         "scale_factor",
         "theme",
         "title"}}},
  };
  return groups;
}

// Splits each key of the form "plugin:<group>|<operation>" and regroups the operations. They are
// pushed in the table's iteration order, so they match the byte-ordered lists only if the table
// yields its keys in byte order.
TEST(PermissionTable, HoldsExactlyTheGrantedKeysGroupByGroup) {
  std::map<std::string, std::vector<std::string>> actual;
  std::size_t entries = 0;
  for (const auto& [key, grants] : table().allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // The 7 skips "plugin:", so "plugin:event|listen" gives group "event" and operation "listen".
    std::string group = key.substr(7, bar - 7);
    actual[group].push_back(key.substr(bar + 1));
    entries += grants.size();
    auto expected = expected_groups().find(group);
    // ASSERT stops the test at the first key of an unknown group, before entries_per_key is read
    // through the end iterator.
    ASSERT_NE(expected, expected_groups().end()) << key;
    EXPECT_EQ(grants.size(), expected->second.entries_per_key) << key;
  }
  // operator[] adds an empty list for any group the table lacks. A missing group therefore shows
  // up as a mismatch against its full operation list.
  for (const auto& [group, expected] : expected_groups()) EXPECT_EQ(actual[group], expected.operations) << group;
  EXPECT_EQ(actual.size(), expected_groups().size());
  // 101 keys and 133 entries are the sums worked out from the expected groups.
  EXPECT_EQ(table().allowed.size(), 101u);
  EXPECT_EQ(entries, 133u);
}

TEST(PermissionTable, EveryEntryIsForTheTwoWindowsOnLocalPagesWithoutScope) {
  // The grant fields are filled in the same order the capability test uses: no first value, then
  // the window patterns "hud" and "main", then two empty lists. The last of these lists holds
  // remote page patterns.
  const shell::CommandGrant expected{std::nullopt, {"hud", "main"}, {}, {}};
  for (const auto& [key, grants] : table().allowed)
    for (const auto& grant : grants) EXPECT_EQ(grant, expected) << key;
}

TEST(PermissionTable, DeniesNothingAndScopesOnlyTheOpenerUrls) {
  EXPECT_THAT(table().denied, IsEmpty());
  EXPECT_THAT(table().operation_scopes, IsEmpty());
  EXPECT_FALSE(table().app_commands_checked);
  // The count is asserted first. at() still throws, and so fails the test, if the single scope is
  // under another name.
  ASSERT_EQ(table().global_scopes.size(), 1u);
  const auto& opener = table().global_scopes.at("opener");
  // Compares as JSON values, so the four allowed URL patterns must match in both content and
  // order.
  EXPECT_EQ(nlohmann::json(opener.allow),
            nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_THAT(opener.deny, IsEmpty());
}

// Resolves two copies of the same capability. Each reference yields its own grant, so
// "core:event:allow-listen" lands under "plugin:event|listen" twice rather than being merged.
TEST(PermissionTable, ResolvesEachCapabilityReferenceIntoItsOwnEntries) {
  // One window, one pattern that is not a plain label, and a remote page pattern.
  shell::Capability remote{{"set*"}, {}, {std::string("https://mirelon.example/*")}, {"core:event:allow-listen"}};
  // The result is empty when any reference cannot be resolved, as the second half of this test
  // shows.
  auto resolved = shell::resolve_permissions(config::manifest_table(), {remote, remote});
  ASSERT_TRUE(resolved.has_value());
  ASSERT_EQ(resolved->allowed.size(), 1u);
  const shell::CommandGrant expected{std::nullopt, {"set*"}, {}, {std::string("https://mirelon.example/*")}};
  EXPECT_THAT(resolved->allowed.at("plugin:event|listen"), ElementsAre(expected, expected));

  // An unknown permission name in any capability empties the whole result rather than skipping
  // just that reference.
  shell::Capability broken{{"main"}, {}, {}, {"core:window:allow-levitate"}};
  EXPECT_FALSE(shell::resolve_permissions(config::manifest_table(), {broken}).has_value());
}

}  // namespace
}  // namespace mirelon_dalnik
