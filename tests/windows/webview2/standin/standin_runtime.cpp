// A stand-in of the WebView2 runtime for the tests under Wine, which has none: a WebView2Loader.dll
// of our own, built from the SDK's interface header, never shipped. It implements the environment,
// controller, webview, settings, event-argument and stream objects the program uses; every other
// slot of their tables answers E_NOTIMPL and is logged. Completions are posted to the thread that
// made the environment, as the runtime does.
//
// A line-scripted "page" raises the events: the file named by DALNIK_STANDIN_SCRIPT is read as it
// grows, one command a line (see run_command). Every call the program makes is appended to the
// file named by DALNIK_STANDIN_LOG as one JSON object a line. DALNIK_STANDIN_START may say
// "no-runtime" (no browser version is found) or "environment-result 0xHHHHHHHH" (the first
// environment completes with that result).
#define CINTERFACE
#define COBJMACROS
// clang-format off
#include <windows.h>
#include <WebView2.h>
// clang-format on

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// ---- The log

std::string utf8(const wchar_t* text) {
  // A null or empty text gives an empty string. Otherwise the first call asks for the size, which
  // counts the terminating NUL because the length is -1.
  if (!text || !*text) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // For L"ab" the size is 3, so out holds 2 characters. The second call then writes 3 bytes, and
  // its NUL lands on std::string's own terminator slot.
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

// The mirror of utf8: an empty text gives empty, and the size from the first call again includes
// the NUL, which is left out of the result's length.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", c);
          out += code;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Two lowercase digits per byte, high nibble first: byte 0xA5 gives "a5", and an empty body gives
// an empty string.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One log line: {"call": ..., more fields}.
class Entry {
 public:
  // The closing brace is left off here and added only in the destructor, so fields can keep being
  // appended until the line is written.
  explicit Entry(const std::string& call) { text_ = "{\"call\":" + quoted(call); }
  // Each field adder returns *this, so a temporary Entry collects a whole chain of fields and
  // writes one line when the full expression ends.
  Entry& text(const char* key, const std::string& value) {
    text_ += std::string(",\"") + key + "\":" + quoted(value);
    return *this;
  }
  // Wide values go through utf8, so a null pointer is logged as "".
  Entry& text(const char* key, const wchar_t* value) { return text(key, utf8(value)); }
  Entry& number(const char* key, long long value) {
    text_ += std::string(",\"") + key + "\":" + std::to_string(value);
    return *this;
  }
  Entry& flag(const char* key, bool value) {
    text_ += std::string(",\"") + key + "\":" + (value ? "true" : "false");
    return *this;
  }
  ~Entry();

 private:
  std::string text_;
};

// Serializes log lines that may come from any thread calling into the runtime, so two lines never
// interleave in the file.
std::mutex log_mutex;

Entry::~Entry() {
  // The path is read once, when the first line is logged; if the variable is unset, no line is
  // ever written.
  static const std::string path = [] {
    const char* named = std::getenv("DALNIK_STANDIN_LOG");
    return std::string(named ? named : "");
  }();
  if (path.empty()) return;
  std::lock_guard lock(log_mutex);
  // Opened for every line, so a program that ends abruptly leaves a whole log behind.
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text_ << "}\n";
}

// ---- Objects: a table pointer first, as COM has it; every slot not filled in is logged

struct Object;
using Destroy = void (*)(Object*);

// The table must be the first member, because a pointer to the Object doubles as the interface
// pointer callers hold, and self_of relies on that. refs starts at 1 for the creator's reference.
// iids lists the interfaces that query accepts besides IUnknown. destroy deletes through the
// concrete type.
struct Object {
  const void* table;
  std::atomic<ULONG> refs{1};
  const char* object_name;
  std::vector<IID> iids;
  Destroy destroy;
};

// Slot is fixed at compile time, so the log line says which table entry the program called on
// which object, and the caller gets E_NOTIMPL.
template <std::size_t Slot>
HRESULT STDMETHODCALLTYPE not_implemented(Object* self) {
  Entry("not-implemented").text("object", self->object_name).number("slot", static_cast<long long>(Slot));
  return E_NOTIMPL;
}

// Expands to one not_implemented instantiation per index, so each stub knows its own slot number.
template <std::size_t... Slots>
constexpr std::array<void*, sizeof...(Slots)> stub_slots(std::index_sequence<Slots...>) {
  return {reinterpret_cast<void*>(&not_implemented<Slots>)...};
}

// Accepts IUnknown or any listed IID and returns the same object with one more reference. Any
// other IID gives E_NOINTERFACE with *out cleared.
HRESULT STDMETHODCALLTYPE query(Object* self, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  bool known = IsEqualIID(iid, IID_IUnknown);
  for (const IID& own : self->iids) known = known || IsEqualIID(iid, own);
  if (!known) return E_NOINTERFACE;
  ++self->refs;
  *out = self;
  return S_OK;
}
ULONG STDMETHODCALLTYPE add_ref(Object* self) { return ++self->refs; }
// Returns the count left; at zero the object deletes itself through its type-specific deleter, so
// it must not be touched after that.
ULONG STDMETHODCALLTYPE release(Object* self) {
  ULONG left = --self->refs;
  if (left == 0) self->destroy(self);
  return left;
}

// A table whose every slot is a logged stub, with IUnknown filled in.
template <class Table>
Table stub_table() {
  // The number of pointers in the table struct. Every one starts as a logged stub; slots 0 to 2
  // are then overwritten with the IUnknown methods.
  constexpr std::size_t slots = sizeof(Table) / sizeof(void*);
  static_assert(slots <= 256);
  // One array of 256 stubs serves every table type; a table larger than 256 slots is rejected at
  // compile time by the assert above.
  static const auto stubs = stub_slots(std::make_index_sequence<256>());
  Table table;
  void** raw = reinterpret_cast<void**>(&table);
  for (std::size_t i = 0; i < slots; ++i) raw[i] = stubs[i];
  raw[0] = reinterpret_cast<void*>(&query);
  raw[1] = reinterpret_cast<void*>(&add_ref);
  raw[2] = reinterpret_cast<void*>(&release);
  return table;
}

template <class T>
T* make(const void* table, const char* kind, std::vector<IID> iids) {
  // refs is 1 from Object's initializer, and that reference belongs to the caller.
  T* made = new T();
  made->table = table;
  made->object_name = kind;
  made->iids = std::move(iids);
  // A captureless lambda converts to the Destroy pointer. It deletes as T, so the derived members
  // (strings, maps, owned references) are destroyed properly.
  made->destroy = [](Object* self) { delete static_cast<T*>(self); };
  return made;
}

template <class T, class From>
T* self_of(From* from) {
  // The interface pointer is the Object's own address, so it is cast to Object and then down to T;
  // the caller must know the object really is a T.
  return static_cast<T*>(reinterpret_cast<Object*>(from));
}

// AddRef and Release through the IUnknown slots, doing nothing for null; they work on this file's
// objects and the program's handlers alike.
void add_ref_any(void* unknown) {
  if (unknown) static_cast<IUnknown*>(unknown)->lpVtbl->AddRef(static_cast<IUnknown*>(unknown));
}
void release_any(void* unknown) {
  if (unknown) static_cast<IUnknown*>(unknown)->lpVtbl->Release(static_cast<IUnknown*>(unknown));
}

// ---- The thread that made the environment: completions and the script's commands run there

constexpr UINT JOB_MESSAGE = WM_APP + 0x57;
// A message-only window made on the thread of the first environment creation; every posted job
// runs there, so that thread must pump messages.
HWND ui_window = nullptr;

LRESULT CALLBACK ui_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == JOB_MESSAGE) {
    // The unique_ptr takes back the heap job that post allocated and deletes it once it has run.
    std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(lparam));
    (*job)();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void post(std::function<void()> job) {
  // The job is moved to the heap and its address sent in LPARAM; ui_procedure takes ownership when
  // the message arrives, and jobs run in the order they were posted.
  PostMessageW(ui_window, JOB_MESSAGE, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(job))));
}

