// The whole Windows program on the headless shell in place of WebView2, for the tests under Wine:
// the same parts, services and start-up as mirelon-dalnik.exe, pointed at a local stand-in.
//
//   headless_program [--connect-to HOST:PORT:ADDRESS:PORT]... [--update-key BASE64] [--quit-event NAME]
//                    [--window-log FILE]
//
// --connect-to   both HTTPS clients reach HOST:PORT at ADDRESS:PORT (the names stay the built-in
//                ones, so TLS checks them); the test CA is the build's DALNIK_EXTRA_CA_FILE
// --update-key   the minisign public key (base64 of its file) that releases are checked against
// --quit-event   a named event; once it is set the tray menu's "quit" is chosen
// --window-log   each operation on a window ("main show", "main focus", ...) is appended to FILE
//                as a line of its own, as it happens
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/windows_parts.hpp"
#include "config/app_config.hpp"
#include "config/app_context.hpp"
#include "config/settings.hpp"
#include "platform/windows/folders_win32.hpp"
#include "platform/windows/win32_text.hpp"
#include "shell/headless/headless.hpp"

namespace {

using namespace mirelon_dalnik;

struct Arguments {
  std::vector<std::string> connect_to;
  std::string update_key;
  std::wstring quit_event;
  std::wstring window_log;
};

bool parse(int argc, wchar_t** argv, Arguments& out) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::wstring name = argv[i];
    auto value = platform::windows::to_utf8(argv[i + 1]);
    if (!value) return false;
    if (name == L"--connect-to")
      out.connect_to.push_back(*value);
    else if (name == L"--update-key")
      out.update_key = *value;
    else if (name == L"--quit-event")
      out.quit_event = argv[i + 1];
    else if (name == L"--window-log")
      out.window_log = argv[i + 1];
    else
      return false;
  }
  return argc % 2 == 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Arguments args;
  if (!parse(argc, argv, args)) {
    std::fputs("headless_program: unknown arguments\n", stderr);
    return 2;
  }
  shell::headless::Options options;
  // Preferences where the WebView2 shell keeps them.
  auto config_dir = platform::windows::roaming_app_data_dir();
  if (!config_dir) {
    std::fprintf(stderr, "headless_program: %s\n", config_dir.error().c_str());
    return 2;
  }
  options.config_dir = *config_dir;
  if (!args.window_log.empty()) {
    auto log = std::make_shared<std::ofstream>(std::filesystem::path(args.window_log), std::ios::app);
    if (!*log) {
      std::fputs("headless_program: the window log cannot be opened\n", stderr);
      return 2;
    }
    options.on_operation = [log](const std::string& label, const std::string& operation) {
      *log << label << ' ' << operation << std::endl;
    };
  }

  static std::atomic<shell::headless::HeadlessBackend*> backend = nullptr;
  net::ClientOptions connection;
  connection.proxies = net::proxy_settings_from_environment();
  connection.extra_ca_file = std::string(config::EXTRA_CA_FILE);
  connection.connect_to = args.connect_to;
  auto parts = backends::windows_parts(
      [options] {
        auto made = std::make_unique<shell::headless::HeadlessBackend>(options);
        backend = made.get();
        return made;
      },
      connection);
  if (!args.update_key.empty()) {
    parts.build_app_context = [key = args.update_key](shell::PageTable pages) {
      auto context = config::build_app_context(std::move(pages));
      context.config.plugins[std::string(config::UPDATER_PLUGIN)][std::string(config::UPDATER_PUBKEY_KEY)] = key;
      return context;
    };
  }
  if (!args.quit_event.empty()) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, args.quit_event.c_str());
    if (!event) {
      std::fprintf(stderr, "headless_program: no quit event (error %lu)\n", GetLastError());
      return 2;
    }
    std::thread([event] {
      WaitForSingleObject(event, INFINITE);
      while (!backend.load()) Sleep(10);
      backend.load()->wait_started();
      backend.load()->click_menu("dalnik", "quit");
    }).detach();
  }
  return app::run_program(parts);
}
