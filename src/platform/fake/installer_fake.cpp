/*
 * Answers availability and starts from scripted texts, and records each start with its clean-up
 * instead of exiting.
 */
#include "platform/fake/installer_fake.hpp"

namespace mirelon_dalnik::platform {

std::vector<FakeInstallerService::Started> FakeInstallerService::started() const {
  return *started_.lock_checked("fake installer starts");
}

std::expected<void, std::string> FakeInstallerService::available() const {
  if (refusal_) return std::unexpected(*refusal_);
  return {};
}

std::expected<void, std::string> FakeInstallerService::start_and_exit(const InstallerCommand& command,
                                                                      const std::function<void()>& clean_up) {
  if (refusal_) return std::unexpected(*refusal_);
  if (start_failure_) return std::unexpected(*start_failure_);
  // The refusal is checked before the start failure, so with both set the refusal's text comes
  // back; cleaned_up records whether a non-empty clean-up was passed, which then runs after the
  // record is stored.
  started_.lock_checked("fake installer starts")->push_back({command, static_cast<bool>(clean_up)});
  if (clean_up) clean_up();
  return {};
}

}  // namespace mirelon_dalnik::platform
