/*
 * Starts and keeps alive the process's single WebView2 environment, and hands windows, tray icons
 * and the UI loop to the shell. The environment moves from None to Creating to Ready, or to
 * Failed. While it is Creating, windows wait in a list that environment_done runs once creation
 * succeeds. When the browser process ends, restart_browser makes a new environment up to three
 * times and then gives every window its webview again. A failure after the start is written to
 * standard error, shown once in a message box, and ends the loop with the fatal exit code.
 */
#include "shell/webview2/webview2_backend.hpp"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>

#include "base/fatal.hpp"
#include "platform/windows/folders_win32.hpp"
#include "platform/windows/tray_win32.hpp"
#include "platform/windows/win32_text.hpp"
#include "shell/webview2/webview2_internal.hpp"

namespace mirelon_dalnik::shell {
namespace webview2 {

namespace {

namespace win = platform::windows;

// The loader is searched for only beside the executable and in System32, so the loader-missing
// message tells the user to reinstall the program.
constexpr const wchar_t* LOADER_DLL = L"WebView2Loader.dll";
constexpr const wchar_t* RUNTIME_URL = L"https://developer.microsoft.com/microsoft-edge/webview2/";
// These prefixes begin the reasons returned to the shell; the user sees the wide messages built
// below instead.
constexpr std::string_view RUNTIME_MISSING = "The Microsoft Edge WebView2 Runtime is not installed.";
constexpr std::string_view LOADER_MISSING = "WebView2Loader.dll cannot be loaded: ";
constexpr std::string_view ENVIRONMENT_FAILED = "The WebView2 environment could not be created: ";
constexpr std::string_view RUNTIME_FAILED = "webview2: the runtime failed to make ";
constexpr std::string_view NO_USER_DATA = "No folder for the webview's data: ";
// The folder of the webview's own data, inside the program's folder under the local
// application-data folder.
constexpr const wchar_t* USER_DATA_FOLDER = L"WebView2";
// The HUD plays its tones without ever getting a user gesture; the one extra browser argument.
constexpr const wchar_t* BROWSER_ARGUMENTS = L"--autoplay-policy=no-user-gesture-required";
// The SDK's own runtime version, which the loader compares the installed runtime with.
constexpr const wchar_t* TARGET_BROWSER_VERSION = DALNIK_WEBVIEW2_TARGET_VERSION;
// A browser that ends is made again this often, this long apart, before the user is told.
constexpr int BROWSER_RESTARTS = 3;
// Applies only to the second and later tries; the first new environment is posted at once.
constexpr DWORD BROWSER_RESTART_PAUSE_MS = 1000;
// end_windows from another thread polls every 10 ms, so it gives up after about 500 polls.
constexpr int END_WAIT_MS = 5000;
// Creating the environment gives this result when no runtime is found, and it picks the
// runtime-missing message over the general one.
constexpr HRESULT FILE_NOT_FOUND = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using AvailableVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// COM string getters hand out memory that their caller frees with CoTaskMemFree, so the copy is
// allocated the same way. For L"ab" it copies 3 characters, terminator included, which is 6 bytes.
// It returns null when allocation fails.
LPWSTR co_copy(const wchar_t* text) {
  const std::size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy) std::memcpy(copy, text, bytes);
  return copy;
}

// The environment's options: the browser arguments and the SDK's version; nothing else is set.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions {
 public:
  // Answers only IUnknown and the options interface; *out is cleared first, so a refusal leaves it
  // null.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  // The destructor is private, so only the last Release can delete the object.
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return give(value, BROWSER_ARGUMENTS);
  }
  // The options are fixed, so every setter refuses.
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(value, L""); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return give(value, TARGET_BROWSER_VERSION);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  // Single sign-on with the system account is always reported off.
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

 private:
  ~EnvironmentOptions() = default;
  // Turns a null out-pointer into E_POINTER and a failed copy into E_OUTOFMEMORY.
  static HRESULT give(LPWSTR* value, const wchar_t* text) {
    if (!value) return E_POINTER;
    *value = co_copy(text);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  // Starts at 1 for the creator's reference, which the adopting Com at the environment's creation
  // takes over.
  std::atomic<ULONG> count_{1};
};

// Gives the system text followed by the code in hex, for example "... [0x80070002]". The cast
// makes a negative HRESULT print as eight digits, and 16 bytes holds the 11 characters needed.
std::string hresult_text(HRESULT result) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(result));
  return win::system_error_text(static_cast<std::uint32_t>(result)) + " [" + hex + "]";
}

std::wstring loader_missing_message(std::wstring_view title) {
  std::wstring text(title);
  text += L" cannot start: its file WebView2Loader.dll is missing or damaged.\n\nInstall ";
  text += title;
  text += L" again.";
  return text;
}

