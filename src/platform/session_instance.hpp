#pragma once
// One running copy of the program per desktop session: a start either becomes the session's copy
// or reaches the copy that runs and asks it to show itself.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mirelon_dalnik::platform {

// Held by the session's copy for as long as it runs.
class InstanceClaim {
 public:
  virtual ~InstanceClaim() = default;
  // Called, on any thread, each time the program is started again in the session. Set once,
  // before the event loop runs.
  virtual void on_started_again(std::function<void()> handler) = 0;
  // Called, on any thread, when a program of the session (the uninstaller) asks the copy to quit;
  // only where the session has a way to ask. Set once, before the event loop runs.
  virtual void on_quit_asked(std::function<void()> /*handler*/) {}
};

struct SessionInstance {
  enum class Role {
    First,      // this process is the session's copy; `claim` is set
    Reached,    // another copy runs and was asked to show itself
    Unchecked,  // the session offers no means to tell (no session bus): run as the only copy
  };
  Role role = Role::Unchecked;
  std::shared_ptr<InstanceClaim> claim{};
};

// An error says why a copy that runs could not be reached; it begins with this.
inline constexpr std::string_view INSTANCE_NOT_ANSWERED = "the running Mirelon Dalnik did not answer: ";
// An error when the copy that seems to run belongs to another user: it is not handed the start.
inline constexpr std::string_view INSTANCE_OF_OTHER_USER =
    "the session's Mirelon Dalnik name is held by a program of another user, so it was not asked to show itself: ";
using ClaimSessionInstance = std::function<std::expected<SessionInstance, std::string>()>;

}  // namespace mirelon_dalnik::platform
