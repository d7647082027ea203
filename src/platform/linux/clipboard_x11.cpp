#include "platform/linux/clipboard_x11.hpp"

#include <X11/Xatom.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <utility>

#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "platform/linux/x11_application.hpp"
#include "platform/linux/x11_display.hpp"

namespace mirelon_dalnik::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The server answers a take at once; this only bounds a broken connection.
constexpr std::chrono::seconds TAKE_TIMEOUT{2};
// Reading the earlier text: a busy owner may take a while to answer, and a large text comes in
// chunks for as long as they keep coming; each answer and each chunk gets this long.
constexpr std::chrono::seconds READ_ANSWER_TIMEOUT{3};
// An incremental transfer whose requestor stops deleting chunks is dropped after this.
constexpr std::chrono::seconds TRANSFER_STALL_TIMEOUT{5};
// Texts larger than one chunk go by the incremental protocol (INCR).
constexpr std::size_t MAX_CHUNK_BYTES = 256 * 1024;

struct Atoms {
  Atom clipboard, targets, timestamp, utf8_string, text, text_plain_utf8, incr, take_time, transfer;

  static Atoms intern(Display* display) {
    std::array<const char*, 9> names = {"CLIPBOARD",
                                        "TARGETS",
                                        "TIMESTAMP",
                                        "UTF8_STRING",
                                        "TEXT",
                                        "text/plain;charset=utf-8",
                                        "INCR",
                                        "_MIRELON_DALNIK_TAKE_TIME",
                                        "_MIRELON_DALNIK_TRANSFER"};
    std::array<Atom, 9> atoms{};
    XInternAtoms(display, const_cast<char**>(names.data()), names.size(), False, atoms.data());
    return {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7], atoms[8]};
  }
};

// STRING is Latin-1: characters outside it become '?'. `utf8` is valid UTF-8.
std::string latin1_from_utf8(std::string_view utf8) {
  std::string latin1;
  latin1.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    auto lead = static_cast<std::uint8_t>(utf8[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length == 2 && lead <= 0xC3) {
      latin1.push_back(static_cast<char>(((lead & 0x03) << 6) | (static_cast<std::uint8_t>(utf8[i + 1]) & 0x3F)));
    } else {
      latin1.push_back(length == 1 ? static_cast<char>(lead) : '?');
    }
    i += length;
  }
  return latin1;
}

std::string utf8_from_latin1(std::string_view latin1) {
  std::string utf8;
  utf8.reserve(latin1.size() * 2);
  for (char c : latin1) {
    auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x80) {
      utf8.push_back(c);
    } else {
      utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return utf8;
}

int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// --- Reading the current owner's text -----------------------------------------------------

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;  // format 8 only
};

// Reads and deletes the property; none when it cannot be read.
std::optional<Property> take_property(Display* display, Window window, Atom name) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &items, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  Property property{type, format, {}};
  if (data && format == 8) property.bytes.assign(reinterpret_cast<const char*>(data), items);
  if (data) XFree(data);
  if (after != 0) return std::nullopt;
  return property;
}

// Waits for the first event that `match` accepts, dropping the others; false at the deadline.
template <class Match>
bool wait_for_event(Display* display, Clock::time_point deadline, Match match, XEvent& event) {
  for (;;) {
    while (XPending(display) > 0) {
      XNextEvent(display, &event);
      if (match(event)) return true;
    }
    int timeout = poll_timeout_ms(deadline);
    if (timeout == 0) return false;
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    if (poll(&connection, 1, timeout) < 0 && errno != EINTR) return false;
  }
}

class SelectionReader {
 public:
  explicit SelectionReader(X11Display display)
      : display_(std::move(display)),
        atoms_(Atoms::intern(display_.get())),
        window_(XCreateSimpleWindow(display_.get(), DefaultRootWindow(display_.get()), 0, 0, 1, 1, 0, 0, 0)) {
    XSelectInput(display_.get(), window_, PropertyChangeMask);
  }

  std::expected<std::string, std::string> read_text() {
    if (XGetSelectionOwner(display_.get(), atoms_.clipboard) == None) {
      return std::unexpected(std::string(CLIPBOARD_NO_TEXT));
    }
    // STRING, when the owner offers no UTF-8, as the system would convert it.
    for (Atom target : {atoms_.utf8_string, Atom{XA_STRING}}) {
      auto text = convert(target);
      if (!text) return std::unexpected(std::move(text.error()));
      if (*text) return std::move(**text);
    }
    return std::unexpected(std::string(CLIPBOARD_NO_TEXT));
  }