std::wstring environment_failed_message(std::wstring_view title) {
  std::wstring text(title);
  text +=
      L" could not start the Microsoft Edge WebView2 Runtime that shows its windows.\n\nInstalling the runtime "
      L"again from ";
  text += RUNTIME_URL;
  text += L" may help.";
  return text;
}

// With no owner window, topmost and foreground, the box is seen even before any window of the
// program exists.
void tell_user(std::wstring_view title, const std::wstring& text) {
  std::wstring caption(title);
  MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

// %LOCALAPPDATA%\<program name>\WebView2, named after the executable as the other platform names
// its webview data after the program.
std::expected<std::wstring, std::string> user_data_folder() {
  // Each failing step is reported with the NO_USER_DATA prefix.
  auto local = win::local_app_data_dir();
  if (!local) return std::unexpected(std::string(NO_USER_DATA) + local.error());
  auto exe = win::executable_path();
  if (!exe) return std::unexpected(std::string(NO_USER_DATA) + exe.error());
  auto folder = win::to_wide(*local);
  if (!folder) return std::unexpected(std::string(NO_USER_DATA) + "the path is not valid UTF-8");
  return (std::filesystem::path(*folder) / exe->stem() / USER_DATA_FOLDER).native();
}

// Completion of an environment creation, on the UI thread.
void environment_done(const std::shared_ptr<Runtime>& runtime, HRESULT result, ICoreWebView2Environment* created) {
  Environment& env = runtime->environment;
  // On failure the waiting windows are dropped. During a restart the creation is retried, or given
  // up, through restart_browser; at the start it ends the program instead.
  if (FAILED(result) || !created) {
    env.waiting.clear();
    if (runtime->browser_restarts > 0) {
      // A new browser after the old one ended: tried again, or given up on.
      env.state = Environment::State::None;
      restart_browser(runtime);
      return;
    }
    // A success that produced no environment is reported as E_POINTER.
    runtime_failed(runtime, "the environment", FAILED(result) ? result : E_POINTER);
    return;
  }
  env.environment = Com<ICoreWebView2Environment>::share(created);
  env.state = Environment::State::Ready;
  // A working environment gives a later crash three fresh tries.
  runtime->browser_restarts = 0;
  // The list is moved out before the jobs run, so a job that asks for the environment again runs
  // at once instead of growing the list being walked.
  auto waiting = std::move(env.waiting);
  env.waiting.clear();
  for (auto& window : waiting) window(created);
}

}  // namespace

// Setting the state to Failed first makes a second failure, from another window or the
// environment, return at the check above it.
void runtime_failed(const std::shared_ptr<Runtime>& runtime, std::string_view what, HRESULT result) {
  Environment& env = runtime->environment;
  if (env.state == Environment::State::Failed) return;  // told once
  env.state = Environment::State::Failed;
  std::string line = std::string(RUNTIME_FAILED) + std::string(what) + ": " + hresult_text(result) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  tell_user(env.title,
            result == FILE_NOT_FOUND ? runtime_missing_message(env.title) : environment_failed_message(env.title));
  // The queue keeps the first quit code it gets, so this fatal code can be overridden only by an
  // earlier request.
  runtime->queue->quit(FATAL_EXIT_CODE);
}

namespace {

// Asks the loader for a new environment, finished later on this thread.
HRESULT create_environment(const std::shared_ptr<Runtime>& runtime, const std::wstring& folder) {
  // Only the module handle is kept, so the entry point is looked up again on every creation.
  Environment& env = runtime->environment;
  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(env.loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  auto done = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [weak = std::weak_ptr<Runtime>(runtime)](HRESULT result, ICoreWebView2Environment* created) {
        if (auto owner = weak.lock()) environment_done(owner, result, created);
        return S_OK;
      });
  auto options = Com<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions());
  // Set before the call, so windows asking in the meantime are queued rather than started twice.
  env.state = Environment::State::Creating;
  HRESULT result = create(nullptr, folder.c_str(), options.get(), done.get());
  // A failure at the call itself leaves nothing pending, so a later start or restart may try
  // again.
  if (FAILED(result)) env.state = Environment::State::None;
  return result;
}

}  // namespace

