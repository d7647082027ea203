// The whole Windows program on the headless shell in place of WebView2, for the tests under Wine:
// the same parts, services and start-up as mirelon-dalnik.exe, pointed at a local stand-in.
//
//   headless_program [--connect-to HOST:PORT:ADDRESS:PORT]... [--update-key BASE64] [--quit-event NAME]
//                    [--window-log FILE] [--identifier ID] [--check-event NAME --check-log FILE]
//
// --connect-to   both HTTPS clients reach HOST:PORT at ADDRESS:PORT (the names stay the built-in
//                ones, so TLS checks them); the test CA is the build's DALNIK_EXTRA_CA_FILE
// --update-key   the minisign public key (base64 of its file) that releases are checked against
// --quit-event   a named event; once it is set the tray menu's "quit" is chosen
// --window-log   each operation on a window ("main show", "main focus", ...) is appended to FILE
//                as a line of its own, as it happens
// --identifier   the application identifier in place of the built-in one, as a build with another
//                DALNIK_APP_IDENTIFIER has it (its preferences folder and its session window)
// --check-event  a named event; once it is set the settings page's "Check now" is clicked, and
// --check-log    FILE gets the answer ("resolved JSON" or "rejected JSON") and then "tray present"
//                or "tray removed", written whole
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/windows_parts.hpp"
#include "config/app_config.hpp"
#include "config/app_context.hpp"
#include "config/settings.hpp"
#include "platform/windows/folders_win32.hpp"
#include "platform/windows/session_instance_win32.hpp"
#include "platform/windows/win32_text.hpp"
#include "shell/headless/headless.hpp"

namespace {

using namespace mirelon_dalnik;

std::atomic<shell::headless::HeadlessBackend*> backend = nullptr;

struct Arguments {
  std::vector<std::string> connect_to;
  std::string update_key;
  std::wstring quit_event;
  std::wstring window_log;
  std::string identifier;
  std::wstring check_event;
  std::wstring check_log;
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
    else if (name == L"--identifier")
      out.identifier = *value;
    else if (name == L"--check-event")
      out.check_event = argv[i + 1];
    else if (name == L"--check-log")
      out.check_log = argv[i + 1];
    else
      return false;
  }
  return argc % 2 == 1 && out.check_event.empty() == out.check_log.empty();
}

// Runs `job` on a thread of its own once the named event is set and the program has started.
bool when_signalled(const std::wstring& name, std::function<void(shell::headless::HeadlessBackend&)> job) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (!event) {
    std::fprintf(stderr, "headless_program: no event %ls (error %lu)\n", name.c_str(), GetLastError());
    return false;
  }
  std::thread([event, job = std::move(job)] {
    WaitForSingleObject(event, INFINITE);
    while (!backend.load()) Sleep(10);
    backend.load()->wait_started();
    job(*backend.load());
  }).detach();
  return true;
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
  parts.build_app_context = [key = args.update_key, identifier = args.identifier](shell::PageTable pages) {
    auto context = config::build_app_context(std::move(pages));
    if (!key.empty())
      context.config.plugins[std::string(config::UPDATER_PLUGIN)][std::string(config::UPDATER_PUBKEY_KEY)] = key;
    if (!identifier.empty()) context.config.identity.identifier = identifier;
    return context;
  };
  if (!args.identifier.empty())
    parts.claim_session_instance = [identifier = args.identifier] {
      return platform::claim_win32_session_instance(identifier);
    };
  if (!args.quit_event.empty() &&
      !when_signalled(args.quit_event, [](auto& program) { program.click_menu("dalnik", "quit"); }))
    return 2;
  if (!args.check_event.empty() && !when_signalled(args.check_event, [log = args.check_log](auto& program) {
        auto answer = program.invoke("main", "check_for_updates").get();
        auto tray = program.tray("dalnik");
        std::wstring part = log + L".part";
        std::ofstream(std::filesystem::path(part), std::ios::trunc)
            << (answer.ok ? "resolved " : "rejected ") << answer.json_text << "\n"
            << (tray && !tray->removed ? "tray present" : "tray removed") << "\n";
        MoveFileExW(part.c_str(), log.c_str(), MOVEFILE_REPLACE_EXISTING);
      }))
    return 2;
  return app::run_program(parts);
}