// ---- The objects of the runtime

struct View;
struct Environment;

struct Settings : Object {
  // Holds only the settings the program has put; get returns TRUE for any name never set.
  std::map<std::string, BOOL> values;
};

struct Controller : Object {
  int id = 0;
  HWND parent = nullptr;
  HWND child = nullptr;  // the webview's own window inside the parent, as the runtime makes one
  View* view = nullptr;  // a reference of its own
  RECT bounds{};
  BOOL visible = TRUE;
  bool closed = false;
};

struct View : Object {
  int id = 0;
  Environment* environment = nullptr;  // a reference of its own
  Controller* controller = nullptr;    // not owned
  Settings* settings = nullptr;
  std::wstring source;
  std::vector<std::wstring> filters;
  std::vector<std::wstring> scripts;
  // Event name -> token -> handler (a reference each).
  std::map<std::string, std::map<long long, IUnknown*>> events;
  // Tokens start at 1 for each view and are never reused, even after removal.
  long long next_token = 1;
  // Counts every navigation start, frame and cancelled ones included, so each
  // NavigationStartingEventArgs gets a fresh id.
  long long next_navigation = 1;
  // closed comes from the controller's Close; browser_gone comes from a scripted browser failure.
  // Either makes unusable refuse calls.
  bool closed = false;
  bool browser_gone = false;
};

struct Environment : Object {
  int id = 0;
  bool browser_gone = false;
};

std::vector<View*> views;  // every view ever made, for the script's commands; a reference each
// Views and environments are numbered from 1; a controller takes its view's id.
int next_view = 1;
int next_environment = 1;

