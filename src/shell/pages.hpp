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

}  // namespace mirelon_dalnik::shell
