// Credential records as Secret Service items: one item per target name, found by the "target"
// attribute alone, the secret stored as raw bytes. Every call runs asynchronously on a private
// main context with a deadline, so that a locked collection whose unlock prompt nobody answers
// cannot block the calling thread (which may be the UI thread).
#include "platform/linux/credentials_secret.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mirelon_dalnik::platform {
namespace {

constexpr const char* TARGET_ATTRIBUTE = "target";
constexpr const char* USER_ATTRIBUTE = "user";
constexpr const char* SCHEMA_ATTRIBUTE = "xdg:schema";
constexpr const char* SCHEMA_NAME = "io.mirelon.dalnik.Credential";
// A cancelled call normally ends at once; this long we still wait for it to say so.
constexpr auto CANCEL_GRACE = std::chrono::seconds(1);

// Items of other programs under the same target name match too: the schema name is not part of
// the lookup.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = SCHEMA_NAME;
    made.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    made.attributes[0] = {TARGET_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {USER_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// Keys and values are borrowed: they must outlive the table.
Attributes make_attributes(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [key, value] : pairs)
    g_hash_table_insert(table.get(), const_cast<char*>(key), const_cast<char*>(value));
  return table;
}

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

CredentialFailure timed_out() { return {CredentialFailureKind::unreachable, "credential store: no answer in time"}; }

CredentialFailure failure_from(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return timed_out();
  auto kind = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ? CredentialFailureKind::unreachable
                                                                           : CredentialFailureKind::failed;
  return {kind, std::string("credential store: ") + error->message + " (" + g_quark_to_string(error->domain) + " " +
                    std::to_string(error->code) + ")"};
}

// One store operation: its asynchronous steps share a private main context, a cancellable and
// one deadline.
class Operation {
 public:
  using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

  explicit Operation(std::chrono::milliseconds timeout)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(std::chrono::steady_clock::now() + timeout) {
    g_main_context_push_thread_default(context_);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation() {
    // Callbacks already due (the tail of a finished step) run now rather than leak.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }

  // The deadline has passed: a step that ends now was cut short.
  bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }

  // Starts one step and waits for its result (owned by the caller), or nullptr when the deadline
  // passed first.
  GAsyncResult* run(const Start& start) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) return nullptr;
    // Abandoned (and leaked) if the step ignores its cancellation, since it may still finish.
    auto* pending = new Pending;
    start(cancellable_, &Operation::finished, pending);
    wait(*pending, deadline_);
    if (!pending->result) {
      // A step that still ends in the grace time reports its own outcome (usually "cancelled").
      g_cancellable_cancel(cancellable_);
      wait(*pending, std::chrono::steady_clock::now() + CANCEL_GRACE);
      if (!pending->result) return nullptr;
    }
    GAsyncResult* result = pending->result;
    delete pending;
    return result;
  }

 private:
  struct Pending {
    GAsyncResult* result = nullptr;
  };

  static void finished(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
  }

  static gboolean wake(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }

  void wait(const Pending& pending, std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    bool expired = left.count() <= 0;
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(left.count(), 0)));
    g_source_set_callback(timer, &Operation::wake, &expired, nullptr);
    g_source_attach(timer, context_);
    while (!pending.result && !expired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  std::chrono::steady_clock::time_point deadline_;
};

const char* collection_for(CredentialPersist persist) {
  return persist == CredentialPersist::session ? SECRET_COLLECTION_SESSION : SECRET_COLLECTION_DEFAULT;
}

CredentialFailure locked() {
  return {CredentialFailureKind::unreachable, "credential store: the collection is locked and was not unlocked"};
}

CredentialFailure not_found() { return {CredentialFailureKind::not_found, "credential store: no such item"}; }

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Service = std::unique_ptr<SecretService, ObjectDeleter>;

struct StrvDeleter {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
using Paths = std::unique_ptr<gchar*, StrvDeleter>;

// The Secret Service proxy with an open session (needed to move secrets).
std::expected<Service, CredentialFailure> connect(Operation& operation) {
  GAsyncResult* done = operation.run([](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, callback, data);
  });
  if (!done) return std::unexpected(timed_out());
  GError* error = nullptr;
  Service service(secret_service_get_finish(done, &error));
  g_object_unref(done);
  if (error) return std::unexpected(failure_from(Error(error).get()));
  return service;
}

struct Found {
  Paths unlocked;
  Paths locked;
  bool empty() const { return !(unlocked && *unlocked) && !(locked && *locked); }
};

// The items under `target`, whatever their schema, unlocked and locked apart.
std::expected<Found, CredentialFailure> search(Operation& operation, SecretService* service, const char* target) {
  auto attributes = make_attributes({{TARGET_ATTRIBUTE, target}});
  GAsyncResult* done = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    secret_service_search_for_dbus_paths(service, credential_schema(), attributes.get(), cancellable, callback, data);
  });
  if (!done) return std::unexpected(timed_out());
  GError* error = nullptr;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  secret_service_search_for_dbus_paths_finish(service, done, &unlocked, &locked, &error);
  g_object_unref(done);
  Found found{Paths(unlocked), Paths(locked)};
  if (error) return std::unexpected(failure_from(Error(error).get()));
  return found;
}

