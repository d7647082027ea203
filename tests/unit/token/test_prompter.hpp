#pragma once
// The keyring's unlock prompt in tests: a stand-in for gcr's system prompter
// (org.gnome.keyring.SystemPrompter on the session bus, which gnome-keyring asks to show its
// password prompts) that answers every password prompt as the test says: dismissed, as a user
// who closes the dialog, or never, as a user who walks away. It runs on a thread and a bus
// connection of its own.
#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace mirelon_dalnik::testing {

class TestPrompter {
 public:
  enum class Answer { dismissed, never };

  explicit TestPrompter(Answer answer) : answer_(answer) {
    std::promise<bool> ready;
    auto owned = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    ok_ = owned.get();
  }
  ~TestPrompter() {
    if (loop_) g_main_context_invoke(context_, &TestPrompter::quit, loop_);
    thread_.join();
  }
  TestPrompter(const TestPrompter&) = delete;
  TestPrompter& operator=(const TestPrompter&) = delete;

  // The prompter owns its name: gnome-keyring will ask it.
  bool ok() const { return ok_; }
  // Password prompts asked for so far.
  int prompts() const { return prompts_.load(); }

 private:
  static constexpr const char* XML = R"(<node>
 <interface name="org.gnome.keyring.internal.Prompter">
  <method name="BeginPrompting"><arg name="callback" type="o" direction="in"/></method>
  <method name="PerformPrompt">
   <arg name="callback" type="o" direction="in"/><arg name="type" type="s" direction="in"/>
   <arg name="properties" type="a{sv}" direction="in"/><arg name="exchange" type="s" direction="in"/>
  </method>
  <method name="StopPrompting"><arg name="callback" type="o" direction="in"/></method>
 </interface>
</node>)";

  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  // The prompter's answers go to the caller's callback object.
  static void ready(GDBusConnection* bus, const char* caller, const char* callback, const char* reply) {
    g_dbus_connection_call(
        bus, caller, callback, "org.gnome.keyring.internal.Prompter.Callback", "PromptReady",
        g_variant_new("(s@a{sv}s)", reply, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<TestPrompter*>(data);
    const char* callback = nullptr;
    g_variant_get_child(parameters, 0, "&o", &callback);
    std::string path = callback;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string name = method;
    if (name == "BeginPrompting") {
      ready(bus, sender, path.c_str(), "");
    } else if (name == "PerformPrompt") {
      ++self.prompts_;
      if (self.answer_ == Answer::dismissed) ready(bus, sender, path.c_str(), "no");
    }
  }

  void run(std::promise<bool>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = bus ? g_dbus_node_info_new_for_xml(XML, nullptr) : nullptr;
    static const GDBusInterfaceVTable vtable = {&TestPrompter::on_call, nullptr, nullptr, {}};
    bool owned = false;
    if (info && g_dbus_connection_register_object(bus, "/org/gnome/keyring/Prompter", info->interfaces[0], &vtable,
                                                  this, nullptr, nullptr)) {
      // Do not queue, replace any other: the name must be ours now.
      GVariant* reply =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 2u | 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;
        g_variant_unref(reply);
      }
    }
    if (owned) loop_ = g_main_loop_new(context_, FALSE);
    ready.set_value(owned);
    if (loop_) {
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  const Answer answer_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
  std::atomic<int> prompts_{0};
};

}  // namespace mirelon_dalnik::testing
