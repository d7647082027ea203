// A text field to paste into: one GtkTextView in a window of its own. Every change of its text is
// written to the file named by the first argument (g_file_set_contents renames a finished file
// into place, so a reader never sees half a text), and "ready" goes to standard output once the
// field has the keyboard focus.
#include <gtk/gtk.h>
#include <stdio.h>

static const char* out_path;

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
  if (argc != 2) {
    fprintf(stderr, "usage: text_field OUTPUT-FILE\n");
    return 2;
  }
  out_path = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "paste target");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(on_changed), NULL);
  g_signal_connect(view, "focus-in-event", G_CALLBACK(on_focus_in), NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
