#pragma once
// A scriptable installer service for tests: it records what it would start instead of ending
// the process.
#include "base/guarded.hpp"
#include "platform/installer.hpp"

namespace mirelon_dalnik::platform {

class FakeInstallerService final : public InstallerService {
 public:
  struct Started {
    InstallerCommand command;
    bool cleaned_up = false;  // clean-up ran, after the start
  };

  explicit FakeInstallerService(std::filesystem::path temp_dir) : temp_dir_(std::move(temp_dir)) {}

  // Scripting, before use.
  void refuse(std::string text) { refusal_ = std::move(text); }
  // The system refuses to start the installer (policy, antivirus): start_and_exit fails.
  void fail_start(std::string text) { start_failure_ = std::move(text); }
  void set_system_root(std::optional<std::string> root) { system_root_ = std::move(root); }
  void set_own_arguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

  std::vector<Started> started() const;

  std::expected<void, std::string> available() const override;
  std::expected<std::filesystem::path, std::string> temp_dir() const override { return temp_dir_; }
  std::optional<std::string> system_root() const override { return system_root_; }
  std::vector<std::string> own_arguments() const override { return arguments_; }
  std::expected<void, std::string> start_and_exit(const InstallerCommand& command,
                                                  const std::function<void()>& clean_up) override;

 private:
  std::filesystem::path temp_dir_;
  std::optional<std::string> refusal_;
  std::optional<std::string> start_failure_;
  std::optional<std::string> system_root_;
  std::vector<std::string> arguments_;
  mutable Guarded<std::vector<Started>> started_;
};

}  // namespace mirelon_dalnik::platform
