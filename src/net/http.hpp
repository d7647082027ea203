#pragma once
// The program's shared HTTP client. Copies of the handle are cheap and share one client and
// its connection pool.
#include <expected>
#include <memory>
#include <string>

namespace mirelon_dalnik::net {

struct ClientShared;  // curl share handle and settings

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(std::shared_ptr<ClientShared> shared) : shared_(std::move(shared)) {}
  const std::shared_ptr<ClientShared>& shared() const { return shared_; }
  explicit operator bool() const { return static_cast<bool>(shared_); }

 private:
  std::shared_ptr<ClientShared> shared_;
};

// Builds the client with the program's connection settings; the error describes what failed.
std::expected<HttpClient, std::string> build_http_client();

}  // namespace mirelon_dalnik::net
