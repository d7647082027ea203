// Origins and the redirect rule: where a Location leads and whether the client follows it there.
#include <curl/curl.h>

#include "base/ascii.hpp"
#include "net/http_internal.hpp"

namespace mirelon_dalnik::net {

// `location` resolved against `base` when it is relative, with the origin it names.
std::optional<std::pair<std::string, Origin>> resolve_url(const std::string& base, const std::string& location) {
  // Returns nothing if libcurl cannot make a URL handle, or if either URL or any of the four parts
  // fails to parse or read.
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<std::pair<std::string, Origin>> result;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    // The slots start null, so the loop at the end can hand every slot to curl_free even when a
    // later get failed.
    char* parts[4] = {};
    if (curl_url_get(url, CURLUPART_URL, &parts[0], 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_SCHEME, &parts[1], 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &parts[2], 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &parts[3], CURLU_DEFAULT_PORT) == CURLUE_OK) {
      // Scheme and host are lowercased so the origin comparison in may_follow ignores their case;
      // the port stays as libcurl wrote it.
      result.emplace(parts[0], Origin{lower_ascii(parts[1]), lower_ascii(parts[2]), parts[3]});
    }
    for (char* part : parts) curl_free(part);
  }
  curl_url_cleanup(url);
  return result;
}

bool Transfer::may_follow(const Origin& target) const {
  if (target.scheme != "https") return false;
  if (shared->options.redirects == RedirectRule::https_only) return true;
  // Under the other rule, only the exact start origin is allowed; if the start URL gave no origin,
  // nothing is followed.
  return start_origin && target == *start_origin;
}

std::string_view origin_host(std::string_view origin) {
  if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  origin = origin.substr(0, origin.find_first_of("/?#"));
  if (origin.starts_with('[')) return origin.substr(0, origin.find(']') + 1);
  return origin.substr(0, origin.find(':'));
}

}  // namespace mirelon_dalnik::net
