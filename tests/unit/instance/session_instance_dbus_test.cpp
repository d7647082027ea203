// A second start hands over only to a copy of its own user: on a private session bus that admits
// every user, the test's own process owns the program's name, once as our user and once as
// another ("nobody"), and counts the Activate calls it gets.
#include "platform/linux/session_instance_dbus.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace mirelon_dalnik::platform {
namespace {

namespace fs = std::filesystem;

// The name both processes use on the private bus; the Activate object sits at the path
// application_object_path gives for it.
constexpr const char* IDENTIFIER = "io.mirelon.dalnik.test";
constexpr uid_t NOBODY = 65534;
// 60000 ms, so the RequestName call may wait up to a minute.
constexpr int PATIENT_MS = 60000;

// A bus of its own in a folder every user can reach; ended with the test.
class OpenBus {
 public:
  OpenBus() {
    // mkdtemp fills in the XXXXXX of this array in place and returns a pointer into it.
    char folder[] = "/tmp/dalnik-bus.XXXXXX";
    dir_ = mkdtemp(folder);
    // Read and search rights for group and others let an owner running as another user reach the
    // bus socket inside the folder.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    address_ = "unix:path=" + (dir_ / "bus").string();
    // The policy lets any user connect and own any name. EXTERNAL authentication makes the daemon
    // know each peer by its uid.
    std::ofstream(dir_ / "bus.conf") << "<busconfig><type>session</type><listen>" << address_
                                     << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                        "</policy></busconfig>";
    daemon_ = fork();
    if (daemon_ == 0) {
      std::string config = "--config-file=" + (dir_ / "bus.conf").string();
      // The child becomes the daemon; _exit(127) ends it without running the parent's destructors
      // if exec fails.
      execlp("dbus-daemon", "dbus-daemon", "--nofork", config.c_str(), nullptr);
      _exit(127);
    }
    // Waits up to 600 × 10 ms, six seconds, for the daemon's socket to appear, then goes on either
    // way.
    for (int i = 0; i < 600 && !fs::exists(dir_ / "bus"); ++i) usleep(10000);
  }
  ~OpenBus() {
    // Stops and reaps the daemon before its folder is removed.
    kill(daemon_, SIGTERM);
    waitpid(daemon_, nullptr, 0);
    fs::remove_all(dir_);
  }
  const std::string& address() const { return address_; }

