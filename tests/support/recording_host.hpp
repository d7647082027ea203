#pragma once
// A window host for backend tests: records close requests (keeping the window while keep_open
// holds), window events, the page's messages and page changes, and refuses every navigation.
#include <algorithm>
#include <string>
#include <vector>

#include "shell/backend.hpp"

namespace mirelon_dalnik::shell::test {

struct RecordingHost : WindowHost {
  bool keep_open = true;
  int close_requests = 0;
  int pages_gone = 0;
  std::vector<WindowEvent::Kind> events;
  std::vector<std::string> messages;
  std::vector<std::string> sender_urls;
  bool on_close_requested() override {
    ++close_requests;
    return keep_open;
  }
  void on_event(WindowEvent::Kind kind) override { events.push_back(kind); }
  void on_page_message(const std::string& message) override { messages.push_back(message); }
  void on_top_page_message(const std::string& message, const std::string& page_url) override {
    messages.push_back(message);
    sender_urls.push_back(page_url);
  }
  NavigationDecision on_navigation(const NavigationRequest&) override { return NavigationDecision::Refuse; }
  void on_page_gone() override { ++pages_gone; }
  bool saw(WindowEvent::Kind kind) const { return std::find(events.begin(), events.end(), kind) != events.end(); }
};

}  // namespace mirelon_dalnik::shell::test
