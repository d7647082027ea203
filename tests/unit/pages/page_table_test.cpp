// The embedded page table: what each key unpacks to, what is not found, damaged streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "config/embedded.hpp"

namespace mirelon_dalnik {
namespace {

using ::testing::IsEmpty;
using ::testing::Pair;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string rendered(std::string_view name) {
  return read_file(std::string(DALNIK_RENDERED_PAGES_DIR) + "/" + std::string(name));
}

TEST(PageTable, HoldsTheTwoPagesAndNoContentSecurityHashes) {
  shell::PageTable table = config::make_page_table();
  ASSERT_EQ(table.entries.size(), 2u);
  EXPECT_EQ(table.entries[0].first, "/settings.html");
  EXPECT_EQ(table.entries[1].first, "/hud.html");
  EXPECT_THAT(table.global_hashes, IsEmpty());
  EXPECT_THAT(table.page_hashes, IsEmpty());
}

TEST(PageTable, UnpacksEachPageToExactlyTheRenderedText) {
  shell::PageTable table = config::make_page_table();
  for (auto [key, file] : {std::pair{"/settings.html", "settings.html"}, std::pair{"/hud.html", "hud.html"}}) {
    SCOPED_TRACE(key);
    std::string expected = rendered(file);
    ASSERT_FALSE(expected.empty());
    auto page = shell::load_page(table, key);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->size(), expected.size());
    EXPECT_TRUE(*page == expected);
    // Stored compressed: smaller than the text it unpacks to.
    auto stored = std::ranges::find(table.entries, std::string(key), [](const auto& e) { return e.first; })->second;
    EXPECT_LT(stored.size(), expected.size());
  }
}

TEST(PageTable, FindsNothingElse) {
  shell::PageTable table = config::make_page_table();
  for (std::string_view key : {"/index.html", "/", "", "settings.html", "hud.html", "/settings.html/", "/Settings.html",
                               "/hud.htm", "/hud.html?x=1", "//hud.html", "/bridge/core.js"})
    EXPECT_FALSE(shell::load_page(table, key).has_value()) << key;
}

TEST(PageTable, AStreamThatDoesNotDecompressIsNotFound) {
  std::string_view good = config::make_page_table().entries[1].second;
  std::string trailing = std::string(good) + "x";
  std::string flipped(good);
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  shell::PageTable table;
  table.entries = {
      {"/empty.html", ""},          {"/text.html", "<!doctype html>"}, {"/cut.html", good.substr(0, good.size() / 2)},
      {"/trailing.html", trailing}, {"/flipped.html", flipped},        {"/good.html", good}};
  for (const auto& [key, bytes] : table.entries)
    EXPECT_EQ(shell::load_page(table, key).has_value(), key == "/good.html") << key;
}

TEST(PageTable, ServesFromSeveralThreadsAtOnceEachIntoItsOwnBuffer) {
  const shell::PageTable table = config::make_page_table();
  const std::string expected = rendered("settings.html");
  std::vector<std::optional<std::string>> pages(4);
  std::vector<std::thread> threads;
  for (auto& page : pages) threads.emplace_back([&] { page = shell::load_page(table, "/settings.html"); });
  for (auto& t : threads) t.join();
  for (const auto& page : pages) EXPECT_TRUE(page == expected);
}

}  // namespace
}  // namespace mirelon_dalnik