// Cuts at the first ? or #, then keeps the text after the last slash: "a/b/settings.html?x=1#top"
// gives "settings.html", and text with no slash is kept whole.
std::string page_of(const std::wstring& url) {
  std::string text = utf8(url.c_str());
  text = text.substr(0, text.find_first_of("?#"));
  auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Every view line carries the view's id and current page, so a reader of the log can tell views
// apart.
Entry view_entry(const char* call, View* view) {
  Entry entry(call);
  entry.number("view", view->id).text("page", page_of(view->source));
  return entry;
}

// A call the runtime refuses once the webview is closed or its browser is gone.
bool unusable(View* view, const char* call) {
  // The refusal is logged as its own line, and the caller then returns INVALID_STATE.
  if (!view->closed && !view->browser_gone) return false;
  view_entry("refused", view).text("method", call);
  return true;
}

constexpr HRESULT INVALID_STATE = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Takes a reference on each handler and copies the list before any call, so a handler that removes
// itself or others during Invoke cannot break the loop or be destroyed mid-call. Handlers run in
// ascending token order, which is registration order; with nothing registered, nothing runs.
template <class Handler, class... Args>
void raise(View* view, const std::string& name, Args... args) {
  auto found = view->events.find(name);
  if (found == view->events.end()) return;
  std::vector<IUnknown*> handlers;
  for (auto& [token, handler] : found->second) {
    add_ref_any(handler);
    handlers.push_back(handler);
  }
  for (IUnknown* handler : handlers) {
    auto* typed = reinterpret_cast<Handler*>(handler);
    typed->lpVtbl->Invoke(typed, args...);
    release_any(handler);
  }
}

// A null handler or token gives E_INVALIDARG. Otherwise the handler is held by a reference until
// remove_event or close_view drops it.
HRESULT add_event(View* view, const char* name, IUnknown* handler, EventRegistrationToken* token) {
  if (!handler || !token) return E_INVALIDARG;
  add_ref_any(handler);
  token->value = view->next_token++;
  view->events[name][token->value] = handler;
  view_entry("add", view).text("event", name).number("token", token->value);
  return S_OK;
}

// An unknown token still returns S_OK and is logged with known false. operator[] makes an empty
// bucket for a name never added.
HRESULT remove_event(View* view, const char* name, EventRegistrationToken token) {
  auto& handlers = view->events[name];
  auto found = handlers.find(token.value);
  view_entry("remove", view).text("event", name).number("token", token.value).flag("known", found != handlers.end());
  if (found != handlers.end()) {
    release_any(found->second);
    handlers.erase(found);
  }
  return S_OK;
}

// Fills the add_ and remove_ slots of one event, using its name as the key in View::events. The
// generic captureless lambdas convert to each slot's typed pointer.
#define EVENT(table, Name)                                                                     \
  table.add_##Name = [](auto* self, auto* handler, EventRegistrationToken* token) -> HRESULT { \
    return add_event(self_of<View>(self), #Name, reinterpret_cast<IUnknown*>(handler), token); \
  };                                                                                           \
  table.remove_##Name = [](auto* self, EventRegistrationToken token) -> HRESULT {              \
    return remove_event(self_of<View>(self), #Name, token);                                    \
  }

// Allocated with CoTaskMemAlloc because callers free these strings with CoTaskMemFree. The NUL is
// copied too, and a failed allocation gives null.
LPWSTR co_text(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return out;
}

// ---- Event arguments

struct Args : Object {
  // Serves every event-argument type as well as requests and download operations; each table reads
  // only the fields its interface needs.
  std::wstring uri;
  std::wstring source;
  std::wstring text;
  // True for a message posted as a string; false when the text is already a JSON value.
  bool is_string = true;
  BOOL user = FALSE;
  BOOL cancel = FALSE;
  BOOL handled = FALSE;
  long long navigation = 0;
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  Object* request = nullptr;    // web resource requests
  Object* response = nullptr;   // set by the program
  Object* operation = nullptr;  // downloads
  // Drops the references the object owns; the response's reference came from put_Response.
  ~Args() {
    release_any(request);
    release_any(response);
    release_any(operation);
  }
};

template <class T>
T* args_of(void* self) {
  return self_of<T>(self);
}

// A function-local static, so each table is built once and lives as long as the DLL; every object
// of the kind points at it.
const ICoreWebView2WebMessageReceivedEventArgsVtbl* message_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
    t.get_Source = [](auto* self, LPWSTR* out) -> HRESULT {
      *out = co_text(args_of<Args>(self)->source);
      return S_OK;
    };
    t.get_WebMessageAsJson = [](auto* self, LPWSTR* out) -> HRESULT {
      Args* args = args_of<Args>(self);
      *out = co_text(args->is_string ? wide(quoted(utf8(args->text.c_str()))) : args->text);
      return S_OK;
    };
    t.TryGetWebMessageAsString = [](auto* self, LPWSTR* out) -> HRESULT {
      Args* args = args_of<Args>(self);
      *out = nullptr;
      // Refuses a message that was not posted as a string, as the real interface does, leaving
      // *out null.
      if (!args->is_string) return E_INVALIDARG;
      *out = co_text(args->text);
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2NavigationStartingEventArgsVtbl* navigation_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2NavigationStartingEventArgsVtbl>();
    t.get_Uri = [](auto* self, LPWSTR* out) -> HRESULT {
      *out = co_text(args_of<Args>(self)->uri);
      return S_OK;
    };
    t.get_IsUserInitiated = [](auto* self, BOOL* out) -> HRESULT {
      *out = args_of<Args>(self)->user;
      return S_OK;
    };
    // This runtime has no redirects, so every navigation reports false.
    t.get_IsRedirected = [](auto*, BOOL* out) -> HRESULT {
      *out = FALSE;
      return S_OK;
    };
    t.get_Cancel = [](auto* self, BOOL* out) -> HRESULT {
      *out = args_of<Args>(self)->cancel;
      return S_OK;
    };
    t.put_Cancel = [](auto* self, BOOL value) -> HRESULT {
      args_of<Args>(self)->cancel = value;
      return S_OK;
    };
    t.get_NavigationId = [](auto* self, UINT64* out) -> HRESULT {
      *out = static_cast<UINT64>(args_of<Args>(self)->navigation);
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2ContentLoadingEventArgsVtbl* loading_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2ContentLoadingEventArgsVtbl>();
    // Error pages are never produced here.
    t.get_IsErrorPage = [](auto*, BOOL* out) -> HRESULT {
      *out = FALSE;
      return S_OK;
    };
    t.get_NavigationId = [](auto* self, UINT64* out) -> HRESULT {
      *out = static_cast<UINT64>(args_of<Args>(self)->navigation);
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2NewWindowRequestedEventArgsVtbl* new_window_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
    t.get_Uri = [](auto* self, LPWSTR* out) -> HRESULT {
      *out = co_text(args_of<Args>(self)->uri);
      return S_OK;
    };
    t.get_IsUserInitiated = [](auto* self, BOOL* out) -> HRESULT {
      *out = args_of<Args>(self)->user;
      return S_OK;
    };
    t.get_Handled = [](auto* self, BOOL* out) -> HRESULT {
      *out = args_of<Args>(self)->handled;
      return S_OK;
    };
    t.put_Handled = [](auto* self, BOOL value) -> HRESULT {
      args_of<Args>(self)->handled = value;
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2DownloadOperationVtbl* operation_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2DownloadOperationVtbl>();
    t.get_Uri = [](auto* self, LPWSTR* out) -> HRESULT {
      *out = co_text(args_of<Args>(self)->uri);
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2DownloadStartingEventArgsVtbl* download_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2DownloadStartingEventArgsVtbl>();
    // The out-parameter hands the caller its own reference, hence the AddRef; the arguments keep
    // theirs.
    t.get_DownloadOperation = [](auto* self, ICoreWebView2DownloadOperation** out) -> HRESULT {
      Args* args = args_of<Args>(self);
      add_ref_any(args->operation);
      *out = reinterpret_cast<ICoreWebView2DownloadOperation*>(args->operation);
      return S_OK;
    };
    t.get_Cancel = [](auto* self, BOOL* out) -> HRESULT {
      *out = args_of<Args>(self)->cancel;
      return S_OK;
    };
    t.put_Cancel = [](auto* self, BOOL value) -> HRESULT {
      args_of<Args>(self)->cancel = value;
      return S_OK;
    };
    t.get_Handled = [](auto* self, BOOL* out) -> HRESULT {
      *out = args_of<Args>(self)->handled;
      return S_OK;
    };
    t.put_Handled = [](auto* self, BOOL value) -> HRESULT {
      args_of<Args>(self)->handled = value;
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2ProcessFailedEventArgsVtbl* failed_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2ProcessFailedEventArgsVtbl>();
    t.get_ProcessFailedKind = [](auto* self, COREWEBVIEW2_PROCESS_FAILED_KIND* out) -> HRESULT {
      *out = args_of<Args>(self)->kind;
      return S_OK;
    };
    return t;
  }();
  return &table;
}

// A response the program builds with CreateWebResourceResponse; content holds a reference on the
// program's stream.
struct Response : Object {
  IStream* content = nullptr;
  int status = 0;
  std::wstring reason;
  std::wstring headers;
  ~Response() { release_any(content); }
};

const ICoreWebView2WebResourceResponseVtbl* response_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2WebResourceResponseVtbl>();
    t.get_StatusCode = [](auto* self, int* out) -> HRESULT {
      *out = self_of<Response>(self)->status;
      return S_OK;
    };
    t.get_ReasonPhrase = [](auto* self, LPWSTR* out) -> HRESULT {
      *out = co_text(self_of<Response>(self)->reason);
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2WebResourceRequestVtbl* request_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2WebResourceRequestVtbl>();
    t.get_Uri = [](auto* self, LPWSTR* out) -> HRESULT {
      *out = co_text(args_of<Args>(self)->uri);
      return S_OK;
    };
    // Every scripted request is a GET.
    t.get_Method = [](auto*, LPWSTR* out) -> HRESULT {
      *out = co_text(L"GET");
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2WebResourceRequestedEventArgsVtbl* requested_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
    t.get_Request = [](auto* self, ICoreWebView2WebResourceRequest** out) -> HRESULT {
      Args* args = args_of<Args>(self);
      add_ref_any(args->request);
      *out = reinterpret_cast<ICoreWebView2WebResourceRequest*>(args->request);
      return S_OK;
    };
    t.get_Response = [](auto* self, ICoreWebView2WebResourceResponse** out) -> HRESULT {
      Args* args = args_of<Args>(self);
      add_ref_any(args->response);
      *out = reinterpret_cast<ICoreWebView2WebResourceResponse*>(args->response);
      return S_OK;
    };
    // AddRef comes before Release, so putting the same response again cannot drop its count to
    // zero in between.
    t.put_Response = [](auto* self, ICoreWebView2WebResourceResponse* response) -> HRESULT {
      Args* args = args_of<Args>(self);
      add_ref_any(response);
      release_any(args->response);
      args->response = reinterpret_cast<Object*>(response);
      return S_OK;
    };
    // Every request reports the document context.
    t.get_ResourceContext = [](auto*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) -> HRESULT {
      *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
      return S_OK;
    };
    return t;
  }();
  return &table;
}

// Seeks to the start, so bytes the program already read are read again. It reads in 4096-byte
// pieces until Read fails or returns nothing; a null stream gives an empty body.
std::string read_stream(IStream* stream) {
  std::string bytes;
  if (!stream) return bytes;
  LARGE_INTEGER start{};
  stream->lpVtbl->Seek(stream, start, STREAM_SEEK_SET, nullptr);
  char buffer[4096];
  ULONG got = 0;
  while (SUCCEEDED(stream->lpVtbl->Read(stream, buffer, sizeof buffer, &got)) && got > 0) bytes.append(buffer, got);
  return bytes;
}

bool matches(const std::wstring& pattern, const std::wstring& uri) {
  if (!pattern.empty() && pattern.back() == L'*') return uri.starts_with(pattern.substr(0, pattern.size() - 1));
  return uri == pattern;
}

// A resource of the page, asked of the program when a filter covers it; the answer is logged.
void request_resource(View* view, const std::wstring& uri) {
  // Covered if any stored filter matches; the context a filter was added with plays no part.
  bool covered = false;
  for (const auto& filter : view->filters) covered = covered || matches(filter, uri);
  if (!covered) {
    view_entry("resource-not-filtered", view).text("uri", uri.c_str());
    return;
  }
  // Both objects start with one reference. The arguments take over the request's reference and
  // release it in ~Args.
  auto* request = make<Args>(request_table(), "WebResourceRequest", {IID_ICoreWebView2WebResourceRequest});
  request->uri = uri;
  auto* args =
      make<Args>(requested_table(), "WebResourceRequestedEventArgs", {IID_ICoreWebView2WebResourceRequestedEventArgs});
  args->request = request;
  raise<ICoreWebView2WebResourceRequestedEventHandler>(
      view, "WebResourceRequested", reinterpret_cast<ICoreWebView2*>(view),
      reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
  // A response exists only if a handler called put_Response. Without one, status 0 is logged,
  // which the log reader takes as unserved.
  if (auto* response = static_cast<Response*>(args->response))
    view_entry("served", view)
        .text("uri", uri.c_str())
        .number("status", response->status)
        .text("reason", response->reason.c_str())
        .text("headers", response->headers.c_str())
        .text("body_hex", hex(read_stream(response->content)));
  else
    view_entry("served", view).text("uri", uri.c_str()).number("status", 0);
  // Dropping the arguments also drops the request and the response they hold.
  release_any(args);
}

// The runtime's way through a navigation: starting (which the program may cancel), the new
// document's content, the page's request, then the document's scripts.
void navigate(View* view, const std::wstring& uri, bool user, bool main_frame) {
  auto* args =
      make<Args>(navigation_table(), "NavigationStartingEventArgs", {IID_ICoreWebView2NavigationStartingEventArgs});
  args->uri = uri;
  args->user = user ? TRUE : FALSE;
  // The id is taken before the handlers run, even for frame and cancelled navigations.
  args->navigation = view->next_navigation++;
  raise<ICoreWebView2NavigationStartingEventHandler>(
      view, main_frame ? "NavigationStarting" : "FrameNavigationStarting", reinterpret_cast<ICoreWebView2*>(view),
      reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
  // Read after the handlers ran, because any of them may have called put_Cancel.
  const bool cancelled = args->cancel;
  const long long navigation = args->navigation;
  release_any(args);
  view_entry("navigation", view)
      .text("uri", uri.c_str())
      .flag("main_frame", main_frame)
      .flag("user", user)
      .flag("cancelled", cancelled);
  // A cancelled or frame navigation ends here: the source is unchanged, and neither ContentLoading
  // nor a resource request follows.
  if (cancelled || !main_frame) return;
  // Set before ContentLoading, so page_of and view_of already find the view under its new page
  // while handlers run.
  view->source = uri;
  auto* loading = make<Args>(loading_table(), "ContentLoadingEventArgs", {IID_ICoreWebView2ContentLoadingEventArgs});
  loading->navigation = navigation;
  raise<ICoreWebView2ContentLoadingEventHandler>(view, "ContentLoading", reinterpret_cast<ICoreWebView2*>(view),
                                                 reinterpret_cast<ICoreWebView2ContentLoadingEventArgs*>(loading));
  release_any(loading);
  request_resource(view, uri);
  // Only the number of registered scripts is logged; none of them is run.
  view_entry("document", view).text("uri", uri.c_str()).number("scripts", static_cast<long long>(view->scripts.size()));
}

// ---- Settings, view, controller, environment

const ICoreWebView2Settings3Vtbl* settings_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2Settings3Vtbl>();
// put stores and logs the value; get returns the stored value, or TRUE when the program never set
// it.
#define SETTING(Name)                                                   \
  t.put_##Name = [](auto* self, BOOL value) -> HRESULT {                \
    self_of<Settings>(self)->values[#Name] = value;                     \
    Entry("setting").text("name", #Name).flag("value", value != FALSE); \
    return S_OK;                                                        \
  };                                                                    \
  t.get_##Name = [](auto* self, BOOL* out) -> HRESULT {                 \
    auto& values = self_of<Settings>(self)->values;                     \
    *out = values.count(#Name) ? values[#Name] : TRUE;                  \
    return S_OK;                                                        \
  }
    SETTING(IsScriptEnabled);
    SETTING(IsWebMessageEnabled);
    SETTING(AreDefaultScriptDialogsEnabled);
    SETTING(IsStatusBarEnabled);
    SETTING(AreDevToolsEnabled);
    SETTING(AreDefaultContextMenusEnabled);
    SETTING(AreHostObjectsAllowed);
    SETTING(IsZoomControlEnabled);
    SETTING(IsBuiltInErrorPageEnabled);
    SETTING(AreBrowserAcceleratorKeysEnabled);
#undef SETTING
    return t;
  }();
  return &table;
}

void close_view(View* view) {
  // Closing twice does nothing; a view is closed only once its controller's Close runs.
  if (view->closed) return;
  view->closed = true;
  // What the program left registered when its webview closed.
  std::string left;
  // Adds the event's name once per handler still registered, so two handlers on one event list the
  // name twice; each handler's reference is dropped.
  for (auto& [name, handlers] : view->events) {
    for (auto& [token, handler] : handlers) {
      left += (left.empty() ? "" : ",") + name;
      release_any(handler);
    }
    handlers.clear();
  }
  view_entry("view-closed", view).text("registered", left);
}

const ICoreWebView2_4Vtbl* view_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2_4Vtbl>();
    // The out-parameter gets its own reference on the view's settings object.
    t.get_Settings = [](auto* self, ICoreWebView2Settings** out) -> HRESULT {
      View* view = self_of<View>(self);
      add_ref_any(view->settings);
      *out = reinterpret_cast<ICoreWebView2Settings*>(view->settings);
      return S_OK;
    };
    t.get_Source = [](auto* self, LPWSTR* out) -> HRESULT {
      *out = co_text(self_of<View>(self)->source);
      return S_OK;
    };
    // The call is logged before the refusal check, so refused calls show in the log too. The
    // navigation runs later on the UI thread. The extra reference keeps the view alive until then,
    // and the check is repeated because the view may close in between. A null URI navigates to an
    // empty target.
    t.Navigate = [](auto* self, LPCWSTR uri) -> HRESULT {
      View* view = self_of<View>(self);
      view_entry("Navigate", view).text("uri", uri);
      if (unusable(view, "Navigate")) return INVALID_STATE;
      add_ref_any(view);
      post([view, target = std::wstring(uri ? uri : L"")] {
        if (!view->closed && !view->browser_gone) navigate(view, target, false, true);
        release_any(view);
      });
      return S_OK;
    };
    t.Reload = [](auto* self) -> HRESULT {
      View* view = self_of<View>(self);
      view_entry("Reload", view);
      if (unusable(view, "Reload")) return INVALID_STATE;
      add_ref_any(view);
      post([view] {
        // Reloads whatever source the view holds when the job runs, not when Reload was called.
        if (!view->closed && !view->browser_gone) navigate(view, view->source, false, true);
        release_any(view);
      });
      return S_OK;
    };
    // Scripts are kept in order, and the id is "script-" plus the count after adding: the first
    // script gets "script-1". The completion comes later on the UI thread.
    t.AddScriptToExecuteOnDocumentCreated = [](auto* self, LPCWSTR script, auto* handler) -> HRESULT {
      View* view = self_of<View>(self);
      view_entry("AddScriptToExecuteOnDocumentCreated", view).text("script", script);
      if (unusable(view, "AddScriptToExecuteOnDocumentCreated")) return INVALID_STATE;
      view->scripts.push_back(script ? script : L"");
      const std::wstring id = L"script-" + std::to_wstring(view->scripts.size());
      if (handler) {
        add_ref_any(handler);
        post([handler, id] {
          handler->lpVtbl->Invoke(handler, S_OK, id.c_str());
          release_any(handler);
        });
      }
      return S_OK;
    };
    // Scripts are only logged; the completion always reports S_OK with the JSON result null.
    t.ExecuteScript = [](auto* self, LPCWSTR script, auto* handler) -> HRESULT {
      View* view = self_of<View>(self);
      view_entry("ExecuteScript", view).text("script", script);
      if (unusable(view, "ExecuteScript")) return INVALID_STATE;
      if (handler) {
        add_ref_any(handler);
        post([handler] {
          handler->lpVtbl->Invoke(handler, S_OK, L"null");
          release_any(handler);
        });
      }
      return S_OK;
    };
    // Posting to the page is only logged; nothing is delivered anywhere.
    t.PostWebMessageAsJson = [](auto* self, LPCWSTR json) -> HRESULT {
      View* view = self_of<View>(self);
      view_entry("PostWebMessageAsJson", view).text("json", json);
      return unusable(view, "PostWebMessageAsJson") ? INVALID_STATE : S_OK;
    };
    t.PostWebMessageAsString = [](auto* self, LPCWSTR text) -> HRESULT {
      View* view = self_of<View>(self);
      view_entry("PostWebMessageAsString", view).text("text", text);
      return unusable(view, "PostWebMessageAsString") ? INVALID_STATE : S_OK;
    };
    // Filters are stored as text; the context is logged but ignored when matching.
    t.AddWebResourceRequestedFilter = [](auto* self, LPCWSTR uri,
                                         COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
      View* view = self_of<View>(self);
      view_entry("AddWebResourceRequestedFilter", view).text("uri", uri).number("context", context);
      view->filters.push_back(uri ? uri : L"");
      return S_OK;
    };
    t.RemoveWebResourceRequestedFilter = [](auto* self, LPCWSTR uri,
                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
      View* view = self_of<View>(self);
      view_entry("RemoveWebResourceRequestedFilter", view).text("uri", uri).number("context", context);
      // Removes every stored copy equal to the URI. An unknown URI removes nothing and still
      // returns S_OK.
      std::erase(view->filters, std::wstring(uri ? uri : L""));
      return S_OK;
    };
    // The browser is this process, so its own id is returned.
    t.get_BrowserProcessId = [](auto*, UINT32* out) -> HRESULT {
      *out = GetCurrentProcessId();
      return S_OK;
    };
    t.Stop = [](auto* self) -> HRESULT {
      view_entry("Stop", self_of<View>(self));
      return S_OK;
    };
    EVENT(t, NavigationStarting);
    EVENT(t, ContentLoading);
    EVENT(t, SourceChanged);
    EVENT(t, HistoryChanged);
    EVENT(t, NavigationCompleted);
    EVENT(t, FrameNavigationStarting);
    EVENT(t, FrameNavigationCompleted);
    EVENT(t, ProcessFailed);
    EVENT(t, WebMessageReceived);
    EVENT(t, NewWindowRequested);
    EVENT(t, DocumentTitleChanged);
    EVENT(t, WebResourceRequested);
    EVENT(t, WindowCloseRequested);
    EVENT(t, DOMContentLoaded);
    EVENT(t, FrameCreated);
    EVENT(t, DownloadStarting);
    return t;
  }();
  return &table;
}

const ICoreWebView2Controller4Vtbl* controller_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2Controller4Vtbl>();
    t.get_IsVisible = [](auto* self, BOOL* out) -> HRESULT {
      *out = self_of<Controller>(self)->visible;
      return S_OK;
    };
    t.put_IsVisible = [](auto* self, BOOL value) -> HRESULT {
      // Only the flag is kept; the child window is not shown or hidden by it.
      Controller* controller = self_of<Controller>(self);
      controller->visible = value;
      Entry("put_IsVisible").number("controller", controller->id).flag("value", value != FALSE);
      return S_OK;
    };
    t.get_Bounds = [](auto* self, RECT* out) -> HRESULT {
      *out = self_of<Controller>(self)->bounds;
      return S_OK;
    };
    t.put_Bounds = [](auto* self, RECT bounds) -> HRESULT {
      Controller* controller = self_of<Controller>(self);
      // The bounds are only stored and logged; the child window keeps the size it was made with.
      controller->bounds = bounds;
      Entry("put_Bounds")
          .number("controller", controller->id)
          .number("left", bounds.left)
          .number("top", bounds.top)
          .number("right", bounds.right)
          .number("bottom", bounds.bottom);
      return S_OK;
    };
    t.MoveFocus = [](auto* self, COREWEBVIEW2_MOVE_FOCUS_REASON reason) -> HRESULT {
      Entry("MoveFocus").number("controller", self_of<Controller>(self)->id).number("reason", reason);
      return S_OK;
    };
    t.NotifyParentWindowPositionChanged = [](auto* self) -> HRESULT {
      Entry("NotifyParentWindowPositionChanged").number("controller", self_of<Controller>(self)->id);
      return S_OK;
    };
    t.get_ParentWindow = [](auto* self, HWND* out) -> HRESULT {
      *out = self_of<Controller>(self)->parent;
      return S_OK;
    };
    // window_alive shows whether the parent still existed when the program closed the controller.
    // The call is logged before the early return, so a second Close appears with again true.
    // std::exchange clears child so the window is destroyed only once, and the view is then closed
    // with its handlers released.
    t.Close = [](auto* self) -> HRESULT {
      Controller* controller = self_of<Controller>(self);
      // Whether the window is still there: the webview's own windows are its children.
      Entry("Close")
          .number("controller", controller->id)
          .flag("again", controller->closed)
          .flag("window_alive", IsWindow(controller->parent) != FALSE);
      if (controller->closed) return S_OK;
      controller->closed = true;
      if (controller->child) DestroyWindow(std::exchange(controller->child, nullptr));
      if (controller->view) close_view(controller->view);
      return S_OK;
    };
    // Hands out a reference on the view; a controller without a view gives null.
    t.get_CoreWebView2 = [](auto* self, ICoreWebView2** out) -> HRESULT {
      Controller* controller = self_of<Controller>(self);
      add_ref_any(controller->view);
      *out = reinterpret_cast<ICoreWebView2*>(controller->view);
      return S_OK;
    };
    t.put_DefaultBackgroundColor = [](auto* self, COREWEBVIEW2_COLOR color) -> HRESULT {
      Entry("put_DefaultBackgroundColor").number("controller", self_of<Controller>(self)->id).number("alpha", color.A);
      return S_OK;
    };
    t.put_AllowExternalDrop = [](auto* self, BOOL value) -> HRESULT {
      Entry("put_AllowExternalDrop").number("controller", self_of<Controller>(self)->id).flag("value", value != FALSE);
      return S_OK;
    };
    return t;
  }();
  return &table;
}

// Titles longer than 255 characters are cut; the title lets the log show which window a controller
// belongs to.
std::string window_title(HWND window) {
  wchar_t title[256]{};
  GetWindowTextW(window, title, 256);
  return utf8(title);
}

const ICoreWebView2EnvironmentVtbl* environment_table() {
  static auto table = [] {
    auto t = stub_table<ICoreWebView2EnvironmentVtbl>();
    // Checks come after logging, so refused calls are logged too. A null handler gives E_POINTER,
    // and an environment whose browser is gone gives INVALID_STATE. The references taken here keep
    // the handler and environment alive for the posted job; the environment's reference passes to
    // the view.
    t.CreateCoreWebView2Controller = [](auto* self, HWND parent, auto* handler) -> HRESULT {
      auto* environment = self_of<Environment>(self);
      Entry("CreateCoreWebView2Controller")
          .number("environment", environment->id)
          .text("window", window_title(parent))
          .flag("browser_gone", environment->browser_gone);
      if (!handler) return E_POINTER;
      if (environment->browser_gone) return INVALID_STATE;
      add_ref_any(handler);
      add_ref_any(environment);
      post([handler, environment, parent] {
        auto* view = make<View>(view_table(), "CoreWebView2",
                                {IID_ICoreWebView2, IID_ICoreWebView2_2, IID_ICoreWebView2_3, IID_ICoreWebView2_4});
        view->id = next_view++;
        view->environment = environment;  // the reference taken above
        view->settings =
            make<Settings>(settings_table(), "CoreWebView2Settings",
                           {IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3});
        auto* controller = make<Controller>(controller_table(), "CoreWebView2Controller",
                                            {IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2,
                                             IID_ICoreWebView2Controller3, IID_ICoreWebView2Controller4});
        controller->id = view->id;
        controller->parent = parent;
        // Its messages take the default course: a click's activation is the parent's to decide.
        WNDCLASSW type{};
        type.lpfnWndProc = DefWindowProcW;
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = L"DalnikStandinWebView";
        // A later registration fails because the class already exists; CreateWindowExW then uses
        // the class registered first.
        RegisterClassW(&type);
        RECT client{};
        GetClientRect(parent, &client);
        // The child covers the parent's client area as it is at creation; it is not resized
        // afterwards.
        controller->child = CreateWindowExW(0, type.lpszClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, client.right,
                                            client.bottom, parent, nullptr, type.hInstance, nullptr);
        // The controller holds its own reference on the view, and the views list keeps the
        // reference from make.
        controller->view = view;
        add_ref_any(view);
        view->controller = controller;
        views.push_back(view);
        Entry("controller-created").number("controller", controller->id).text("window", window_title(parent));
        handler->lpVtbl->Invoke(handler, S_OK, reinterpret_cast<ICoreWebView2Controller*>(controller));
        // Drops the reference from make, so after Invoke the controller lives only through
        // references the program's handler took.
        release_any(controller);
        release_any(handler);
      });
      return S_OK;
    };
    // The response takes a reference on the stream. A null reason or headers becomes empty, and
    // the caller owns the response's one reference.
    t.CreateWebResourceResponse = [](auto*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                     ICoreWebView2WebResourceResponse** out) -> HRESULT {
      auto* response = make<Response>(response_table(), "WebResourceResponse", {IID_ICoreWebView2WebResourceResponse});
      add_ref_any(content);
      response->content = content;
      response->status = status;
      response->reason = reason ? reason : L"";
      response->headers = headers ? headers : L"";
      *out = reinterpret_cast<ICoreWebView2WebResourceResponse*>(response);
      return S_OK;
    };
    t.get_BrowserVersionString = [](auto*, LPWSTR* out) -> HRESULT {
      *out = co_text(L"0.0.0.0 stand-in");
      return S_OK;
    };
    return t;
  }();
  return &table;
}

// ---- The script of the page

std::vector<HRESULT> environment_results;  // of the next environments, in order

// Searches newest first and skips closed views, so when several live views show the same page, the
// latest one receives the command.
View* view_of(const std::string& page) {
  for (auto it = views.rbegin(); it != views.rend(); ++it)
    if (!(*it)->closed && page_of((*it)->source) == page) return *it;
  return nullptr;
}

COREWEBVIEW2_PROCESS_FAILED_KIND kind_of(const std::string& name) {
  static const std::map<std::string, COREWEBVIEW2_PROCESS_FAILED_KIND> kinds = {
      {"browser", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED},
      {"render", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED},
      {"unresponsive", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE},
      {"frame-render", COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED},
      {"utility", COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED},
      {"sandbox-helper", COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED},
      {"gpu", COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED},
      {"unknown", COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED},
  };
  auto found = kinds.find(name);
  // An unknown kind name falls back to the unknown-process kind rather than being refused.
  return found == kinds.end() ? COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED : found->second;
}

void fail_process(View* view, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  auto* args = make<Args>(failed_table(), "ProcessFailedEventArgs", {IID_ICoreWebView2ProcessFailedEventArgs});
  args->kind = kind;
  // The extra reference keeps the view alive while handlers run, in case one of them releases the
  // program's last reference.
  add_ref_any(view);
  raise<ICoreWebView2ProcessFailedEventHandler>(view, "ProcessFailed", reinterpret_cast<ICoreWebView2*>(view),
                                                reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
  release_any(args);
  release_any(view);
}

// Commands, one a line; PAGE is the file name of a live webview's document ("settings.html"):
//   message PAGE SOURCE TEXT     the top document at SOURCE ("-": the view's own) posts the string TEXT
//   message-json PAGE JSON       the top document posts a JSON value that is no string
//   frame-message PAGE TEXT      a frame of the document posts TEXT (the view's own event never sees it)
//   navigate PAGE main|frame user|script URL
//   new-window PAGE URL
//   download PAGE URL
//   request PAGE URL             the document asks for a resource
//   process-failed PAGE KIND     browser, render, unresponsive, frame-render, utility, sandbox-helper,
//                                gpu, unknown; a browser exit fails every webview of its environment
//   environment-results R...     the next environments complete with these results (0x...), in order
void run_command(const std::string& line) {
  // Runs on the UI thread, because read_script posts each line there.
  std::istringstream words(line);
  std::string command, page;
  words >> command;
  // Every line is logged before it is parsed, so even a line naming no live view is visible.
  Entry("command").text("line", line);
  if (command == "environment-results") {
    std::string result;
    while (words >> result) environment_results.push_back(static_cast<HRESULT>(std::stoul(result, nullptr, 0)));
    return;
  }
  // Every other command's second word is the page; with no live view for it, the command is logged
  // as no-view and dropped.
  words >> page;
  View* view = view_of(page);
  if (!view) {
    Entry("no-view").text("page", page);
    return;
  }
  // The rest of the line after skipping leading whitespace, with inner spaces kept, so message
  // text and URLs may contain blanks.
  auto rest = [&] {
    std::string text;
    std::getline(words >> std::ws, text);
    return text;
  };
  if (command == "message" || command == "message-json") {
    std::string source = "-";
    // Only "message" takes a SOURCE word; "message-json" always uses the view's own source.
    if (command == "message") words >> source;
    auto* args =
        make<Args>(message_table(), "WebMessageReceivedEventArgs", {IID_ICoreWebView2WebMessageReceivedEventArgs});
    args->source = source == "-" ? view->source : wide(source);
    args->text = wide(rest());
    args->is_string = command == "message";
    raise<ICoreWebView2WebMessageReceivedEventHandler>(
        view, "WebMessageReceived", reinterpret_cast<ICoreWebView2*>(view),
        reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
    release_any(args);
  } else if (command == "frame-message") {
    // The runtime hands a frame's messages to that frame's object only, made for a program that
    // asked for frames.
    view_entry("frame-message", view)
        .text("text", rest())
        .flag("frames_watched", !view->events["FrameCreated"].empty());
  } else if (command == "navigate") {
    std::string frame, who;
    words >> frame >> who;
    // Any word other than "user" counts as script-initiated, and any word other than "main" counts
    // as a frame navigation.
    navigate(view, wide(rest()), who == "user", frame == "main");
  } else if (command == "new-window") {
    auto* args =
        make<Args>(new_window_table(), "NewWindowRequestedEventArgs", {IID_ICoreWebView2NewWindowRequestedEventArgs});
    args->uri = wide(rest());
    // A scripted new window is always reported as user-initiated.
    args->user = TRUE;
    raise<ICoreWebView2NewWindowRequestedEventHandler>(
        view, "NewWindowRequested", reinterpret_cast<ICoreWebView2*>(view),
        reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args));
    // handled is read after the handlers, since they may have set it.
    view_entry("new-window", view).text("uri", args->uri.c_str()).flag("handled", args->handled);
    release_any(args);
  } else if (command == "download") {
    auto* operation = make<Args>(operation_table(), "DownloadOperation", {IID_ICoreWebView2DownloadOperation});
    operation->uri = wide(rest());
    auto* args =
        make<Args>(download_table(), "DownloadStartingEventArgs", {IID_ICoreWebView2DownloadStartingEventArgs});
    args->operation = operation;
    raise<ICoreWebView2DownloadStartingEventHandler>(view, "DownloadStarting", reinterpret_cast<ICoreWebView2*>(view),
                                                     reinterpret_cast<ICoreWebView2DownloadStartingEventArgs*>(args));
    view_entry("download", view)
        .text("uri", operation->uri.c_str())
        .flag("cancelled", args->cancel)
        .flag("handled", args->handled);
    release_any(args);
  } else if (command == "request") {
    request_resource(view, wide(rest()));
  } else if (command == "process-failed") {
    std::string kind_name;
    words >> kind_name;
    const auto kind = kind_of(kind_name);
    // Any kind other than a browser exit fails only the named view, which stays usable.
    if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      fail_process(view, kind);
      return;
    }
    // Every webview of the browser learns of its end, and none of them works any more.
    Environment* environment = view->environment;
    environment->browser_gone = true;
    // All affected views are collected and marked first, and only then told. Every one of them
    // already refuses calls when the first handler runs, and a handler that closes a view cannot
    // change who is told.
    std::vector<View*> affected;
    for (View* other : views)
      if (other->environment == environment && !other->closed) affected.push_back(other);
    for (View* other : affected) other->browser_gone = true;
    for (View* other : affected) fail_process(other, kind);
  } else {
    Entry("unknown-command").text("line", line);
  }
}

// Reads the script file as it grows and hands each whole line to the UI thread.
void read_script(std::string path) {
  // at counts the bytes already consumed across reopenings. A partial last line waits in pending
  // until its newline arrives, and a file that does not exist yet is simply retried.
  std::string pending;
  std::streamoff at = 0;
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      in.seekg(at);
      char buffer[4096];
      // The final short read sets the fail state, but gcount still holds what it got, so those
      // bytes are appended before the loop ends.
      while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        pending.append(buffer, static_cast<std::size_t>(in.gcount()));
        at += in.gcount();
      }
    }
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // Lines may end in CRLF or LF; blank lines are skipped.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Each line is posted separately, and posted messages are read in order, so commands run on
      // the UI thread in file order.
      if (!line.empty()) post([line] { run_command(line); });
    }
    // The file is reopened every 20 ms for the life of the process; the thread never ends.
    Sleep(20);
  }
}

