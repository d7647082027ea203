#pragma once
// Folders the system names for this user and this process.
#include <expected>
#include <filesystem>
#include <string>

namespace mirelon_dalnik::platform::windows {

// The user's roaming application-data folder (%APPDATA%), as UTF-8.
std::expected<std::string, std::string> roaming_app_data_dir();

// The user's local (not roaming) application-data folder (%LOCALAPPDATA%), as UTF-8.
std::expected<std::string, std::string> local_app_data_dir();

// The system's temporary folder, without a trailing separator.
std::expected<std::filesystem::path, std::string> temp_folder();

// The full path of the running executable, however long.
std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace mirelon_dalnik::platform::windows