void restart_browser(const std::shared_ptr<Runtime>& runtime) {
  Environment& env = runtime->environment;
  // Every webview of the old browser tells of its end; the first one starts the new browser.
  if (env.state == Environment::State::Creating || env.state == Environment::State::Failed) return;
  env.environment.reset();
  env.state = Environment::State::None;
  // The counter is reset only by a successful creation. After three tries the windows stay empty,
  // but the loop goes on and is not quit.
  if (runtime->browser_restarts >= BROWSER_RESTARTS) {
    env.state = Environment::State::Failed;
    static constexpr std::string_view GAVE_UP = "webview2: the browser process keeps ending; the windows stay empty\n";
    std::fwrite(GAVE_UP.data(), 1, GAVE_UP.size(), stderr);
    std::fflush(stderr);
    tell_user(env.title, environment_failed_message(env.title));
    return;
  }
  // Trace: the counter goes 0→1 and the first try is posted at once. After a failure it goes 1→2
  // and then 2→3, each try after a pause. The next failure finds 3 and gives up.
  const bool first = runtime->browser_restarts++ == 0;
  env.state = Environment::State::Creating;  // held while the pause runs
  auto again = [weak = std::weak_ptr<Runtime>(runtime)] {
    auto owner = weak.lock();
    if (!owner) return;
    // Reset so that if the folder lookup fails, the restart_browser below is not stopped by the
    // Creating check.
    owner->environment.state = Environment::State::None;
    auto folder = user_data_folder();
    HRESULT result = folder ? create_environment(owner, *folder) : E_FAIL;
    if (FAILED(result)) return restart_browser(owner);
    // If the creation later fails, environment_done drops this job and calls restart_browser
    // again.
    when_environment_ready(owner, [weak = std::weak_ptr<Runtime>(owner)](ICoreWebView2Environment*) {
      if (auto again = weak.lock()) reattach_windows(again);
    });
  };
  if (first) return runtime->queue->post(std::move(again));
  // A pause before each further try; the queue's thread goes on meanwhile.
  std::thread([runtime, again = std::move(again)]() mutable {
    Sleep(BROWSER_RESTART_PAUSE_MS);
    runtime->queue->post(std::move(again));
  }).detach();
}

std::wstring runtime_missing_message(std::wstring_view title) {
  std::wstring text(title);
  text +=
      L" needs the Microsoft Edge WebView2 Runtime to show its windows, and it is not installed on this "
      L"computer.\n\nGet the runtime from ";
  text += RUNTIME_URL;
  text += L", install it, and start ";
  text += title;
  text += L" again.";
  return text;
}

// The first window starts the environment: a missing loader or runtime is told to the user at
// once, and the start fails; creating the environment itself finishes later, on this thread.
std::expected<void, std::string> start_environment(const std::shared_ptr<Runtime>& runtime, std::wstring_view title) {
  // Later windows find Ready or Creating and wait through when_environment_ready; after Failed,
  // every later window fails without another message box.
  Environment& env = runtime->environment;
  switch (env.state) {
    case Environment::State::Ready:
    case Environment::State::Creating:
      return {};
    case Environment::State::Failed:
      return std::unexpected(std::string(ENVIRONMENT_FAILED) + "it failed before");
    case Environment::State::None:
      break;
  }
  // Marks the environment Failed, so the user sees at most one box from the start.
  auto fail = [&](std::string reason, const std::wstring& message) -> std::expected<void, std::string> {
    env.state = Environment::State::Failed;
    tell_user(title, message);
    return std::unexpected(std::move(reason));
  };
  // Beside the program or in the system folder only, never the current folder.
  if (!env.loader)
    env.loader =
        LoadLibraryExW(LOADER_DLL, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!env.loader)
    return fail(std::string(LOADER_MISSING) + win::system_error_text(GetLastError()), loader_missing_message(title));
  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(env.loader, "CreateCoreWebView2EnvironmentWithOptions")));
  auto version = reinterpret_cast<AvailableVersion>(
      reinterpret_cast<void*>(GetProcAddress(env.loader, "GetAvailableCoreWebView2BrowserVersionString")));
  // Both exports are needed: one to make the environment, one to find the installed runtime.
  if (!create || !version)
    return fail(std::string(LOADER_MISSING) + win::system_error_text(ERROR_PROC_NOT_FOUND),
                loader_missing_message(title));

  CoText found;
  // A failed query or a version string with no characters means no runtime is installed.
  if (FAILED(version(nullptr, found.out())) || !*found.get())
    return fail(std::string(RUNTIME_MISSING), runtime_missing_message(title));

  auto folder = user_data_folder();
  if (!folder) return fail(folder.error(), environment_failed_message(title));
  // Saved before creating, so a failure reported later by the completion can title its box.
  env.title = title;
  if (HRESULT result = create_environment(runtime, *folder); FAILED(result)) {
    // The creation itself can also find the runtime missing, and that case gets the same message
    // as at the check above.
    if (result == FILE_NOT_FOUND) return fail(std::string(RUNTIME_MISSING), runtime_missing_message(title));
    return fail(std::string(ENVIRONMENT_FAILED) + hresult_text(result), environment_failed_message(title));
  }
  return {};
}

