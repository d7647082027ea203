#pragma once
// Replaces a file's contents all or nothing: a fresh temporary file beside it is written, flushed
// to the disk and renamed over it, so a failure or a crash at any moment leaves either the old
// file or the new one, whole.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirelon_dalnik {

// On failure: the system's reason ("No space left on device"); the old file is untouched and no
// temporary file is left.
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

}  // namespace mirelon_dalnik