bool holds_path(GVariant* paths, const char* path) {
  if (!paths || !g_variant_is_of_type(paths, G_VARIANT_TYPE("ao"))) return false;
  GVariantIter iter;
  g_variant_iter_init(&iter, paths);
  const char* each = nullptr;
  while (g_variant_iter_next(&iter, "&o", &each))
    if (std::strcmp(each, path) == 0) return true;
  return false;
}

// Runs the service's unlock prompt at `prompt_path` and gives what it unlocked; none when it was
// dismissed (by the user, or by us when the deadline passed).
//
// The prompt is performed on a prompt proxy of our own rather than through the service's prompt
// call: that call cannot report a dismissed prompt (it hands a missing error to GTask, which logs a
// critical and never completes). A cancellation dismisses the prompt with the service (libsecret
// sends Dismiss) and then completes normally, so it is waited for like any answer.
std::expected<GVariant*, CredentialFailure> run_prompt(Operation& operation, SecretService* service,
                                                       const char* prompt_path) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GAsyncResult* made = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    g_async_initable_new_async(SECRET_TYPE_PROMPT, G_PRIORITY_DEFAULT, cancellable, callback, data, "g-flags",
                               G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, "g-name", g_dbus_proxy_get_name(proxy),
                               "g-connection", g_dbus_proxy_get_connection(proxy), "g-object-path", prompt_path,
                               "g-interface-name", "org.freedesktop.Secret.Prompt", nullptr);
  });
  if (!made) return std::unexpected(timed_out());
  GError* error = nullptr;
  GObject* source = g_async_result_get_source_object(made);
  std::unique_ptr<SecretPrompt, ObjectDeleter> prompt(
      SECRET_PROMPT(g_async_initable_new_finish(G_ASYNC_INITABLE(source), made, &error)));
  g_object_unref(source);
  g_object_unref(made);
  if (error) return std::unexpected(failure_from(Error(error).get()));

  GAsyncResult* done = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    secret_prompt_perform(prompt.get(), nullptr, nullptr, cancellable, callback, data);
  });
  if (!done) return std::unexpected(timed_out());
  GVariant* result = secret_prompt_perform_finish(prompt.get(), done, &error);
  g_object_unref(done);
  if (error) return std::unexpected(failure_from(Error(error).get()));
  // None: dismissed. A cancelled prompt is dismissed too; the deadline says which it was.
  if (!result && operation.expired()) return std::unexpected(timed_out());
  return result;
}

