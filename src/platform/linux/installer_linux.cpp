#include "platform/linux/installer_linux.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace mirelon_dalnik::platform {
namespace {

class LinuxInstallerService final : public InstallerService {
 public:
  std::expected<void, std::string> available() const override {
    return std::unexpected(std::string(NO_INSTALLER_ON_LINUX));
  }

  std::expected<std::filesystem::path, std::string> temp_dir() const override {
    std::error_code ec;
    auto path = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected("no temporary folder: " + ec.message());
    return path;
  }

  std::optional<std::string> system_root() const override { return std::nullopt; }

  // The kernel's copy of our argument vector: NUL-terminated strings, the program path first.
  std::vector<std::string> own_arguments() const override {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
      auto end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      arguments.emplace_back(all, start, end - start);
      start = end + 1;
    }
    if (!arguments.empty()) arguments.erase(arguments.begin());
    return arguments;
  }

  std::expected<void, std::string> start_and_exit(const InstallerCommand&, const std::function<void()>&) override {
    return std::unexpected(std::string(NO_INSTALLER_ON_LINUX));
  }
};

}  // namespace

std::shared_ptr<InstallerService> make_linux_installer_service() { return std::make_shared<LinuxInstallerService>(); }

}  // namespace mirelon_dalnik::platform
