// The client's pieces that need no server: failure classes and texts, hosts, proxy variables,
// and requests that fail before anything is sent.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "json/json.hpp"
#include "net/http.hpp"

namespace mirelon_dalnik::net {
namespace {

// Each row pairs a curl result and the proxy's reply code with the failure class it must map to;
// the same CURLE_RECV_ERROR lands in connect with proxy code 403 but in other with 0 or 200, so
// the proxy code, not only the curl code, decides the class.
TEST(FailureKind, CurlResultsMapOntoConnectTimeoutAndOther) {
  struct Case {
    CURLcode code;
    long proxy_code;
    FailureKind kind;
  };
  const std::vector<Case> cases = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, FailureKind::connect},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, FailureKind::connect},
      {CURLE_COULDNT_CONNECT, 0, FailureKind::connect},
      {CURLE_SSL_CONNECT_ERROR, 0, FailureKind::connect},
      {CURLE_PEER_FAILED_VERIFICATION, 0, FailureKind::connect},
      {CURLE_PROXY, 0, FailureKind::connect},
      {CURLE_RECV_ERROR, 403, FailureKind::connect},  // the proxy refused the tunnel
      {CURLE_OPERATION_TIMEDOUT, 0, FailureKind::timed_out},
      {CURLE_RECV_ERROR, 0, FailureKind::other},
      {CURLE_RECV_ERROR, 200, FailureKind::other},  // tunnel up, then the server broke off
      {CURLE_SEND_ERROR, 0, FailureKind::other},
      {CURLE_GOT_NOTHING, 0, FailureKind::other},
      {CURLE_TOO_MANY_REDIRECTS, 0, FailureKind::other},
      {CURLE_WEIRD_SERVER_REPLY, 0, FailureKind::other},
      {CURLE_URL_MALFORMAT, 0, FailureKind::other},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, FailureKind::other},
  };
  for (const auto& c : cases) {
    // The curl text and the proxy code in the message identify which row failed, since all rows
    // share one loop.
    EXPECT_EQ(failure_kind(c.code, c.proxy_code), c.kind) << curl_easy_strerror(c.code) << " / " << c.proxy_code;
  }
}

TEST(NetworkErrorMessage, ConnectAndTimeOutNameTheServiceHost) {
  // Connect failures and timeouts share one text, while the other class gets the hiccup text.
  EXPECT_EQ(network_error_message({FailureKind::connect, "x"}), NO_CONNECTION);
  EXPECT_EQ(network_error_message({FailureKind::timed_out, "x"}), NO_CONNECTION);
  EXPECT_EQ(network_error_message({FailureKind::other, "x"}), "Network hiccup. Try again.");
  // The no-connection text is built from the host of config::API_BASE, so changing the base
  // address changes what users read.
  EXPECT_EQ(NO_CONNECTION,
            "No connection to " + std::string(origin_host(config::API_BASE)) + ". Check your internet and try again.");
}

TEST(OriginHost, IsTheHostExactlyAsWritten) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"https://mirelon.example", "mirelon.example"},
      {"https://Api.Mirelon.Example:8443", "Api.Mirelon.Example"},
      {"https://localhost:4443/path?q#f", "localhost"},
      {"https://[::1]:4443", "[::1]"},
      {"https://127.0.0.1", "127.0.0.1"},
  };
  for (const auto& [origin, host] : cases) EXPECT_EQ(origin_host(origin), host) << origin;
}

// Clears all eight proxy variables, in both spellings, so no value from the shell or from an
// earlier test reaches proxy_settings_from_environment.
class ProxyEnvironment : public ::testing::Test {
 protected:
  const std::vector<const char*> names = {"ALL_PROXY",   "all_proxy",   "HTTP_PROXY", "http_proxy",
                                          "HTTPS_PROXY", "https_proxy", "NO_PROXY",   "no_proxy"};
  void SetUp() override {
    for (const char* name : names) unsetenv(name);
  }
  // Clearing again after the test keeps its variables from leaking into later tests in the same
  // process.
  void TearDown() override { SetUp(); }
};

TEST_F(ProxyEnvironment, UpperCaseFirstThenLowerCase) {
  // Upper case wins when both spellings are set (https), and lower case is used when only it is
  // set (http).
  setenv("HTTPS_PROXY", "http://upper:1", 1);
  setenv("https_proxy", "http://lower:1", 1);
  setenv("http_proxy", "http://lower-http:2", 1);
  setenv("ALL_PROXY", "", 1);
  setenv("all_proxy", "socks5://all:3", 1);
  setenv("no_proxy", "localhost,.internal", 1);
  ProxySettings proxies = proxy_settings_from_environment();
  EXPECT_EQ(proxies.https, "http://upper:1");
  EXPECT_EQ(proxies.http, "http://lower-http:2");
  EXPECT_EQ(proxies.all, "socks5://all:3");  // an empty upper-case value counts as unset
  EXPECT_EQ(proxies.no_proxy, "localhost,.internal");
}

