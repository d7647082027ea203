// The Windows shell started as the program starts it: a shell application with the two windows of
// a small window table and page table on the WebView2 backend. Under Wine there is no WebView2
// runtime, so the start ends in the message box that says so.
#include "shell/shell.hpp"
#include "shell/webview2/webview2_backend.hpp"
#include "window_table.hpp"

namespace {

constexpr std::string_view PAGE = "<!doctype html><title>peer</title>";  // never asked for here

}  // namespace

int wmain() {
  using namespace mirelon_dalnik::shell;
  AppContext context;
  context.config.identity = {"Start Peer", "0.0.1", "test.dalnik.start-peer"};
  context.config.windows = {test::main_definition(), test::hud_definition()};
  context.pages.entries = {{"/main.html", PAGE}, {"/hud.html", PAGE}};
  auto app = Builder().build(std::move(context), make_webview2_backend());
  if (!app) return 2;
  return app->run();
}
