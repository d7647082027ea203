// The access check of page calls against the built-in permission table, and the opener's scope.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/permissions.hpp"

namespace mirelon_dalnik {
namespace {

using nlohmann::json;

// Builds the permission table from the built-in manifests on first use and keeps it in a
// function-local static, so every parameterised row and grant test below checks against the same
// table.
const shell::PermissionTable& table() {
  static const shell::PermissionTable t = config::permission_table(config::manifest_table());
  return t;
}

// One row of the table-driven check: the calling window, the command key, its JSON arguments,
// whether the page is local (served by the shell) or remote, and the exact refusal text expected.
struct Call {
  std::string window;
  std::string command;
  json args;
  bool local;
  std::optional<std::string> refusal;  // none: allowed
};

// Lets gtest name a failing row readably, for example "main plugin:window|set_size {} local",
// instead of dumping the struct's bytes.
void PrintTo(const Call& c, std::ostream* os) {
  *os << c.window << " " << c.command << " " << c.args.dump() << (c.local ? " local" : " remote");
}

// The refusal text, or "" for an allowed call.
std::string refusal_of(const std::expected<void, std::string>& result) { return result ? "" : result.error(); }

class AccessCheck : public ::testing::TestWithParam<Call> {};

TEST_P(AccessCheck, AllowsOrRefusesWithTheText) {
  const Call& c = GetParam();
  auto result = shell::authorize(table(), c.window, c.command, c.args, c.local, "https://elsewhere.example/page");
  if (!c.refusal)
    EXPECT_TRUE(result.has_value()) << result.error();
  else
    EXPECT_EQ(refusal_of(result), *c.refusal);
}

// The generic ACL refusal; refusals of opener URLs use their own text, which ends with the URL as
// given, or with nothing when the argument is missing or not a string.
std::string refused(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

std::vector<Call> calls() {
  std::vector<Call> all = {
      {"main", "plugin:event|listen", {{"event", "dalnik://state"}}, true, {}},
      {"hud", "plugin:event|listen", {{"event", "dalnik://level"}}, true, {}},
      {"hud", "plugin:event|unlisten", {}, true, {}},
      {"main", "plugin:window|is_visible", {}, true, {}},
      {"main", "plugin:window|set_size", {}, true, refused("plugin:window|set_size")},
      {"hud", "plugin:window|close", {}, true, refused("plugin:window|close")},
      {"main", "plugin:webview|create", {}, true, refused("plugin:webview|create")},
      {"main", "plugin:opener|open_path", {{"path", "/etc"}}, true, refused("plugin:opener|open_path")},
      {"main", "plugin:app|default_window_icon", {}, true, refused("plugin:app|default_window_icon")},
      {"main", "plugin:nowhere|anything", {}, true, refused("plugin:nowhere|anything")},
      {"main", "plugin:", {}, true, refused("plugin:")},
      // A granted key from any other window, or from a page the shell did not serve.
      {"settings", "plugin:event|listen", {}, true, refused("plugin:event|listen")},
      {"", "plugin:event|listen", {}, true, refused("plugin:event|listen")},
      {"Main", "plugin:window|title", {}, true, refused("plugin:window|title")},
      {"main", "plugin:event|listen", {}, false, refused("plugin:event|listen")},
      // The program's own commands: unchecked from local pages, refused from remote ones.
      {"main", "get_status", {}, true, {}},
      {"hud", "open_url", {{"url", "file:///etc/passwd"}}, true, {}},
      {"elsewhere", "set_prefs", {}, true, {}},
      {"main", "get_status", {}, false, refused("get_status")},
      // The opener's URL operation within its scope.
      {"main", "plugin:opener|open_url", {{"url", "mailto:someone@example.com"}}, true, {}},
      {"main", "plugin:opener|open_url", {{"url", "https://mirelon.example/account?tab=usage"}}, true, {}},
      {"hud", "plugin:opener|open_url", {{"url", "http://localhost:8080/"}}, true, {}},
      {"main", "plugin:opener|open_url", {{"url", "tel:+15550100"}}, true, {}},
      {"main",
       "plugin:opener|open_url",
       {{"url", "file:///etc/passwd"}},
       true,
       "Not allowed to open url file:///etc/passwd"},
      {"main",
       "plugin:opener|open_url",
       {{"url", "HTTPS://mirelon.example/"}},
       true,
       "Not allowed to open url HTTPS://mirelon.example/"},
      {"main", "plugin:opener|open_url", {{"url", " https://x"}}, true, "Not allowed to open url  https://x"},
      {"main",
       "plugin:opener|open_url",
       {{"url", "javascript:alert(1)"}},
       true,
       "Not allowed to open url javascript:alert(1)"},
      {"main", "plugin:opener|open_url", {{"url", 7}}, true, "Not allowed to open url "},
      {"main", "plugin:opener|open_url", {}, true, "Not allowed to open url "},
      {"main", "plugin:opener|reveal_item_in_dir", {{"path", "/tmp"}}, true, {}},
      // Remote pages never reach the opener, whatever the URL.
      {"main", "plugin:opener|open_url", {{"url", "https://x"}}, false, refused("plugin:opener|open_url")},
  };
  // Adds ten rows: each of the five global-shortcut operations, called from both program windows,
  // is refused even from local pages.
  for (const char* op : {"register", "register_many", "unregister", "unregister_all", "is_registered"})
    for (const char* window : {"hud", "main"}) {
      std::string key = std::string("plugin:global-shortcut|") + op;
      all.push_back({window, key, {}, true, refused(key)});
    }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Calls, AccessCheck, ::testing::ValuesIn(calls()));

// check_access returns the grants that matched: hud reaches plugin:window|title through two
// entries and plugin:app|version through one, and both are allowed. A program command succeeds
// with an empty list because no grant had to match.
TEST(AccessCheckGrants, OneMatchAndTwoMatchesAllowAlike) {
  shell::Caller hud{"hud", "hud", std::nullopt};
  auto twice = shell::check_access(table(), hud, "plugin:window|title", json::object());
  auto once = shell::check_access(table(), hud, "plugin:app|version", json::object());
  ASSERT_TRUE(twice.has_value());
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(twice->size(), 2u);
  EXPECT_EQ(once->size(), 1u);
  auto program = shell::check_access(table(), hud, "get_status", json::object());
  ASSERT_TRUE(program.has_value());
  EXPECT_TRUE(program->empty());
}

TEST(AccessCheckGrants, ADenyingEntryWinsAndRemoteEntriesMatchTheirUrl) {
  shell::PermissionTable t;
  shell::CommandGrant local{std::nullopt, {"main"}, {}, {}};
  shell::CommandGrant remote{std::nullopt, {}, {"main"}, {std::string("https://mirelon.example/*")}};
  t.allowed["plugin:event|listen"] = {local};
  t.denied["plugin:event|listen"] = {local};
  t.allowed["plugin:event|emit"] = {remote};
  EXPECT_EQ(refusal_of(shell::authorize(t, "main", "plugin:event|listen", {}, true)),
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_TRUE(shell::authorize(t, "main", "plugin:event|emit", {}, false, "https://mirelon.example/a").has_value());
  EXPECT_FALSE(shell::authorize(t, "main", "plugin:event|emit", {}, false, "https://other.example/a").has_value());
  EXPECT_FALSE(shell::authorize(t, "main", "plugin:event|emit", {}, true).has_value());
  t.app_commands_checked = true;
  EXPECT_EQ(refusal_of(shell::authorize(t, "main", "get_status", {}, true)), "Command get_status not allowed by ACL");
}

// Whole-text matching in which only * is special and matches any run, including an empty one. So
// "a*b*c" fails on "aXcYb" because the text must end in c, and "?" matches only itself.
TEST(Glob, StarIsAnyRunAndEverythingElseIsLiteral) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {"https://*", "https://a/b/c", true},
           {"https://*", "https://", true},
           {"https://*", "http://a", false},
           {"mailto:*", "mailto:", true},
           {"*", "", true},
           {"", "", true},
           {"", "a", false},
           {"main", "main", true},
           {"main", "mains", false},
           {"ma*n", "maxxn", true},
           {"ma*n", "maxxnx", false},
           {"a*b*c", "aXbYbZc", true},
           {"a*b*c", "aXcYb", false},
           {"a?c", "abc", false},
           {"a?c", "a?c", true},
       })
    EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace mirelon_dalnik
