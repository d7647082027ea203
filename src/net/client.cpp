// The shared client: libcurl's start, the CA store it trusts and the proxies it goes through.
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include "config/settings.hpp"
#include "net/http_internal.hpp"

namespace mirelon_dalnik::net {
namespace {

#ifndef _WIN32
// OpenSSL's exit-time clean-up frees the locks that a worker still inside a transfer may hold (the
// worker pool is never joined), so it is turned off before libcurl starts OpenSSL. Looked up at run
// time: libcurl links OpenSSL, the program does not.
void keep_openssl_until_exit() {
  using InitCrypto = int (*)(std::uint64_t, const void*);
  constexpr std::uint64_t OPENSSL_INIT_NO_ATEXIT = 0x00080000;
  if (auto init = reinterpret_cast<InitCrypto>(::dlsym(RTLD_DEFAULT, "OPENSSL_init_crypto")))
    init(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
#endif

std::expected<void, std::string> init_curl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] {
#ifndef _WIN32
    keep_openssl_until_exit();
#endif
    result = curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  if (result != CURLE_OK) return std::unexpected(std::string("libcurl: ") + curl_easy_strerror(result));
  return {};
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read the CA bundle " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string libcurl_default_ca_file() {
  CURL* easy = curl_easy_init();
  if (!easy) return {};
  char* path = nullptr;
  std::string result;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path) result = path;
  curl_easy_cleanup(easy);
  return result;
}

std::string environment(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

}  // namespace

ProxySettings proxy_settings_from_environment() {
  return {
      .all = environment("ALL_PROXY", "all_proxy"),
      .http = environment("HTTP_PROXY", "http_proxy"),
      .https = environment("HTTPS_PROXY", "https_proxy"),
      .no_proxy = environment("NO_PROXY", "no_proxy"),
  };
}

std::expected<HttpClient, std::string> build_http_client() {
  ClientOptions options;
  options.proxies = proxy_settings_from_environment();
  options.extra_ca_file = std::string(config::EXTRA_CA_FILE);
  return build_http_client_with(std::move(options));
}

std::expected<HttpClient, std::string> build_http_client_with(ClientOptions options) {
  if (auto ready = init_curl(); !ready) return std::unexpected(ready.error());
  auto shared = std::make_shared<ClientShared>();
  if (!options.extra_ca_file.empty()) {
    // libcurl takes either a CA file or a blob; the blob carries both so the system store counts.
    std::string system_file = options.system_ca_file.empty() ? libcurl_default_ca_file() : options.system_ca_file;
    if (!system_file.empty()) {
      auto system = read_file(system_file);
      if (!system) return std::unexpected(system.error());
      shared->ca_blob = std::move(*system);
      shared->ca_blob += '\n';
    }
    auto extra = read_file(options.extra_ca_file);
    if (!extra) return std::unexpected(extra.error());
    shared->ca_blob += *extra;
  }
  for (const auto& entry : options.connect_to) {
    curl_slist* list = curl_slist_append(shared->connect_to, entry.c_str());
    if (!list) return std::unexpected("libcurl: out of memory");
    shared->connect_to = list;
  }
  shared->options = std::move(options);
  return HttpClient(std::move(shared));
}

}  // namespace mirelon_dalnik::net