// When the state is None or Failed the job is dropped and never runs.
void when_environment_ready(const std::shared_ptr<Runtime>& runtime,
                            std::function<void(ICoreWebView2Environment*)> job) {
  Environment& env = runtime->environment;
  if (env.state == Environment::State::Ready)
    job(env.environment.get());
  else if (env.state == Environment::State::Creating)
    env.waiting.push_back(std::move(job));
}

namespace {

class TrayAdapter final : public NativeTray {
 public:
  explicit TrayAdapter(std::shared_ptr<Runtime> runtime, std::unique_ptr<win::Win32Tray> tray)
      : runtime_(std::move(runtime)), tray_(std::move(tray)) {}
  // The icon's window belongs to the UI thread.
  ~TrayAdapter() override {
    // The adapter may be destroyed on another thread. The tray moves into a shared_ptr because
    // std::function needs a copyable callable, and the icon is then removed on the UI thread.
    runtime_->on_ui([tray = std::shared_ptr<win::Win32Tray>(std::move(tray_))] { tray->remove(); });
  }
  Result set_icon(const Image& icon) override { return tray_->set_picture({icon.width, icon.height, icon.rgba}); }
  void remove() override { tray_->remove(); }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<win::Win32Tray> tray_;
};

class WebView2Backend final : public Backend {
 public:
  explicit WebView2Backend(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

  std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowDefinition& definition,
                                                                          const Image& icon, PageSource page,
                                                                          WindowHost& host) override {
    return create_webview2_window(runtime_, definition, icon, std::move(page), host);
  }

  std::expected<std::unique_ptr<NativeTray>, std::string> create_tray(
      const TrayIconSpec& spec, std::function<void(const std::string& item_id)> on_menu) override {
    // The menu is left empty here and filled from the spec's items next.
    win::TraySpec native{
        {spec.icon.width, spec.icon.height, spec.icon.rgba}, spec.tooltip, {}, spec.menu_on_left_click};
    for (const auto& item : spec.menu.items) native.menu.push_back({item.id, item.text, item.enabled});
    auto tray = win::make_win32_tray(native, std::move(on_menu));
    if (!tray) return std::unexpected(tray.error());
    return std::make_unique<TrayAdapter>(runtime_, std::move(*tray));
  }

  std::expected<std::string, std::string> user_config_dir() override { return win::roaming_app_data_dir(); }

  void post(std::function<void()> job) override { runtime_->queue->post(std::move(job)); }

  int run(std::function<void()> started) override {
    // The queue's window and the webviews belong to the thread that made the backend, so the loop
    // runs nowhere else.
    if (!runtime_->on_ui_thread()) fatal_exit("webview2: the loop must run on the thread that made the backend");
    // Before every posted job, and with them held back while it runs.
    runtime_->queue->run_held(started);
    const int code = runtime_->queue->loop();
    // Webviews are closed and windows destroyed after the loop ends, however it ended.
    webview2::end_windows(runtime_);
    return code;
  }

  void end_windows() override {
    // On the UI thread this runs directly; a post here would never run, because this thread would
    // be busy waiting for it.
    if (runtime_->on_ui_thread()) return webview2::end_windows(runtime_);
    // From the update step's thread, which ends the process right after: waited for, with a cap.
    auto done = std::make_shared<std::atomic<bool>>(false);
    runtime_->queue->post([runtime = runtime_, done] {
      webview2::end_windows(runtime);
      *done = true;
    });
    // Returns after about 5000 ms even if the job has not run, so a blocked UI thread cannot hold
    // the caller forever.
    for (int waited = 0; !*done && waited < END_WAIT_MS; waited += 10) Sleep(10);
  }

  void quit(int code) override { runtime_->queue->quit(code); }

 private:
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace
}  // namespace webview2

// The queue is made first, so its message-only window belongs to this thread.
std::unique_ptr<Backend> make_webview2_backend() {
  auto runtime = std::make_shared<webview2::Runtime>();
  auto queue = webview2::UiQueue::create();
  if (!queue) fatal_exit("webview2: " + queue.error());
  runtime->queue = std::move(*queue);
  // The webview runs its COM objects on this thread: a single-threaded apartment, as it needs.
  if (HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      FAILED(result) && result != RPC_E_CHANGED_MODE)
    fatal_exit("webview2: COM could not be started on the UI thread");
  return std::make_unique<webview2::WebView2Backend>(std::move(runtime));
}

}  // namespace mirelon_dalnik::shell
