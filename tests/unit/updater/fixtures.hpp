#pragma once
// Test fixtures made at test time with the real tools: minisign key pairs and signatures, an NSIS
// installer (makensis) and an MSI package (wixl).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mirelon_dalnik::update::testing {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a program with arguments (no shell), its output in `log`; true when it exits with 0.
bool run_tool(const std::vector<std::string>& argv, const std::filesystem::path& log);

Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);
std::string base64(const Bytes& bytes);
std::string base64(std::string_view text);

// A throwaway minisign key pair without a password, made by `minisign -G`.
class MinisignKey {
 public:
  MinisignKey(const std::filesystem::path& dir, const std::string& name);
  // Base64 of the public-key file, as the updater settings hold it.
  std::string public_key_base64() const;
  // Base64 of the signature file of `data`: pre-hashed by default, or minisign's legacy mode.
  std::string sign(const Bytes& data, bool legacy = false, const std::string& trusted_comment = "test release") const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path public_key_;
  std::filesystem::path secret_key_;
};

// A small real NSIS installer and a real MSI package.
Bytes make_nsis_installer(const std::filesystem::path& dir);
Bytes make_msi_package(const std::filesystem::path& dir);

}  // namespace mirelon_dalnik::update::testing