// Makes sure the object at `path` (an item or a collection) is unlocked, prompting when the
// service asks for it. A prompt that is dismissed leaves it locked: the store did not answer.
std::expected<void, CredentialFailure> unlock(Operation& operation, SecretService* service, const char* path) {
  const char* paths[] = {path, nullptr};
  GAsyncResult* called = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    g_dbus_proxy_call(G_DBUS_PROXY(service), "Unlock", g_variant_new("(^ao)", paths), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                      -1, cancellable, callback, data);
  });
  if (!called) return std::unexpected(timed_out());
  GError* error = nullptr;
  GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(service), called, &error);
  g_object_unref(called);
  if (error) return std::unexpected(failure_from(Error(error).get()));
  GVariant* unlocked = nullptr;
  const char* prompt_path = nullptr;
  g_variant_get(reply, "(@ao&o)", &unlocked, &prompt_path);
  std::string prompt(prompt_path);
  bool done = holds_path(unlocked, path);
  g_variant_unref(unlocked);
  g_variant_unref(reply);
  if (done) return {};
  if (prompt.empty() || prompt == "/") return std::unexpected(locked());

  auto prompted = run_prompt(operation, service, prompt.c_str());
  if (!prompted) return std::unexpected(prompted.error());
  bool now = holds_path(*prompted, path);
  if (*prompted) g_variant_unref(*prompted);
  if (!now) return std::unexpected(locked());
  return {};
}

// The path of the one item to read: an unlocked one, else a locked one unlocked now.
std::expected<std::string, CredentialFailure> readable_item(Operation& operation, SecretService* service,
                                                            const char* target) {
  auto found = search(operation, service, target);
  if (!found) return std::unexpected(found.error());
  if (found->unlocked && *found->unlocked) return std::string(found->unlocked.get()[0]);
  if (!(found->locked && *found->locked)) return std::unexpected(not_found());
  std::string path = found->locked.get()[0];
  if (auto opened = unlock(operation, service, path.c_str()); !opened) return std::unexpected(opened.error());
  return path;
}

// The collection a record of `persist` goes into, unlocked. A service without such a collection
// leaves it to the store call, which makes one.
std::expected<void, CredentialFailure> unlock_collection(Operation& operation, SecretService* service,
                                                         CredentialPersist persist) {
  GAsyncResult* done = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    secret_service_read_alias_dbus_path(service, collection_for(persist), cancellable, callback, data);
  });
  if (!done) return std::unexpected(timed_out());
  GError* error = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> path(secret_service_read_alias_dbus_path_finish(service, done, &error),
                                                 &g_free);
  g_object_unref(done);
  if (error) return std::unexpected(failure_from(Error(error).get()));
  if (!path) return {};
  return unlock(operation, service, path.get());
}

// Deletes the items under `target` that are not the record just written (another user name, or
// another program's schema), so that one item per target name remains.
std::expected<void, CredentialFailure> remove_others(Operation& operation, const CredentialRecord& record) {
  auto by_target = make_attributes({{TARGET_ATTRIBUTE, record.target_name.c_str()}});
  GAsyncResult* found = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_password_searchv(credential_schema(), by_target.get(), SECRET_SEARCH_ALL, cancellable, done, data);
  });
  if (!found) return std::unexpected(timed_out());
  GError* raw_error = nullptr;
  GList* items = secret_password_search_finish(found, &raw_error);
  g_object_unref(found);
  if (raw_error) return std::unexpected(failure_from(Error(raw_error).get()));

  std::vector<Attributes> others;
  for (GList* item = items; item; item = item->next) {
    Attributes attributes(secret_retrievable_get_attributes(SECRET_RETRIEVABLE(item->data)));
    auto* user = static_cast<const char*>(g_hash_table_lookup(attributes.get(), USER_ATTRIBUTE));
    auto* schema = static_cast<const char*>(g_hash_table_lookup(attributes.get(), SCHEMA_ATTRIBUTE));
    bool ours = user && record.user_name == user && schema && std::strcmp(schema, SCHEMA_NAME) == 0;
    if (!ours) others.push_back(std::move(attributes));
  }
  g_list_free_full(items, g_object_unref);

  for (const auto& attributes : others) {
    GAsyncResult* cleared = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_password_clearv(nullptr, attributes.get(), cancellable, done, data);
    });
    if (!cleared) return std::unexpected(timed_out());
    GError* clear_error = nullptr;
    secret_password_clear_finish(cleared, &clear_error);
    g_object_unref(cleared);
    if (clear_error) return std::unexpected(failure_from(Error(clear_error).get()));
  }
  return {};
}