 private:
  static std::string failure(std::string_view cause) { return clipboard_unknown_error(cause); }

  // The owner's text in `target`; none when it refuses that target.
  std::expected<std::optional<std::string>, std::string> convert(Atom target) {
    Display* display = display_.get();
    XConvertSelection(display, atoms_.clipboard, target, atoms_.transfer, window_, CurrentTime);
    XEvent event;
    auto notified = [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == window_; };
    if (!wait_for_event(display, Clock::now() + READ_ANSWER_TIMEOUT, notified, event))
      return std::unexpected(failure("no answer in time"));
    if (event.xselection.property == None) return std::optional<std::string>{};

    auto property = take_property(display, window_, event.xselection.property);
    if (!property) return std::unexpected(failure("the text could not be read"));
    if (property->type == atoms_.incr) {
      auto chunks = read_increments(event.xselection.property);
      if (!chunks) return std::unexpected(std::move(chunks.error()));
      property = std::move(*chunks);
    }
    if (property->format != 8) return std::unexpected(failure("the clipboard holds no text"));
    std::string text = property->type == XA_STRING ? utf8_from_latin1(property->bytes) : std::move(property->bytes);
    if (!valid_utf8(text)) return std::unexpected(failure("the text is not UTF-8"));
    return std::optional<std::string>(std::move(text));
  }

  // The incremental protocol: each chunk arrives as a new value of the property, which we delete
  // to ask for the next; an empty chunk ends the text.
  std::expected<Property, std::string> read_increments(Atom name) {
    Display* display = display_.get();
    Property whole;
    for (bool first = true;; first = false) {
      XEvent event;
      auto new_value = [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == name &&
               e.xproperty.state == PropertyNewValue;
      };
      if (!wait_for_event(display, Clock::now() + READ_ANSWER_TIMEOUT, new_value, event)) {
        return std::unexpected(failure("no answer in time"));
      }
      auto chunk = take_property(display, window_, name);
      if (!chunk) return std::unexpected(failure("the text could not be read"));
      if (first) {
        whole.type = chunk->type;
        whole.format = chunk->format;
      }
      if (chunk->bytes.empty()) return whole;
      whole.bytes += chunk->bytes;
    }
  }

  X11Display display_;
  Atoms atoms_;
  Window window_;
};

// --- Owning the selection ---------------------------------------------------------------------

class SelectionOwner {
 public:
  static std::expected<std::shared_ptr<SelectionOwner>, std::string> start() {
    auto display = X11Display::open();
    if (!display) return std::unexpected(std::move(display.error()));
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
    auto owner = std::shared_ptr<SelectionOwner>(new SelectionOwner(std::move(*display), wake));
    auto thread = try_spawn_thread([owner] { owner->run(); });
    if (!thread) return std::unexpected(std::move(thread.error()));
    return owner;  // the thread runs until the process ends
  }

  // Takes the selection with `text`; false when the server did not make this process its owner.
  bool take(std::string_view text) {
    std::promise<bool> taken;
    auto outcome = taken.get_future();
    requests_.lock_checked("clipboard owner requests")
        ->push_back({std::make_shared<const std::string>(text), std::move(taken)});
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    if (outcome.wait_for(TAKE_TIMEOUT) != std::future_status::ready) return false;
    return outcome.get();
  }

  // Told of every text another program has fetched whole, in one reply or by the incremental
  // protocol.
  FetchWatch& fetches() { return fetches_; }

  // On the owner's thread (inside FetchWatch::fetched): whether the requestor window belongs to
  // `application`.
  bool belongs_to(const X11Application& application, Window requestor) {
    return platform::belongs_to(display_.get(), application, requestor);
  }

 private:
  struct Request {
    std::shared_ptr<const std::string> text;
    std::promise<bool> taken;
  };

  struct Transfer {
    Atom type;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };
  using TransferKey = std::pair<Window, Atom>;  // requestor window, property

  SelectionOwner(X11Display display, int wake)
      : display_(std::move(display)),
        atoms_(Atoms::intern(display_.get())),
        window_(XCreateSimpleWindow(display_.get(), DefaultRootWindow(display_.get()), 0, 0, 1, 1, 0, 0, 0)),
        wake_(wake) {
    // ChangeProperty carries at most the server's request size.
    auto request_bytes = static_cast<std::size_t>(XMaxRequestSize(display_.get())) * 4;
    chunk_bytes_ = std::min(MAX_CHUNK_BYTES, request_bytes - 1024);
    XSelectInput(display_.get(), window_, PropertyChangeMask);
    XFlush(display_.get());
  }

