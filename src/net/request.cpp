// Building a request: its method, URL, headers, bearer token, body and limits, checked as given.
#include <curl/curl.h>

#include <cstring>

#include "base/ascii.hpp"
#include "json/json.hpp"
#include "net/http_internal.hpp"

namespace mirelon_dalnik::net {

// Compares byte by byte after ASCII lowercasing; strings of different length never match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// Header names match regardless of case, so "content-type" counts as "Content-Type".
bool has_header(const HttpRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (equals_ignoring_case(header.first, name)) return true;
  }
  return false;
}

namespace {

// An empty method or header name is rejected.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the string's terminator, so a NUL byte would pass the set test; the extra
    // check rejects it.
    if (!ok || c == '\0') return false;
  }
  return true;
}

// A header value may hold any byte but the control characters (tab allowed) and DEL.
bool is_header_value(std::string_view text) {
  // Bytes are read as unsigned so that those at 0x80 and above pass rather than compare as
  // negative.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Only the first problem is kept, so http_send reports the earliest builder step that failed.
HttpRequest with_problem(HttpRequest request, std::string problem) {
  if (!request.problem) request.problem = std::move(problem);
  return request;
}

}  // namespace

// The fields are filled before any check so that a failed request still chains through later
// builders.
HttpRequest http_request(const HttpClient& client, std::string_view method, std::string_view url) {
  HttpRequest request;
  request.client = client;
  request.method = std::string(method);
  request.url = std::string(url);
  if (!is_token(method)) return with_problem(std::move(request), "the method is not a token");
  CURLU* parsed = curl_url();
  // The URL is parsed only to check it; the handle is discarded and the text is kept as given.
  CURLUcode code = parsed ? curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK)
    return with_problem(std::move(request), std::string("the URL does not parse: ") + curl_url_strerror(code));
  return request;
}

HttpRequest with_header(HttpRequest request, std::string_view name, std::string_view value) {
  if (!is_token(name) || !is_header_value(value)) {
    return with_problem(std::move(request), "the header " + std::string(name) + " cannot be sent");
  }
  request.headers.emplace_back(std::string(name), std::string(value));
  return request;
}

HttpRequest with_bearer_token(HttpRequest request, std::string_view token) {
  // The message never quotes the token.
  if (!is_header_value(token)) return with_problem(std::move(request), "the bearer token cannot form a header value");
  // fill_request moves the token into the Authorization line and then clears it from the request.
  request.bearer_token.emplace(token.begin(), token.end());
  return request;
}

// The limits and body cap are not checked here; fill_request lets them replace the client's
// defaults.
HttpRequest with_limits(HttpRequest request, RequestLimits limits) {
  request.limits = limits;
  return request;
}

HttpRequest with_body_cap(HttpRequest request, std::size_t max_body_bytes) {
  request.max_body_bytes = max_body_bytes;
  return request;
}

HttpRequest with_body(HttpRequest request, std::string_view content_type, std::string body) {
  // A Content-Type the caller already set wins over the one passed here.
  if (!has_header(request, "Content-Type")) request = with_header(std::move(request), "Content-Type", content_type);
  request.body = std::move(body);
  return request;
}

namespace {

template <class Json>
HttpRequest with_serialised_body(HttpRequest request, const Json& record) {
  std::string text;
  // The dump may throw; the exception becomes the request's problem instead of leaving the
  // builder.
  try {
    text = json::dump(record);
  } catch (const std::exception& error) {
    return with_problem(std::move(request), std::string("the body cannot be serialised: ") + error.what());
  }
  return with_body(std::move(request), "application/json", std::move(text));
}

}  // namespace

HttpRequest with_json_body(HttpRequest request, const nlohmann::json& record) {
  return with_serialised_body(std::move(request), record);
}

HttpRequest with_json_body(HttpRequest request, const nlohmann::ordered_json& record) {
  return with_serialised_body(std::move(request), record);
}

}  // namespace mirelon_dalnik::net
