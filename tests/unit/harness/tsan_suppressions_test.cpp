// What tests/service/tsan.supp silences, and what it must not: run in the ThreadSanitizer build
// with a mode, each time a race that TSan sees whatever the threads' timing (no happens-before
// edge it can see orders the two accesses).
//   ours:    our own two writes to a block GLib allocated, one from a thread GLib started. Both
//            GLib frames are in the report (the allocation, the thread's creation), so a `race:`
//            entry naming GLib's library would hide it; the suppressions must not.
//   glib:    both sides inside GLib: its g_str_equal reads a hash table's key in one thread while
//            its g_free frees the key in another. The suppressions must hide it.
#include <glib.h>

#include <cstdio>
#include <cstring>

namespace {

gpointer write_one(gpointer block) {
  *static_cast<int*>(block) = 1;
  return nullptr;
}

void our_race() {
  int* block = g_new0(int, 1);
  GThread* writer = g_thread_new("writer", write_one, block);
  *block = 2;
  g_thread_join(writer);
  g_free(block);
}

struct Lookups {
  GHashTable* table;
  // Handed over through GLib's own lock, invisible to TSan: the key is freed only after every
  // lookup has read it.
  GAsyncQueue* done;
};

gpointer look_up(gpointer data) {
  auto* lookups = static_cast<Lookups*>(data);
  for (int i = 0; i < 10; ++i) g_hash_table_lookup(lookups->table, "key");
  g_async_queue_push(lookups->done, GINT_TO_POINTER(1));
  return nullptr;
}

void glib_race() {
  Lookups lookups{.table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr),
                  .done = g_async_queue_new()};
  g_hash_table_insert(lookups.table, g_strdup("key"), GINT_TO_POINTER(1));
  GThread* reader = g_thread_new("reader", look_up, &lookups);
  g_async_queue_pop(lookups.done);
  g_hash_table_remove(lookups.table, "key");
  g_thread_join(reader);
  g_hash_table_unref(lookups.table);
  g_async_queue_unref(lookups.done);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "ours") == 0) {
    our_race();
  } else if (argc == 2 && std::strcmp(argv[1], "glib") == 0) {
    glib_race();
  } else {
    std::fprintf(stderr, "usage: tsan_suppressions_test ours|glib\n");
    return 2;
  }
  std::puts("ended");
  return 0;
}
