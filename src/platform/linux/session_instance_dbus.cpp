#include "platform/linux/session_instance_dbus.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace mirelon_dalnik::platform {
namespace {

constexpr const char* APPLICATION_INTERFACE = "org.freedesktop.Application";
constexpr const char* APPLICATION_XML = R"(<node>
 <interface name="org.freedesktop.Application">
  <method name="Activate"><arg type="a{sv}" name="platform_data" direction="in"/></method>
 </interface>
</node>)";

constexpr const char* BUS_NAME = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";
// RequestName: fail at once rather than wait in the queue behind the owner.
constexpr guint32 NAME_FLAG_DO_NOT_QUEUE = 4;
constexpr guint32 NAME_PRIMARY_OWNER = 1;
constexpr guint32 NAME_ALREADY_OWNER = 4;
// The bus daemon answers at once; the running copy's UI thread may be held by a press for up
// to 3 s before it gets to the call.
constexpr gint BUS_TIMEOUT_MS = 2000;
constexpr gint ACTIVATE_TIMEOUT_MS = 10000;
// A copy that ends just as we find it gives up its name; one more claim then makes us the copy.
constexpr int CLAIM_ATTEMPTS = 2;

std::string take_message(GError* error) {
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// The Unix user of a bus peer, asked of the bus daemon.
std::optional<guint32> peer_user(GDBusConnection* bus, const char* peer) {
  GVariant* reply = g_dbus_connection_call_sync(bus, BUS_NAME, BUS_PATH, BUS_NAME, "GetConnectionUnixUser",
                                                g_variant_new("(s)", peer), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
  if (!reply) return std::nullopt;
  guint32 uid = 0;
  g_variant_get(reply, "(u)", &uid);
  g_variant_unref(reply);
  return uid;
}

// The unique name of the connection that owns `name`, or none when nobody owns it.
std::optional<std::string> name_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, BUS_NAME, BUS_PATH, BUS_NAME, "GetNameOwner", g_variant_new("(s)", name.c_str()),
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
  if (!reply) return std::nullopt;
  const char* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string text = owner;
  g_variant_unref(reply);
  return text;
}

class DbusClaim final : public InstanceClaim {
 public:
  explicit DbusClaim(GDBusConnection* bus) : bus_(bus) {}
  ~DbusClaim() override {
    // Given up first, so that a start from now on becomes the session's copy instead of asking an
    // object that is gone.
    if (!name_.empty()) {
      GVariant* reply = g_dbus_connection_call_sync(bus_, BUS_NAME, BUS_PATH, BUS_NAME, "ReleaseName",
                                                    g_variant_new("(s)", name_.c_str()), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (info_) g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }

  GDBusConnection* bus() const { return bus_; }

  // Exported before the name is claimed, so that a start finding the name finds the object.
  bool export_object(const std::string& path) {
    info_ = g_dbus_node_info_new_for_xml(APPLICATION_XML, nullptr);
    if (!info_) return false;
    static const GDBusInterfaceVTable vtable = {&DbusClaim::on_call, nullptr, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(bus_, path.c_str(), info_->interfaces[0], &vtable, this, nullptr, nullptr);
    return registration_ != 0;
  }

  // The name is ours: it is given back when the claim ends.
  void owns(std::string name) { name_ = std::move(name); }

  void on_started_again(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<DbusClaim*>(data);
    // Only a start of our own user may bring the window up.
    if (!sender || peer_user(self.bus_, sender) != static_cast<guint32>(getuid())) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "only the session's own user may activate the program");
      return;
    }
    std::function<void()> handler;
    {
      std::lock_guard lock(self.mutex_);
      handler = self.handler_;
    }
    if (handler) handler();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GDBusConnection* bus_;
  GDBusNodeInfo* info_ = nullptr;
  std::string name_;
  guint registration_ = 0;
  std::mutex mutex_;
  std::function<void()> handler_;
};

// Asks the owner of `name` to show itself; an empty text when it did, else why not. `gone` tells
// that the owner ended meanwhile.
std::string activate(GDBusConnection* bus, const std::string& name, const std::string& path, bool& gone) {
  GVariantBuilder no_data;
  g_variant_builder_init(&no_data, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), APPLICATION_INTERFACE, "Activate",
                                                g_variant_new("(a{sv})", &no_data), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, ACTIVATE_TIMEOUT_MS, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return {};
  }
  // NoReply is the bus's answer for an owner that disconnected with the call pending (a copy
  // that just quit, or one that started anew in place of itself after an update).
  gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
  return take_message(error);
}

}  // namespace

std::string application_object_path(std::string_view identifier) {
  std::string path = "/";
  for (char c : identifier) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

std::expected<SessionInstance, std::string> claim_dbus_session_instance(std::string_view identifier) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return SessionInstance{};
  auto claim = std::make_shared<DbusClaim>(bus);
  const std::string name(identifier);
  const std::string path = application_object_path(identifier);
  if (!g_dbus_is_name(name.c_str()) || !g_variant_is_object_path(path.c_str()) || !claim->export_object(path))
    return SessionInstance{};
  std::string why;
  for (int attempt = 0; attempt < CLAIM_ATTEMPTS; ++attempt) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, BUS_NAME, BUS_PATH, BUS_NAME, "RequestName", g_variant_new("(su)", name.c_str(), NAME_FLAG_DO_NOT_QUEUE),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
    // A bus that refuses the name offers no way to tell either.
    if (!reply) return SessionInstance{};
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result == NAME_PRIMARY_OWNER || result == NAME_ALREADY_OWNER) {
      claim->owns(name);
      return SessionInstance{SessionInstance::Role::First, std::move(claim)};
    }
    // Only a copy of our own user is handed the start: another user's program could take the
    // name to be started in our place. The call then goes to the very connection checked.
    auto owner = name_owner(bus, name);
    if (!owner) {
      why = "its bus name has no owner";
      continue;
    }
    auto uid = peer_user(bus, owner->c_str());
    if (uid != static_cast<guint32>(getuid()))
      return std::unexpected(std::string(INSTANCE_OF_OTHER_USER) +
                             (uid ? "user " + std::to_string(*uid) : std::string("an unknown user")));
    bool gone = false;
    why = activate(bus, *owner, path, gone);
    if (why.empty()) return SessionInstance{SessionInstance::Role::Reached};
    if (!gone) break;
  }
  return std::unexpected(std::string(INSTANCE_NOT_ANSWERED) + why);
}

}  // namespace mirelon_dalnik::platform