 private:
  fs::path dir_;
  std::string address_;
  pid_t daemon_ = -1;
};

// In a child process running as `uid`: owns IDENTIFIER with its Activate object, says "ready"
// on `ready`, and ends when `stop` closes, with the number of Activate calls as its exit code.
[[noreturn]] void own_the_name(const std::string& address, uid_t uid, int ready, int stop) {
  // The group is changed before the user, since once a process has set a non-root uid it cannot
  // change its gid any more. Exit codes 100 to 104 mark which set-up step failed, and the parent
  // prints them.
  if (uid != getuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(100);
  GError* error = nullptr;
  // Authenticates as a client and registers with the bus, which RequestName needs.
  GDBusConnection* bus =
      g_dbus_connection_new_for_address_sync(address.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "the owner could not connect: %s\n", error->message);
    _exit(101);
  }
  // Static because the handler below is a captureless lambda turned into a plain function pointer
  // and cannot capture a counter.
  static int calls = 0;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.freedesktop.Application'><method name='Activate'>"
      "<arg type='a{sv}' direction='in'/></method></interface></node>",
      nullptr);
  // Only method calls are handled; the property getter and setter are left null.
  static const GDBusInterfaceVTable vtable = {[](GDBusConnection*, const char*, const char*, const char*, const char*,
                                                 GVariant*, GDBusMethodInvocation* invocation, gpointer) {
                                                ++calls;
                                                g_dbus_method_invocation_return_value(invocation, nullptr);
                                              },
                                              nullptr,
                                              nullptr,
                                              {}};
  std::string path = application_object_path(IDENTIFIER);
  g_dbus_connection_register_object(bus, path.c_str(), info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  // Only the call's success is checked; the reply's value is released unread.
  GVariant* owned =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", IDENTIFIER, 4u), G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, PATIENT_MS, nullptr, &error);
  if (!owned) {
    std::fprintf(stderr, "the owner could not take the name: %s\n", error->message);
    _exit(102);
  }
  g_variant_unref(owned);
  // The ready byte is written only after the name is owned, so the parent's claim always finds an
  // owner.
  if (write(ready, "r", 1) != 1) _exit(103);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The parent closing its write end of stop makes the read end readable or hung up, which quits
  // the loop.
  GIOChannel* channel = g_io_channel_unix_new(stop);
  g_io_add_watch(
      channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel*, GIOCondition, gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  // _exit skips GLib's cleanup, so anything still queued on the connection is written out first.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  // The exit code carries the count of Activate calls to the parent's waitpid.
  _exit(calls);
}

// The owner runs in a fresh process image (this program started again with OWNER_ROLE set), since
// GLib's threads do not survive a fork of a process that has used them.
constexpr const char* OWNER_ROLE = "DALNIK_TEST_NAME_OWNER";
// Runs during static initialisation, before any test. So a process started with OWNER_ROLE set
// becomes the owner and, as own_the_name never returns, never reaches the tests.
const bool owner_role_run = [] {
  if (const char* role = std::getenv(OWNER_ROLE)) {
    unsigned uid = 0;
    int ready = -1, stop = -1;
    // Expects the "uid ready stop" string built for the child, and exits with 104 if it does not
    // match.
    if (std::sscanf(role, "%u %d %d", &uid, &ready, &stop) != 3) _exit(104);
    own_the_name(std::getenv("DBUS_SESSION_BUS_ADDRESS"), uid, ready, stop);
  }
  return false;
}();

struct Owner {
  const char* name;
  uid_t uid;
};

class SecondStart : public ::testing::TestWithParam<Owner> {};

TEST_P(SecondStart, HandsOverOnlyToACopyOfItsOwnUser) {
  // Changing to another uid needs root, so that case is skipped otherwise.
  if (GetParam().uid != getuid() && getuid() != 0) GTEST_SKIP() << "another user needs root to set up";
  OpenBus bus;
  // The owner writes to ready once it holds the name, and ends when the parent closes its write
  // end of stop. The descriptors stay open across execl and are passed by number.
  int ready[2], stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  pid_t owner = fork();
  if (owner == 0) {
    close(ready[0]);
    close(stop[1]);
    // The role string carries the uid and the descriptors' numbers to the fresh process image.
    std::string role = std::to_string(GetParam().uid) + " " + std::to_string(ready[1]) + " " + std::to_string(stop[0]);
    setenv(OWNER_ROLE, role.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // Re-running this program makes owner_role_run take the owner's path as the image starts.
    execl("/proc/self/exe", "name-owner", nullptr);
    _exit(127);
  }
  // The parent closes the ends it does not use. Otherwise its own write end of ready would keep
  // the read below from seeing end-of-file if the owner dies, and the owner would never see stop
  // hang up.
  close(ready[1]);
  close(stop[0]);
  char said = 0;
  // A read of zero bytes means the owner ended before saying ready; its exit code (100 to 104) or
  // the negated signal number is reported.
  if (read(ready[0], &said, 1) != 1) {
    int status = 0;
    waitpid(owner, &status, 0);
    FAIL() << "the name's owner did not start: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
  }

  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // Claims while the other process owns the name on the same bus.
  auto started = claim_dbus_session_instance(IDENTIFIER);
  // stop is closed only after the claim returns, so the owner has counted every Activate call the
  // claim made.
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFEXITED(status));
  const int activations = WEXITSTATUS(status);

  if (GetParam().uid == getuid()) {
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->role, SessionInstance::Role::Reached);
    EXPECT_EQ(activations, 1);
  } else {
    ASSERT_FALSE(started.has_value());
    // The expected error is INSTANCE_OF_OTHER_USER followed by "user 65534" for the second
    // parameter.
    EXPECT_EQ(started.error(), std::string(INSTANCE_OF_OTHER_USER) + "user " + std::to_string(GetParam().uid));
    EXPECT_EQ(activations, 0) << "another user's program was asked to show itself";
  }
}

// The name field labels each instance in test names; getuid() is read once, when the values are
// built.
INSTANTIATE_TEST_SUITE_P(Owners, SecondStart,
                         ::testing::Values(Owner{"our_user", getuid()}, Owner{"another_user", NOBODY}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirelon_dalnik::platform
