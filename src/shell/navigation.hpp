#pragma once
// Where a window may go. A window shows only the program's own pages: a link to an address the
// URL opener allows goes to the user's browser instead, and every other navigation, new window
// or download is refused. Every backend maps its webview's requests onto this one decision.
#include <string_view>

#include "shell/acl.hpp"

namespace mirelon_dalnik::shell {

// The shell's own origin, under which every backend shows the program's pages (the webview's own
// origin of the pages is that backend's affair).
inline constexpr std::string_view LOCAL_ORIGIN = "shell://localhost/";

enum class NavigationDecision { Load, OpenExternally, Refuse };

enum class NavigationKind {
  Link,       // the page's link was followed (click, keyboard)
  NewWindow,  // the page asked for a new window (a link with a target, script)
  Download,   // a response or a link that would be saved as a file
  Other,      // everything else: the shell's own load, reload, history, forms, script, a dropped URL
};

struct NavigationRequest {
  std::string_view url;  // the target
  NavigationKind kind = NavigationKind::Other;
  bool main_frame = true;  // false for a navigation inside a frame of the page
};

// True when `url` is one of the shell's own pages: it starts with `local_origin` ("shell://localhost/").
bool is_local_url(std::string_view url, std::string_view local_origin);

// The decision for one request of the window `window_label`, whose own pages are served under
// `local_origin`. Opening externally needs the window's grant of the opener's URL operation and a
// URL inside the opener's scope, as a page's own call of it would.
NavigationDecision decide_navigation(const PermissionTable& permissions, std::string_view window_label,
                                     std::string_view local_origin, const NavigationRequest& request);

}  // namespace mirelon_dalnik::shell
