#include "shell/navigation.hpp"

#include <nlohmann/json.hpp>

namespace mirelon_dalnik::shell {

bool is_local_url(std::string_view url, std::string_view local_origin) {
  return !local_origin.empty() && url.starts_with(local_origin);
}

NavigationDecision decide_navigation(const PermissionTable& permissions, std::string_view window_label,
                                     std::string_view local_origin, const NavigationRequest& request) {
  switch (request.kind) {
    case NavigationKind::Download:
      return NavigationDecision::Refuse;
    case NavigationKind::Other:
      return is_local_url(request.url, local_origin) ? NavigationDecision::Load : NavigationDecision::Refuse;
    case NavigationKind::Link:
      if (is_local_url(request.url, local_origin)) return NavigationDecision::Load;
      // A frame inside a page never sends the user anywhere.
      if (!request.main_frame) return NavigationDecision::Refuse;
      break;
    case NavigationKind::NewWindow:
      break;
  }
  // Asked of the table exactly as the page's own call of the opener would be: the window must be
  // granted the operation and the URL must fit the opener's scope.
  const nlohmann::json args{{"url", request.url}};
  Caller caller{window_label, window_label, std::nullopt};
  return check_access(permissions, caller, OPENER_OPEN_URL, args) ? NavigationDecision::OpenExternally
                                                                  : NavigationDecision::Refuse;
}

}  // namespace mirelon_dalnik::shell
