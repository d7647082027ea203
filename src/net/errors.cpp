// Failure kinds: how a failed transfer is classed, described, and told to the user.
#include <curl/curl.h>

#include "config/settings.hpp"
#include "net/http_internal.hpp"

namespace mirelon_dalnik::net {

// Resolution, TCP, TLS and proxy errors all come before any request byte and count as connect. For
// any other code, a CONNECT answer that is neither 0 (none) nor 2xx, for example 407, also counts
// as connect; 200 does not.
FailureKind failure_kind(int curl_code, long proxy_connect_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return FailureKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::timed_out;
    default:
      // A proxy that refused the tunnel: the connection was never established.
      if (proxy_connect_code != 0 && (proxy_connect_code < 200 || proxy_connect_code >= 300))
        return FailureKind::connect;
      return FailureKind::other;
  }
}

std::string Transfer::describe() const {
  if (limit_failure) return limit_detail;
  // The multi error comes first, then libcurl's error buffer, then the generic text for the code,
  // for example "… (curl 28)".
  std::string text = !multi_error.empty() ? multi_error : error[0] ? std::string(error) : curl_easy_strerror(result);
  return text + " (curl " + std::to_string(static_cast<int>(result)) + ")";
}

SendFailure Transfer::failure() const {
  if (limit_failure) return {*limit_failure, describe()};
  long proxy_code = 0;
  // If the lookup fails, proxy_code stays 0 and only the curl code decides the kind.
  curl_easy_getinfo(connection.easy, CURLINFO_HTTP_CONNECTCODE, &proxy_code);
  return {failure_kind(result, proxy_code), describe()};
}

// Built once at static initialisation, naming only the host of API_BASE.
const std::string NO_CONNECTION =
    "No connection to " + std::string(origin_host(config::API_BASE)) + ". Check your internet and try again.";

std::string network_error_message(SendFailure failure) {
  switch (failure.kind) {
    case FailureKind::connect:
    case FailureKind::timed_out:
      return NO_CONNECTION;
    case FailureKind::other:
      break;
  }
  return std::string(NETWORK_HICCUP);
}

}  // namespace mirelon_dalnik::net
