// A text field to paste into: one GtkTextView in a window of its own. Every change of its text is
// written to the file named by the first argument (g_file_set_contents renames a finished file
// into place, so a reader never sees half a text), and "ready" goes to standard output once the
// field has the keyboard focus, and "keys" each time Ctrl+V arrives. With a second argument N, the
// field is a slow program: it reads the clipboard N ms after Ctrl+V; with "never", it takes Ctrl+V
// and never reads the clipboard (as a terminal does).
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* out_path;
static guint late_ms;
static gboolean never_reads;

static gboolean paste_late(gpointer view) {
  GtkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(view), GDK_SELECTION_CLIPBOARD);
  gtk_text_buffer_paste_clipboard(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), clipboard, NULL, TRUE);
  return G_SOURCE_REMOVE;
}

static gboolean on_key_press(GtkWidget* view, GdkEventKey* event, gpointer unused) {
  (void)unused;
  if (!(event->state & GDK_CONTROL_MASK) || gdk_keyval_to_lower(event->keyval) != GDK_KEY_v) return FALSE;
  puts("keys");
  fflush(stdout);
  if (never_reads) return TRUE;
  if (late_ms == 0) return FALSE;
  g_timeout_add(late_ms, paste_late, view);
  return TRUE;
}

static void on_changed(GtkTextBuffer* buffer, gpointer unused) {
  (void)unused;
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  GError* error = NULL;
  if (!g_file_set_contents(out_path, text, -1, &error)) {
    fprintf(stderr, "text_field: %s\n", error->message);
    g_error_free(error);
  }
  g_free(text);
}

static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer unused) {
  (void)widget, (void)event, (void)unused;
  static gboolean announced = FALSE;
  if (!announced) {
    announced = TRUE;
    puts("ready");
    fflush(stdout);
  }
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: text_field OUTPUT-FILE [LATE-MS | never]\n");
    return 2;
  }
  out_path = argv[1];
  never_reads = argc == 3 && strcmp(argv[2], "never") == 0;
  late_ms = argc == 3 && !never_reads ? (guint)strtoul(argv[2], NULL, 10) : 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "paste target");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(on_changed), NULL);
  g_signal_connect(view, "focus-in-event", G_CALLBACK(on_focus_in), NULL);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