  // Everything below runs on the owner's thread, the only user of its connection.

  void run() {
    Display* display = display_.get();
    for (;;) {
      drop_stalled_transfers();
      start_next_take();
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      (void)display_.take_errors();  // e.g. a requestor window that went away
      if (!taking_ && !requests_.lock_checked("clipboard owner requests")->empty()) continue;

      std::array<pollfd, 2> fds = {pollfd{ConnectionNumber(display), POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
      (void)poll(fds.data(), fds.size(), poll_timeout_ms(next_transfer_deadline()));
      std::uint64_t count;
      (void)!read(wake_, &count, sizeof count);
    }
  }

  // A take needs a real server time: appending nothing to a property of our window makes the
  // server report its current time in the PropertyNotify event.
  void start_next_take() {
    if (taking_) return;
    {
      auto requests = requests_.lock_checked("clipboard owner requests");
      if (requests->empty()) return;
      taking_.emplace(std::move(requests->front()));
      requests->pop_front();
    }
    XChangeProperty(display_.get(), window_, atoms_.take_time, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  }

  void finish_take(Time time) {
    Display* display = display_.get();
    XSetSelectionOwner(display, atoms_.clipboard, window_, time);
    bool taken = XGetSelectionOwner(display, atoms_.clipboard) == window_;
    if (taken) {
      text_ = taking_->text;
      owned_since_ = time;
    }
    taking_->taken.set_value(taken);
    taking_.reset();
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case PropertyNotify: {
        const auto& property = event.xproperty;
        if (property.window == window_ && property.atom == atoms_.take_time && taking_) {
          finish_take(property.time);
        } else if (property.state == PropertyDelete) {
          if (auto found = transfers_.find({property.window, property.atom}); found != transfers_.end()) {
            send_next_chunk(found);
          }
        }
        break;
      }
      case SelectionRequest:
        answer(event.xselectionrequest);
        break;
      case SelectionClear:
        // Another program took the selection; a clear older than our latest take is stale.
        if (event.xselectionclear.selection == atoms_.clipboard && event.xselectionclear.time >= owned_since_) {
          text_.reset();
        }
        break;
      default:
        break;
    }
  }

  enum class Served { refused, other, text, text_in_chunks };

  void answer(const XSelectionRequestEvent& request) {
    Atom property = request.property == None ? request.target : request.property;
    bool valid = text_ && request.selection == atoms_.clipboard && request.owner == window_ &&
                 (request.time == CurrentTime || request.time >= owned_since_);
    Served served = valid ? serve(request.requestor, property, request.target) : Served::refused;

    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_.get();
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = served != Served::refused ? property : None;
    reply.xselection.time = request.time;
    XSendEvent(display_.get(), request.requestor, False, NoEventMask, &reply);
    XFlush(display_.get());
    // TARGETS and TIMESTAMP are only questions about the text; the text in chunks counts once
    // its last chunk is out.
    if (served == Served::text) (void)fetches_.fetched(request.requestor);
  }

  Served serve(Window requestor, Atom property, Atom target) {
    Display* display = display_.get();
    if (target == atoms_.targets) {
      const Atom offered[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8_string,
                              XA_STRING,      atoms_.text,      atoms_.text_plain_utf8};
      XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), std::size(offered));
      return Served::other;
    }
    if (target == atoms_.timestamp) {
      long time = static_cast<long>(owned_since_);
      XChangeProperty(display, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      return Served::other;
    }
    if (target == atoms_.utf8_string || target == atoms_.text) {
      return send_text(requestor, property, atoms_.utf8_string, text_);
    }
    if (target == atoms_.text_plain_utf8) {
      return send_text(requestor, property, atoms_.text_plain_utf8, text_);
    }
    if (target == XA_STRING) {
      return send_text(requestor, property, XA_STRING, std::make_shared<const std::string>(latin1_from_utf8(*text_)));
    }
    return Served::refused;
  }

  Served send_text(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
    Display* display = display_.get();
    if (data->size() <= chunk_bytes_) {
      XChangeProperty(display, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      return Served::text;
    }
    // INCR: announce the size; each time the requestor deletes the property, the next chunk.
    XSelectInput(display, requestor, PropertyChangeMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(display, requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.insert_or_assign({requestor, property},
                                Transfer{type, std::move(data), 0, Clock::now() + TRANSFER_STALL_TIMEOUT});
    return Served::text_in_chunks;
  }

  void send_next_chunk(std::map<TransferKey, Transfer>::iterator found) {
    auto& [key, transfer] = *found;
    Window requestor = key.first;
    std::size_t length = std::min(chunk_bytes_, transfer.data->size() - transfer.offset);
    XChangeProperty(display_.get(), key.first, key.second, transfer.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(transfer.data->data() + transfer.offset),
                    static_cast<int>(length));
    if (length == 0) {
      end_transfer(found);  // the empty chunk ends it
      XFlush(display_.get());
      (void)fetches_.fetched(requestor);
      return;
    }
    transfer.offset += length;
    transfer.deadline = Clock::now() + TRANSFER_STALL_TIMEOUT;
  }

  void end_transfer(std::map<TransferKey, Transfer>::iterator found) {
    Window requestor = found->first.first;
    transfers_.erase(found);
    bool more = std::ranges::any_of(transfers_, [&](const auto& entry) { return entry.first.first == requestor; });
    if (!more) XSelectInput(display_.get(), requestor, NoEventMask);
  }

  void drop_stalled_transfers() {
    auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      auto next = std::next(it);
      if (it->second.deadline <= now) end_transfer(it);
      it = next;
    }
  }

  std::optional<Clock::time_point> next_transfer_deadline() const {
    std::optional<Clock::time_point> soonest;
    for (const auto& [key, transfer] : transfers_) {
      if (!soonest || transfer.deadline < *soonest) soonest = transfer.deadline;
    }
    return soonest;
  }

  X11Display display_;
  Atoms atoms_;
  Window window_;
  int wake_;
  std::size_t chunk_bytes_ = MAX_CHUNK_BYTES;
  Guarded<std::deque<Request>> requests_;

  // The owner thread's own state.
  std::shared_ptr<const std::string> text_;  // none while another program owns the selection
  Time owned_since_ = CurrentTime;
  std::optional<Request> taking_;
  std::map<TransferKey, Transfer> transfers_;
  FetchWatch fetches_;
};

// The process's one owner, started on first use; a failed start is tried again next time.
std::expected<std::shared_ptr<SelectionOwner>, std::string> process_owner() {
  static Guarded<std::shared_ptr<SelectionOwner>> slot;
  auto owner = slot.lock_checked("clipboard owner");
  if (!*owner) {
    auto started = SelectionOwner::start();
    if (!started) return std::unexpected(std::move(started.error()));
    *owner = std::move(*started);
  }
  return *owner;
}

class X11Clipboard : public ClipboardService {
 protected:
  // The owner sees every request for the text, so each fetch can be told apart by its requestor.
  FetchWatch* fetch_watch() override {
    auto owner = process_owner();
    return owner ? &(*owner)->fetches() : nullptr;
  }

  FetchWatch::IsTarget focused_application() override {
    auto owner = process_owner();
    auto display = X11Display::open();
    if (!owner || !display) return {};
    auto application = platform::focused_application(display->get());
    if (!application) return {};
    // The owner lives as long as the process.
    return [owner = owner->get(), application = *application](std::uint64_t requestor) {
      return owner->belongs_to(application, static_cast<Window>(requestor));
    };
  }

  std::expected<OpenResult, std::string> try_open_clipboard() override {
    auto owner = process_owner();
    if (!owner) return std::unexpected(clipboard_unknown_error(owner.error()));
    return OpenResult::opened;
  }

  void close_clipboard() override {}

  std::expected<std::string, std::string> read_open_clipboard() override {
    auto display = X11Display::open();
    if (!display) return std::unexpected(clipboard_unknown_error(display.error()));
    return SelectionReader(std::move(*display)).read_text();
  }

  std::expected<void, std::string> replace_open_clipboard(std::string_view text) override {
    auto owner = process_owner();
    if (!owner) return std::unexpected(clipboard_unknown_error(owner.error()));
    if (!(*owner)->take(text)) return std::unexpected(clipboard_unknown_error(CLIPBOARD_PLACE_FAILED));
    return {};
  }
};

}  // namespace

std::shared_ptr<ClipboardService> make_x11_clipboard_service() {
  init_x11_threads();
  return std::make_shared<X11Clipboard>();
}

}  // namespace mirelon_dalnik::platform