// A locked collection is unlocked through our own prompt first (see run_prompt), so that no call
// below ever prompts; one that stays locked is a store that did not answer, never "no item".
class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::expected<SecretBytes, CredentialFailure> read(std::string_view target_name) override {
    std::string target(target_name);
    Operation operation(timeout_);
    auto service = connect(operation);
    if (!service) return std::unexpected(service.error());
    auto path = readable_item(operation, service->get(), target.c_str());
    if (!path) return std::unexpected(path.error());
    GAsyncResult* done = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
      secret_service_get_secret_for_dbus_path(service->get(), path->c_str(), cancellable, callback, data);
    });
    if (!done) return std::unexpected(timed_out());
    GError* error = nullptr;
    SecretValue* value = secret_service_get_secret_for_dbus_path_finish(service->get(), done, &error);
    g_object_unref(done);
    if (error) return std::unexpected(failure_from(Error(error).get()));
    // Deleted since the search.
    if (!value) return std::unexpected(not_found());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    SecretBytes secret(reinterpret_cast<const std::uint8_t*>(bytes),
                       reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return secret;
  }

  std::expected<void, CredentialFailure> write(const CredentialRecord& record) override {
    Operation operation(timeout_);
    auto service = connect(operation);
    if (!service) return std::unexpected(service.error());
    if (auto opened = unlock_collection(operation, service->get(), record.persist); !opened)
      return std::unexpected(opened.error());
    auto attributes =
        make_attributes({{TARGET_ATTRIBUTE, record.target_name.c_str()}, {USER_ATTRIBUTE, record.user_name.c_str()}});
    const std::string& label = record.comment.empty() ? record.target_name : record.comment;
    const char* bytes = record.secret.empty() ? "" : reinterpret_cast<const gchar*>(record.secret.data());
    SecretValue* value = secret_value_new(bytes, static_cast<gssize>(record.secret.size()), "application/octet-stream");
    GAsyncResult* done = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
      secret_password_storev_binary(credential_schema(), attributes.get(), collection_for(record.persist),
                                    label.c_str(), value, cancellable, callback, data);
    });
    secret_value_unref(value);
    if (!done) return std::unexpected(timed_out());
    GError* error = nullptr;
    secret_password_store_finish(done, &error);
    g_object_unref(done);
    if (error) return std::unexpected(failure_from(Error(error).get()));
    // The record is stored; a leftover item that cannot be removed does not undo that.
    (void)remove_others(operation, record);
    return {};
  }

  std::expected<void, CredentialFailure> remove(std::string_view target_name) override {
    std::string target(target_name);
    Operation operation(timeout_);
    auto service = connect(operation);
    if (!service) return std::unexpected(service.error());
    auto found = search(operation, service->get(), target.c_str());
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::unexpected(not_found());
    std::vector<std::string> paths;
    for (gchar** path = found->unlocked.get(); path && *path; ++path) paths.emplace_back(*path);
    for (gchar** path = found->locked.get(); path && *path; ++path) {
      if (auto opened = unlock(operation, service->get(), *path); !opened) return std::unexpected(opened.error());
      paths.emplace_back(*path);
    }
    for (const auto& path : paths) {
      GAsyncResult* done = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_service_delete_item_dbus_path(service->get(), path.c_str(), cancellable, callback, data);
      });
      if (!done) return std::unexpected(timed_out());
      GError* error = nullptr;
      secret_service_delete_item_dbus_path_finish(service->get(), done, &error);
      g_object_unref(done);
      if (error) return std::unexpected(failure_from(Error(error).get()));
    }
    return {};
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceStore>(timeout);
}

}  // namespace mirelon_dalnik::platform
