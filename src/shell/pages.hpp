#pragma once
// The embedded pages: a fixed map from page key ("/settings.html") to its compressed bytes.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirelon_dalnik::shell {

struct PageTable {
  std::vector<std::pair<std::string, std::string_view>> entries;  // key -> stored (brotli) bytes, in table order
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
};

// The unpacked page for a key, or none when the key has no entry or does not decompress.
std::optional<std::string> load_page(const PageTable& table, std::string_view key);

// The content-security hashes of a page: the global ones, then the key's own.
std::vector<std::string> page_script_hashes(const PageTable& table, std::string_view key);

// The Content-Security-Policy of a page: `policy` with the page's hashes added to its
// "script-src" directive (one is made when it has none); none when there is no policy.
std::optional<std::string> content_security_policy(const PageTable& table, std::string_view key,
                                                   const std::optional<std::string>& policy);

}  // namespace mirelon_dalnik::shell
