/*
 * Converts the generated embedded constants into shell types: the page table with each page's
 * script hashes, and the default window icon as an RGBA picture.
 */
#include "config/embedded.hpp"

#include <ranges>

namespace mirelon_dalnik::config {

shell::PageTable make_page_table() {
  shell::PageTable table;
  for (const auto& page : STORED_PAGES) {
    table.entries.emplace_back(std::string(page.key), page.bytes);
    auto& hashes = table.page_hashes[std::string(page.key)];
    // Empty pieces from repeated spaces are skipped.
    for (auto word : std::views::split(page.script_hashes, ' '))
      if (!word.empty()) hashes.emplace_back(word.begin(), word.end());
  }
  return table;
}

shell::Image default_window_icon() {
  return {DEFAULT_WINDOW_ICON_SIZE, DEFAULT_WINDOW_ICON_SIZE, {DEFAULT_WINDOW_ICON.begin(), DEFAULT_WINDOW_ICON.end()}};
}

}  // namespace mirelon_dalnik::config
