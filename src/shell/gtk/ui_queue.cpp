#include "shell/gtk/gtk_internal.hpp"

namespace mirelon_dalnik::shell::gtk {

void UiQueue::post(std::function<void()> job) {
  bool start = false;
  {
    auto state = state_.lock_checked("UI queue");
    state->jobs.push_back(std::move(job));
    start = !std::exchange(state->scheduled, true);
  }
  if (start) {
    // The source holds the queue alive until it is removed. g_idle_add_full is safe from any
    // thread and wakes the loop.
    g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, new std::shared_ptr<UiQueue>(shared_from_this()),
                    [](gpointer p) { delete static_cast<std::shared_ptr<UiQueue>*>(p); });
  }
}

gboolean UiQueue::drain(gpointer self) {
  auto& queue = **static_cast<std::shared_ptr<UiQueue>*>(self);
  std::function<void()> job;
  {
    auto state = queue.state_.lock_checked("UI queue");
    if (state->jobs.empty()) {
      state->scheduled = false;
      return G_SOURCE_REMOVE;
    }
    job = std::move(state->jobs.front());
    state->jobs.pop_front();
  }
  job();
  return G_SOURCE_CONTINUE;
}

}  // namespace mirelon_dalnik::shell::gtk
