// The built-in permission manifests: their keys, counts, the allow/deny rule, references and
// their expansion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "config/permissions.hpp"

namespace mirelon_dalnik {
namespace {

using shell::Expansion;
using shell::ManifestTable;
using shell::PermissionRef;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Loads the manifest table once and shares it among all tests; the loop test copies it rather than
// changing it.
const ManifestTable& manifests() {
  static const ManifestTable table = config::manifest_table();
  return table;
}

// The union of the commands named by a manifest's permissions, allowed or denied. Because it is a
// set, a command named by both its allow- and deny- permission counts once.
std::set<std::string> commands_of(const shell::PermissionManifest& m) {
  std::set<std::string> commands;
  for (const auto& [id, def] : m.permissions) {
    commands.insert(def.commands_allowed.begin(), def.commands_allowed.end());
    commands.insert(def.commands_denied.begin(), def.commands_denied.end());
  }
  return commands;
}

// Expands a reference into a fresh Expansion and fails the test with the error text if expansion
// fails. A bare reference is resolved in the manifest named by at_hand.
Expansion expand(std::string_view reference, std::string_view at_hand = "") {
  Expansion out;
  auto done = shell::expand_reference(manifests(), reference, at_hand, out);
  EXPECT_TRUE(done.has_value()) << reference << ": " << (done ? "" : done.error());
  return out;
}

// One manifest's expected numbers. granted can fall below members: opener lists three members, but
// allow-default-urls grants only a URL scope, so two command keys result.
struct ManifestCounts {
  std::string key;
  std::size_t commands, permissions, members, granted;
};

// The totals are the column sums, for example commands 3+0+15+…+4 = 178. Every manifest except
// opener has exactly twice as many permissions as commands; opener has 7 = 2×3+1. core has no
// commands, yet its group expands to 92 keys, the sum of the nine core areas' granted counts
// (8+4+5+22+8+1+12+4+28).
TEST(Manifests, HoldTheFourteenKeysInByteOrderWithTheirCounts) {
  // granted: command keys the default group expands to.
  const std::vector<ManifestCounts> expected = {
      {"autostart", 3, 6, 3, 3},        {"core", 0, 0, 9, 92},
      {"core:app", 15, 30, 8, 8},       {"core:event", 4, 8, 4, 4},
      {"core:image", 5, 10, 5, 5},      {"core:menu", 22, 44, 22, 22},
      {"core:path", 8, 16, 8, 8},       {"core:resources", 1, 2, 1, 1},
      {"core:tray", 12, 24, 12, 12},    {"core:webview", 18, 36, 4, 4},
      {"core:window", 78, 156, 28, 28}, {"global-shortcut", 5, 10, 0, 0},
      {"opener", 3, 7, 3, 2},           {"updater", 4, 8, 4, 4},
  };
  std::vector<std::string> keys;
  std::size_t commands = 0, permissions = 0, members = 0;
  // The keys must come out in byte order, so "core" precedes "core:app" as a prefix; the order
  // checks below depend on that iteration order too.
  for (const auto& [key, m] : manifests().manifests) {
    keys.push_back(key);
    commands += commands_of(m).size();
    permissions += m.permissions.size();
    members += m.default_group ? m.default_group->members.size() : 0;
  }
  std::vector<std::string> expected_keys;
  for (const auto& e : expected) expected_keys.push_back(e.key);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(commands, 178u);
  EXPECT_EQ(permissions, 357u);
  EXPECT_EQ(members, 111u);

  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    const auto* m = manifests().find(e.key);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(commands_of(*m).size(), e.commands);
    EXPECT_EQ(m->permissions.size(), e.permissions);
    ASSERT_TRUE(m->default_group.has_value());
    EXPECT_EQ(m->default_group->identifier, "default");
    EXPECT_EQ(m->default_group->description, "");
    EXPECT_EQ(m->default_group->members.size(), e.members);
    EXPECT_THAT(m->groups, IsEmpty());
    EXPECT_FALSE(m->extra.has_value());
    Expansion x = expand(e.key + ":default");
    EXPECT_EQ(x.allowed.size(), e.granted);
    EXPECT_THAT(x.denied, IsEmpty());
  }
}

// Each command must be named by exactly two permissions, allow-k and deny-k, where k is the
// command with '_' turned into '-'. For example, open_url gives allow-open-url and deny-open-url.
// ElementsAre expects allow first, which relies on byte order.
TEST(Manifests, FollowTheAllowDenyRule) {
  for (const auto& [key, m] : manifests().manifests) {
    SCOPED_TRACE(key);
    for (const auto& [id, def] : m.permissions) EXPECT_EQ(id, def.identifier);
    for (const auto& command : commands_of(m)) {
      std::string k = command;
      std::ranges::replace(k, '_', '-');
      std::vector<std::string> naming;
      for (const auto& [id, def] : m.permissions) {
        if (std::ranges::count(def.commands_allowed, command) || std::ranges::count(def.commands_denied, command))
          naming.push_back(id);
      }
      EXPECT_THAT(naming, ElementsAre("allow-" + k, "deny-" + k)) << command;
      const auto& allow = m.permissions.at("allow-" + k);
      const auto& deny = m.permissions.at("deny-" + k);
      EXPECT_EQ(allow, (shell::PermissionDef{"allow-" + k, {command}, {}, {}}));
      EXPECT_EQ(deny, (shell::PermissionDef{"deny-" + k, {}, {command}, {}}));
    }
    // Every allow- identifier sorts before every deny- one; the default groups reach allow- only.
    bool seen_deny = false;
    // Once a deny- identifier appears, no allow- identifier may follow; in byte order this holds
    // because 'a' sorts before 'd'.
    for (const auto& [id, def] : m.permissions) {
      if (id.starts_with("deny-")) seen_deny = true;
      EXPECT_FALSE(seen_deny && id.starts_with("allow-")) << id;
    }
    // core is skipped because its members are full references to other manifests' default groups,
    // not allow- identifiers.
    if (key != "core") {
      for (const auto& member : m.default_group->members) EXPECT_TRUE(member.starts_with("allow-")) << member;
    }
  }
}

TEST(Manifests, TheOpenerAloneHasAPermissionOutsideTheRuleWithTheUrlScope) {
  const auto& opener = *manifests().find("opener");
  EXPECT_THAT(opener.default_group->members,
              ElementsAre("allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"));
  const auto& urls = opener.permissions.at("allow-default-urls");
  EXPECT_THAT(urls.commands_allowed, IsEmpty());
  EXPECT_THAT(urls.commands_denied, IsEmpty());
  ASSERT_TRUE(urls.scope.allow.has_value());
  EXPECT_EQ(nlohmann::json(*urls.scope.allow),
            nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_FALSE(urls.scope.deny.has_value());
  // Every permission other than opener's allow-default-urls must carry an empty scope.
  for (const auto& [key, m] : manifests().manifests) {
    for (const auto& [id, def] : m.permissions) {
      if (key == "opener" && id == "allow-default-urls") continue;
      EXPECT_EQ(def.scope, shell::PermissionScope{}) << key << " " << id;
    }
  }
}

TEST(Manifests, CoreOnlyGroupsTheNineAreasByFullReference) {
  const auto& core = *manifests().find("core");
  EXPECT_THAT(core.permissions, IsEmpty());
  EXPECT_THAT(core.default_group->members,
              ElementsAre("core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                          "core:tray:default"));
}

// A reference containing a colon splits at the last one, so "core:path:default" names manifest
// core:path. A reference without a colon stays in the manifest at hand.
TEST(References, SplitAtTheLastColonOrStayInTheManifestAtHand) {
  struct Case {
    std::string_view reference, at_hand;
    PermissionRef expected;
  };
  for (const auto& c : std::vector<Case>{
           {"core:path:default", "", {"core:path", "default"}},
           {"core:default", "", {"core", "default"}},
           {"autostart:allow-enable", "", {"autostart", "allow-enable"}},
           {"allow-enable", "autostart", {"autostart", "allow-enable"}},
           {"default", "core:menu", {"core:menu", "default"}},
       })
    EXPECT_EQ(shell::split_reference(c.reference, c.at_hand), c.expected) << c.reference;
}

// Only the "core:" prefix is dropped: core:event becomes plugin:event. Other manifest keys,
// including hyphenated ones, are kept whole.
TEST(References, CommandKeysDropTheCorePrefixOnly) {
  EXPECT_EQ(shell::command_key("core:event", "listen"), "plugin:event|listen");
  EXPECT_EQ(shell::command_key("opener", "open_url"), "plugin:opener|open_url");
  EXPECT_EQ(shell::command_key("global-shortcut", "register"), "plugin:global-shortcut|register");
}

TEST(References, TheSameIdentifierInTwoManifestsNamesTwoPermissions) {
  EXPECT_THAT(expand("allow-new", "core:image").allowed, ElementsAre("plugin:image|new"));
  EXPECT_THAT(expand("allow-new", "core:menu").allowed, ElementsAre("plugin:menu|new"));
  EXPECT_THAT(expand("core:tray:allow-new").allowed, ElementsAre("plugin:tray|new"));
  EXPECT_THAT(expand("deny-new", "core:menu").denied, ElementsAre("plugin:menu|new"));
}

TEST(References, TheOpenerGroupGrantsUrlsAndRevealingButNeverOpeningAPath) {
  Expansion x = expand("opener:default");
  EXPECT_THAT(x.allowed, ElementsAre("plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"));
  ASSERT_EQ(x.global_allow.size(), 1u);
  EXPECT_EQ(x.global_allow.at("opener").size(), 4u);
  EXPECT_THAT(x.global_deny, IsEmpty());
}

TEST(References, TheGlobalShortcutGroupIsEmptyThoughItsPermissionsExist) {
  EXPECT_THAT(expand("global-shortcut:default").allowed, IsEmpty());
  EXPECT_THAT(expand("global-shortcut:allow-register").allowed, ElementsAre("plugin:global-shortcut|register"));
}

// Uses a copy with a manifest named loop whose default group refers to itself. The four references
// are: an unknown manifest, an unknown permission in a known one, a bare identifier with no
// manifest at hand, and the self-loop. Only failure is checked, so whatever is left in out is
// ignored.
TEST(References, ThatResolveToNothingOrLoopAreErrors) {
  ManifestTable table = manifests();
  table.manifests["loop"].default_group = shell::PermissionGroup{"default", "", {"loop:default"}};
  Expansion out;
  for (std::string_view bad : {"nowhere:default", "core:menu:allow-fly", "allow-enable", "loop:default"}) {
    auto done = shell::expand_reference(table, bad, "", out);
    EXPECT_FALSE(done.has_value()) << bad;
  }
}

}  // namespace
}  // namespace mirelon_dalnik
