// One page call as a command sees it, answered exactly once.
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "json/json.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::shell {

namespace {
// Answers at most once; an invocation dropped unanswered rejects itself so no promise hangs.
struct OnceResponder {
  std::shared_ptr<Invocation::Responder> inner;
  std::atomic<bool> answered{false};
  void answer(bool ok, std::string text) {
    if (!answered.exchange(true)) inner->answer(ok, std::move(text));
  }
  ~OnceResponder() {
    if (!answered.load()) inner->answer(false, json::quote("the command was dropped without an answer"));
  }
};

struct ResponderHolder : Invocation::Responder {
  std::shared_ptr<OnceResponder> once;
  void answer(bool ok, std::string text) override { once->answer(ok, std::move(text)); }
};
}  // namespace

Invocation::Invocation(std::string command, std::string window_label, nlohmann::json args,
                       std::shared_ptr<Responder> responder)
    : command_(std::move(command)), window_label_(std::move(window_label)), args_(std::move(args)) {
  auto holder = std::make_shared<ResponderHolder>();
  holder->once = std::make_shared<OnceResponder>();
  holder->once->inner = std::move(responder);
  responder_ = std::move(holder);
}

void Invocation::resolve(std::string json_text) const { responder_->answer(true, std::move(json_text)); }
void Invocation::reject(std::string error_text) const { responder_->answer(false, json::quote(error_text)); }

}  // namespace mirelon_dalnik::shell
