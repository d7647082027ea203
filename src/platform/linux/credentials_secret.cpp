// Credential records as Secret Service items: one item per target name, found by the "target"
// attribute alone, the secret stored as raw bytes. Every call runs asynchronously on a private
// main context with a deadline, so that a locked collection whose unlock prompt nobody answers
// cannot block the calling thread (which may be the UI thread).
#include "platform/linux/credentials_secret.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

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

class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::expected<SecretBytes, CredentialFailure> read(std::string_view target_name) override {
    std::string target(target_name);
    auto attributes = make_attributes({{TARGET_ATTRIBUTE, target.c_str()}});
    Operation operation(timeout_);
    GAsyncResult* done = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
      secret_password_lookupv(credential_schema(), attributes.get(), cancellable, callback, data);
    });
    if (!done) return std::unexpected(timed_out());
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_finish(done, &error);
    g_object_unref(done);
    if (error) return std::unexpected(failure_from(Error(error).get()));
    if (!value)
      return std::unexpected(CredentialFailure{CredentialFailureKind::not_found, "credential store: no such item"});
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    SecretBytes secret(reinterpret_cast<const std::uint8_t*>(bytes),
                       reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return secret;
  }

  std::expected<void, CredentialFailure> write(const CredentialRecord& record) override {
    auto attributes =
        make_attributes({{TARGET_ATTRIBUTE, record.target_name.c_str()}, {USER_ATTRIBUTE, record.user_name.c_str()}});
    const std::string& label = record.comment.empty() ? record.target_name : record.comment;
    const char* bytes = record.secret.empty() ? "" : reinterpret_cast<const gchar*>(record.secret.data());
    SecretValue* value = secret_value_new(bytes, static_cast<gssize>(record.secret.size()), "application/octet-stream");
    Operation operation(timeout_);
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
    auto attributes = make_attributes({{TARGET_ATTRIBUTE, target.c_str()}});
    Operation operation(timeout_);
    GAsyncResult* done = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
      secret_password_clearv(credential_schema(), attributes.get(), cancellable, callback, data);
    });
    if (!done) return std::unexpected(timed_out());
    GError* error = nullptr;
    gboolean removed = secret_password_clear_finish(done, &error);
    g_object_unref(done);
    if (error) return std::unexpected(failure_from(Error(error).get()));
    if (!removed)
      return std::unexpected(CredentialFailure{CredentialFailureKind::not_found, "credential store: no such item"});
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
