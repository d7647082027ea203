/*
 * Builds the HTTP client the updater uses and sends its GET requests. build_updater_client takes
 * its proxies from the environment and adds an extra CA file. It then passes these options through
 * build_updater_client_with, which sets the download cap and an https-only redirect rule.
 * updater_get sends one GET through such a client, with its own body cap and the Accept and
 * User-Agent headers, and returns the status with the body. status_text formats a status code with
 * its reason phrase.
 */
#include "update/http.hpp"

#include "config/settings.hpp"

namespace mirelon_dalnik::update {

const std::string UPDATER_USER_AGENT = "mirelon-dalnik-updater/" + std::string(config::APP_VERSION);

// Scans the table in order and uses the first matching code. For example, 404 gives "404 Not
// Found", while an unlisted code such as 299 gives just "299".
std::string status_text(long status) {
  // RFC 9110 reason phrases, and the ones an update host is likely to send besides.
  static constexpr std::pair<long, std::string_view> PHRASES[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  std::string text = std::to_string(status);
  for (const auto& [code, phrase] : PHRASES)
    if (code == status) return text + " " + std::string(phrase);
  return text;
}

std::expected<net::HttpClient, std::string> build_updater_client() {
  net::ClientOptions options;
  options.proxies = net::proxy_settings_from_environment();
  options.extra_ca_file = std::string(config::EXTRA_CA_FILE);
  return build_updater_client_with(std::move(options));
}

// The caller's max_body_bytes and redirect rule are overwritten here. A caller cannot loosen
// either one through the options it passes in.
std::expected<net::HttpClient, std::string> build_updater_client_with(net::ClientOptions options) {
  // The installer is held in memory; the manifest asks for its own, smaller cap. Each phase has
  // the client's limit (a rate floor while bytes move, no cap on the whole). The manifest and the
  // installer may be served from elsewhere, but never in the clear.
  options.max_body_bytes = MAX_DOWNLOAD_BYTES;
  options.redirects = net::RedirectRule::https_only;
  return net::build_http_client_with(std::move(options));
}

// A status that is not 2xx is not an error here. The reply carries the status and the body, and
// the caller decides what to do with it. max_body_bytes caps this one request.
std::expected<HttpReply, std::string> updater_get(const net::HttpClient& client, const std::string& url,
                                                  std::string_view accept, std::size_t max_body_bytes) {
  auto request = net::with_body_cap(net::http_request(client, "GET", url), max_body_bytes);
  request = net::with_header(std::move(request), "Accept", accept);
  request = net::with_header(std::move(request), "User-Agent", UPDATER_USER_AGENT);
  auto response = net::http_send(std::move(request));
  // A failure to send keeps only the detail text and drops the rest of the error.
  if (!response) return std::unexpected(std::move(response.error().detail));
  HttpReply reply{response->status(), {}};
  // A 204 reply is returned with an empty body, and its body is never read.
  if (reply.status == 204) return reply;
  auto body = net::read_body(std::move(*response));
  // The headers may have arrived and the body still fail to read. The status is then lost, and
  // only the detail of the read failure is returned.
  if (!body) return std::unexpected(std::move(body.error().detail));
  reply.body = std::move(*body);
  return reply;
}

}  // namespace mirelon_dalnik::update
