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

// Rendered pages are read byte for byte from the build's output directory.
std::string rendered(std::string_view name) {
  return read_file(std::string(DALNIK_RENDERED_PAGES_DIR) + "/" + std::string(name));
}

// The content-security source of the one inline script of a rendered page, from openssl.
std::string inline_script_hash(std::string_view file) {
  std::string page = rendered(file);
  // Adding 8 skips the <script> tag itself; this relies on the page having exactly one script tag
  // without attributes.
  auto start = page.find("<script>") + 8;
  std::string script = page.substr(start, page.find("</script>", start) - start);
  std::string path = ::testing::TempDir() + "/script-" + std::string(file);
  // The script goes to a temporary file so openssl hashes exactly its bytes.
  std::ofstream(path, std::ios::binary) << script;
  // base64 -w0 keeps the digest on one line, so no newline ends up inside the quoted source.
  std::string command = "openssl dgst -sha256 -binary " + path + " | base64 -w0";
  std::string digest;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe)) digest += buffer;
    ::pclose(pipe);
  }
  // Shaped as a CSP hash source, 'sha256-' plus the digest in quotes, to match what the table
  // stores.
  return "'sha256-" + digest + "'";
}

TEST(PageTable, HoldsTheTwoPagesEachWithTheHashOfItsScript) {
  shell::PageTable table = config::make_page_table();
  // Exactly two pages, settings first; no hash applies to every page, and each page carries only
  // the hash of its own inline script.
  ASSERT_EQ(table.entries.size(), 2u);
  EXPECT_EQ(table.entries[0].first, "/settings.html");
  EXPECT_EQ(table.entries[1].first, "/hud.html");
  EXPECT_THAT(table.global_hashes, IsEmpty());
  EXPECT_THAT(table.page_hashes,
              ::testing::UnorderedElementsAre(
                  Pair("/settings.html", ::testing::ElementsAre(inline_script_hash("settings.html"))),
                  Pair("/hud.html", ::testing::ElementsAre(inline_script_hash("hud.html")))));
}

// A policy of nullopt stands for a page served without any policy, which must stay without one.
struct PolicyCase {
  std::optional<std::string> policy;
  std::string key;
  std::optional<std::string> expected;
};

TEST(PageTable, ThePolicyOfAPageCarriesItsHashesInScriptSrc) {
  shell::PageTable table;
  table.global_hashes = {"'g'"};
  table.page_hashes = {{"/a.html", {"'a1'", "'a2'"}}};
  // Hashes go into script-src, global ones first: an empty script-src on /a.html becomes
  // script-src 'g' 'a1' 'a2', a page with no entry (/b.html) gets only 'g', a missing script-src
  // is appended at the end, and script-src-elem is not taken for script-src.
  const PolicyCase cases[] = {
      {std::nullopt, "/a.html", std::nullopt},
      {"default-src 'none'; script-src; frame-src 'none'", "/a.html",
       "default-src 'none'; script-src 'g' 'a1' 'a2'; frame-src 'none'"},
      {"script-src 'self'", "/b.html", "script-src 'self' 'g'"},
      {"default-src 'none'; worker-src 'none'", "/a.html",
       "default-src 'none'; worker-src 'none'; script-src 'g' 'a1' 'a2'"},
      {"default-src 'none'; script-src-elem 'none'", "/b.html",
       "default-src 'none'; script-src-elem 'none'; script-src 'g'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::content_security_policy(table, c.key, c.policy), c.expected) << c.policy.value_or("none");
}

TEST(PageTable, UnpacksEachPageToExactlyTheRenderedText) {
  shell::PageTable table = config::make_page_table();
  for (auto [key, file] : {std::pair{"/settings.html", "settings.html"}, std::pair{"/hud.html", "hud.html"}}) {
    SCOPED_TRACE(key);
    std::string expected = rendered(file);
    ASSERT_FALSE(expected.empty());
    auto page = shell::load_page(table, key);
    ASSERT_TRUE(page.has_value());
    // Sizes are compared first so a mismatch shows two lengths rather than two whole pages.
    EXPECT_EQ(page->size(), expected.size());
    EXPECT_TRUE(*page == expected);
    // Stored compressed: smaller than the text it unpacks to.
    auto stored = std::ranges::find(table.entries, std::string(key), [](const auto& e) { return e.first; })->second;
    EXPECT_LT(stored.size(), expected.size());
  }
}

TEST(PageTable, FindsNothingElse) {
  shell::PageTable table = config::make_page_table();
  // Keys must match exactly: a changed case, a trailing or doubled slash, a query, a missing
  // leading slash or a non-page asset all miss.
  for (std::string_view key : {"/index.html", "/", "", "settings.html", "hud.html", "/settings.html/", "/Settings.html",
                               "/hud.htm", "/hud.html?x=1", "//hud.html", "/bridge/core.js"})
    EXPECT_FALSE(shell::load_page(table, key).has_value()) << key;
}

TEST(PageTable, AStreamThatDoesNotDecompressIsNotFound) {
  std::string_view good = config::make_page_table().entries[1].second;
  std::string trailing = std::string(good) + "x";
  std::string flipped(good);
  // Changes the middle byte of an otherwise good stream.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  shell::PageTable table;
  table.entries = {
      {"/empty.html", ""},          {"/text.html", "<!doctype html>"}, {"/cut.html", good.substr(0, good.size() / 2)},
      {"/trailing.html", trailing}, {"/flipped.html", flipped},        {"/good.html", good}};
  // Only the intact stream loads; empty input, raw text, a stream cut in half, one with a byte
  // appended and one with a changed byte are all reported as not found rather than as partial
  // text.
  for (const auto& [key, bytes] : table.entries)
    EXPECT_EQ(shell::load_page(table, key).has_value(), key == "/good.html") << key;
}

TEST(PageTable, ServesFromSeveralThreadsAtOnceEachIntoItsOwnBuffer) {
  const shell::PageTable table = config::make_page_table();
  const std::string expected = rendered("settings.html");
  std::vector<std::optional<std::string>> pages(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of pages, and the table is const, so the only shared
  // state is the table being read.
  for (auto& page : pages) threads.emplace_back([&] { page = shell::load_page(table, "/settings.html"); });
  for (auto& t : threads) t.join();
  for (const auto& page : pages) EXPECT_TRUE(page == expected);
}

}  // namespace
}  // namespace mirelon_dalnik