std::string start_setting() {
  // Read at each call, so the start setting applies wherever it is consulted.
  const char* start = std::getenv("DALNIK_STANDIN_START");
  return start ? start : "";
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder, LPWSTR* version) {
  Entry("GetAvailableCoreWebView2BrowserVersionString")
      .text("folder", folder)
      .number("pid", static_cast<long long>(GetCurrentProcessId()));
  if (!version) return E_POINTER;
  *version = nullptr;
  // With "no-runtime", file-not-found is reported and *version stays null, as when no browser is
  // installed.
  if (start_setting() == "no-runtime") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *version = co_text(L"0.0.0.0 stand-in");
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder, PCWSTR user_data_folder,
                                             ICoreWebView2EnvironmentOptions* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // A named local, so the option fields can still be added; the line is written when the function
  // returns, on every path.
  Entry entry("CreateCoreWebView2EnvironmentWithOptions");
  entry.text("browser_folder", browser_folder).text("user_data_folder", user_data_folder).flag("options", options);
  if (options) {
    LPWSTR arguments = nullptr, language = nullptr, target = nullptr;
    // The getters' results are not checked: a getter that fails leaves its pointer null, which
    // logs as "" and is freed harmlessly.
    options->lpVtbl->get_AdditionalBrowserArguments(options, &arguments);
    options->lpVtbl->get_Language(options, &language);
    options->lpVtbl->get_TargetCompatibleBrowserVersion(options, &target);
    entry.text("arguments", arguments).text("language", language).text("target_version", target);
    CoTaskMemFree(arguments);
    CoTaskMemFree(language);
    CoTaskMemFree(target);
  }
  // A null handler is logged and refused before any setup, so the message window is not made for
  // it.
  if (!handler) return E_POINTER;
  // Set up once, on the thread of the first call, which from then on runs every completion and
  // script command. A start result is queued before any scripted ones, and the script reader
  // thread is started once and detached.
  static bool started = false;
  if (!started) {
    started = true;
    WNDCLASSW type{};
    type.lpfnWndProc = ui_procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"DalnikStandinRuntime";
    RegisterClassW(&type);
    ui_window =
        CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, type.hInstance, nullptr);
    std::string start = start_setting();
    if (start.starts_with("environment-result "))
      environment_results.push_back(static_cast<HRESULT>(std::stoul(start.substr(19), nullptr, 0)));
    if (const char* script = std::getenv("DALNIK_STANDIN_SCRIPT"))
      std::thread(read_script, std::string(script)).detach();
  }
  handler->lpVtbl->AddRef(handler);
  // The completion is always posted, never run inside this call, even when it reports a failure.
  post([handler] {
    HRESULT result = S_OK;
    // Queued results are used one per environment in order; once the queue is empty, each
    // environment succeeds.
    if (!environment_results.empty()) {
      result = environment_results.front();
      environment_results.erase(environment_results.begin());
    }
    Environment* environment = nullptr;
    // A failed result hands the program a null environment along with the failure code.
    if (SUCCEEDED(result)) {
      environment = make<Environment>(environment_table(), "CoreWebView2Environment", {IID_ICoreWebView2Environment});
      environment->id = next_environment++;
    }
    // Logged as unsigned, so a failure code shows as a positive number rather than a negative one.
    Entry("environment-completed").number("result", static_cast<long long>(static_cast<unsigned long>(result)));
    handler->lpVtbl->Invoke(handler, result, reinterpret_cast<ICoreWebView2Environment*>(environment));
    // Drops the creation reference after Invoke, so the environment lives on only if the handler
    // kept one; for a null environment this does nothing.
    release_any(environment);
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}