TEST_F(ProxyEnvironment, NothingSetIsNoProxy) {
  ProxySettings proxies = proxy_settings_from_environment();
  // Concatenating the four fields gives an empty string only if every one of them is empty.
  EXPECT_EQ(proxies.all + proxies.http + proxies.https + proxies.no_proxy, "");
}

TEST(BuildHttpClient, MissingExtraCaFileFails) {
  ClientOptions options;
  // A CA file that does not exist makes building the client fail rather than being skipped.
  options.extra_ca_file = "/nonexistent/ca.pem";
  auto client = build_http_client_with(options);
  ASSERT_FALSE(client.has_value());
  // The error text must contain the path that could not be used.
  EXPECT_NE(client.error().find("/nonexistent/ca.pem"), std::string::npos);
}

// Requests whose parts cannot be sent fail in http_send with the hiccup text, before any
// connection (the host would not even resolve).
TEST(HttpSend, UnusableRequestPartsFailWithoutSending) {
  auto client = build_http_client_with({});
  ASSERT_TRUE(client.has_value());
  const std::string url = "https://nonexistent.invalid/api";
  // Building each request does not fail even with bad parts; the problem only surfaces once
  // http_send is called.
  const std::vector<std::pair<std::string, HttpRequest>> cases = {
      {"line feed in token", with_bearer_token(http_request(*client, "GET", url), "abc\ndef")},
      {"carriage return in token", with_bearer_token(http_request(*client, "GET", url), "abc\r\nX-Evil: 1")},
      {"control character in token", with_bearer_token(http_request(*client, "GET", url), std::string("a\x01", 2))},
      {"DEL in token", with_bearer_token(http_request(*client, "GET", url), "a\x7F")},
      {"NUL in token", with_bearer_token(http_request(*client, "GET", url), std::string("a\0b", 3))},
      {"URL that does not parse", http_request(*client, "GET", "https://exa mple.com:99999/")},
      {"not a URL", http_request(*client, "GET", "")},
      {"method with a space", http_request(*client, "GE T", url)},
      {"header with a line feed", with_header(http_request(*client, "GET", url), "X-A", "1\n2")},
  };
  for (const auto& [name, request] : cases) {
    auto sent = http_send(request);
    ASSERT_FALSE(sent.has_value()) << name;
    EXPECT_EQ(sent.error().kind, FailureKind::other) << name;
    EXPECT_EQ(network_error_message(sent.error()), NETWORK_HICCUP) << name;
    // Only the first two tokens contain abc, so this checks that the failure detail never echoes a
    // rejected token back.
    EXPECT_EQ(sent.error().detail.find("abc"), std::string::npos) << "the token stays out of the text";
  }
}

TEST(HttpRequest, TabIsAllowedInATokenAndTheTokenStaysOutOfTheHeaders) {
  auto client = build_http_client_with({});
  ASSERT_TRUE(client.has_value());
  HttpRequest request = with_bearer_token(http_request(*client, "GET", "https://x.example/"), "a\tb");
  // A tab, unlike the control characters refused in the test above, leaves no problem on the
  // request.
  EXPECT_FALSE(request.problem.has_value());
  // The bearer token is held apart from the headers list, so it never appears among them.
  EXPECT_TRUE(request.headers.empty());
}

TEST(HttpRequest, JsonBodyIsCompactWithItsContentTypeUnlessOneIsSet) {
  auto client = build_http_client_with({});
  ASSERT_TRUE(client.has_value());
  nlohmann::json record = {{"code", "AB 12"}, {"action", "poll"}};
  HttpRequest plain = with_json_body(http_request(*client, "POST", "https://x.example/"), record);
  // The body is dumped without spaces and with keys in sorted order, action before code, as
  // nlohmann::json orders object keys.
  EXPECT_EQ(plain.body, R"({"action":"poll","code":"AB 12"})");
  ASSERT_EQ(plain.headers.size(), 1u);
  EXPECT_EQ(plain.headers[0], Header("Content-Type", "application/json"));

  // A content-type header already set, even in lower case, suppresses the default, so the lookup
  // ignores case and only one header remains.
  HttpRequest typed = with_json_body(
      with_header(http_request(*client, "POST", "https://x.example/"), "content-type", "application/vnd.x+json"),
      record);
  ASSERT_EQ(typed.headers.size(), 1u);
  EXPECT_EQ(typed.headers[0].second, "application/vnd.x+json");
}

}  // namespace
}  // namespace mirelon_dalnik::net
