#pragma once
// The updater's own HTTPS client: an instance apart from the service client, with the same TLS
// and proxy rules, its own User-Agent, and room for an installer in memory.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace mirelon_dalnik::update {

// Names the updater and the program version it belongs to.
extern const std::string UPDATER_USER_AGENT;

// A download held in memory is refused beyond this size.
inline constexpr std::size_t MAX_DOWNLOAD_BYTES = 256 * 1024 * 1024;
// A manifest is a few hundred bytes; it is refused beyond this size before anything is parsed.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1024 * 1024;

struct HttpReply {
  long status = 0;
  std::string body;  // not read for 204
};

// "404 Not Found": the status code with its standard reason phrase, the code alone when it has none.
std::string status_text(long status);

std::expected<net::HttpClient, std::string> build_updater_client();
std::expected<net::HttpClient, std::string> build_updater_client_with(net::ClientOptions options);

// A blocking GET with "Accept" and our User-Agent whose body may hold up to `max_body_bytes`; the
// error is the HTTP client's text.
std::expected<HttpReply, std::string> updater_get(const net::HttpClient& client, const std::string& url,
                                                  std::string_view accept, std::size_t max_body_bytes);

}  // namespace mirelon_dalnik::update
