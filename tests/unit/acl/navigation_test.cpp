// The navigation decision every backend applies, against the built-in permission table.
#include "shell/navigation.hpp"

#include <gtest/gtest.h>

#include "config/permissions.hpp"

namespace mirelon_dalnik {
namespace {

using shell::NavigationDecision;
using shell::NavigationKind;

constexpr std::string_view ORIGIN = "shell://localhost/";

struct Case {
  std::string window;
  std::string url;
  NavigationKind kind;
  bool main_frame;
  NavigationDecision decision;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.window << " " << c.url << " kind " << static_cast<int>(c.kind) << (c.main_frame ? " main" : " frame");
}

class Navigation : public ::testing::TestWithParam<Case> {};

TEST_P(Navigation, DecidesByKindOriginAndTheOpenersScope) {
  static const shell::PermissionTable table = config::permission_table(config::manifest_table());
  const Case& c = GetParam();
  EXPECT_EQ(shell::decide_navigation(table, c.window, ORIGIN, {c.url, c.kind, c.main_frame}), c.decision);
}

constexpr auto Load = NavigationDecision::Load;
constexpr auto Open = NavigationDecision::OpenExternally;
constexpr auto Refuse = NavigationDecision::Refuse;

INSTANTIATE_TEST_SUITE_P(
    Table, Navigation,
    ::testing::Values(
        // The program's own pages load, whatever asked for them, in the window or in a frame.
        Case{"main", "shell://localhost/settings.html", NavigationKind::Other, true, Load},
        Case{"hud", "shell://localhost/hud.html", NavigationKind::Other, true, Load},
        Case{"main", "shell://localhost/settings.html#x", NavigationKind::Link, true, Load},
        Case{"main", "shell://localhost/frame.html", NavigationKind::Other, false, Load},
        // Look-alikes of the own origin are someone else's.
        Case{"main", "shell://localhost.example/settings.html", NavigationKind::Other, true, Refuse},
        Case{"main", "shell://localhost", NavigationKind::Other, true, Refuse},
        Case{"main", "SHELL://localhost/settings.html", NavigationKind::Other, true, Refuse},
        // A followed link that the opener allows goes to the browser; from a frame it goes nowhere.
        Case{"main", "https://mirelon.example/pricing", NavigationKind::Link, true, Open},
        Case{"main", "http://127.0.0.1:8080/", NavigationKind::Link, true, Open},
        Case{"hud", "mailto:someone@example.com", NavigationKind::Link, true, Open},
        Case{"main", "https://mirelon.example/pricing", NavigationKind::Link, false, Refuse},
        Case{"main", "file:///etc/passwd", NavigationKind::Link, true, Refuse},
        Case{"main", "javascript:alert(1)", NavigationKind::Link, true, Refuse},
        // A window without the opener's grant opens nothing.
        Case{"other", "https://mirelon.example/pricing", NavigationKind::Link, true, Refuse},
        // Remote loads of any other kind: reload, history, forms, script, a dropped URL.
        Case{"main", "https://mirelon.example/pricing", NavigationKind::Other, true, Refuse},
        Case{"main", "http://127.0.0.1:8080/frame", NavigationKind::Other, false, Refuse},
        Case{"main", "about:blank", NavigationKind::Other, true, Refuse},
        Case{"main", "data:text/html,<p>x</p>", NavigationKind::Other, true, Refuse},
        // New windows never open; an allowed address goes to the browser.
        Case{"main", "https://mirelon.example/pricing", NavigationKind::NewWindow, true, Open},
        Case{"main", "shell://localhost/settings.html", NavigationKind::NewWindow, true, Refuse},
        Case{"main", "file:///tmp/x", NavigationKind::NewWindow, true, Refuse},
        // Downloads never start, not even of an own page.
        Case{"main", "https://mirelon.example/file.zip", NavigationKind::Download, true, Refuse},
        Case{"main", "shell://localhost/settings.html", NavigationKind::Download, true, Refuse}));

}  // namespace
}  // namespace mirelon_dalnik
