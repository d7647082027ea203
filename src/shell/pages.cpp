/*
 * Serves the embedded pages: a key is looked up in the page table and its brotli bytes are
 * unpacked into the page text. Each page's Content-Security-Policy is built by adding the table's
 * global and per-page script hashes to the policy's script-src directive.
 */
#include "shell/pages.hpp"

#include <brotli/decode.h>

#include <cstdint>
#include <memory>

namespace mirelon_dalnik::shell {

namespace {

// Decodes one complete brotli stream; none when it is damaged, cut short or followed by more bytes.
std::optional<std::string> brotli_decode(std::string_view stored) {
  // The deleter frees the decoder state on every return path; the nullptr arguments select
  // brotli's default allocator.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  // Creating the decoder can fail, and that is reported as no page.
  if (!state) return std::nullopt;

  std::string page;
  std::size_t in_left = stored.size();
  const auto* in = reinterpret_cast<const std::uint8_t*>(stored.data());
  // Output is drained through this 16 KiB buffer; each round appends whatever the decoder
  // produced, so a page of any size takes several rounds.
  char chunk[16384];
  for (;;) {
    std::size_t out_left = sizeof chunk;
    auto* out = reinterpret_cast<std::uint8_t*>(chunk);
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &out, nullptr);
    // Appended before the result is examined, because a round that ends in success or in needing
    // more output may both have written bytes.
    page.append(chunk, sizeof chunk - out_left);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes after a complete stream reject the whole page.
        if (in_left != 0) return std::nullopt;
        return page;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: it is cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

std::vector<std::string> page_script_hashes(const PageTable& table, std::string_view key) {
  // Global hashes come first, then the key's own; a key absent from page_hashes gets only the
  // global ones.
  std::vector<std::string> hashes = table.global_hashes;
  if (auto it = table.page_hashes.find(std::string(key)); it != table.page_hashes.end())
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  return hashes;
}

std::optional<std::string> content_security_policy(const PageTable& table, std::string_view key,
                                                   const std::optional<std::string>& policy) {
  // Without a policy no header is made, whatever hashes exist.
  if (!policy) return std::nullopt;
  std::string sources;
  // Each hash gets a leading space, so {"'sha256-a'","'sha256-b'"} becomes " 'sha256-a'
  // 'sha256-b'".
  for (const auto& hash : page_script_hashes(table, key)) sources += " " + hash;
  constexpr std::string_view SCRIPT_SRC = "script-src";
  std::string text = *policy;
  // The directive starts the policy or follows a ";" and is followed by white space or its end.
  for (std::size_t at = text.find(SCRIPT_SRC); at != std::string::npos; at = text.find(SCRIPT_SRC, at + 1)) {
    std::size_t before = text.find_last_not_of(' ', at == 0 ? std::string::npos : at - 1);
    // A match counts only when it opens a directive; "script-src-elem" fails the end test below
    // because '-' follows.
    bool starts = at == 0 || before == std::string::npos || text[before] == ';';
    std::size_t end = at + SCRIPT_SRC.size();
    if (!starts || (end < text.size() && text[end] != ' ' && text[end] != ';')) continue;
    // Sources go at the end of the directive, before its ";" or at the end of the text:
    // "script-src 'self'; img-src *" becomes "script-src 'self' 'sha256-a'; img-src *".
    text.insert(text.find(';', end) == std::string::npos ? text.size() : text.find(';', end), sources);
    return text;
  }
  // No directive and no hashes: the policy is returned unchanged.
  if (sources.empty()) return text;
  // "default-src 'self'" becomes "default-src 'self'; script-src 'sha256-a'"; an empty policy
  // becomes "script-src 'sha256-a'".
  return text + (text.empty() ? "" : "; ") + std::string(SCRIPT_SRC) + sources;
}

std::optional<std::string> load_page(const PageTable& table, std::string_view key) {
  // A linear scan in table order; the first entry with the key wins.
  for (const auto& [entry_key, stored] : table.entries)
    if (entry_key == key) return brotli_decode(stored);
  return std::nullopt;
}

}  // namespace mirelon_dalnik::shell
