/* The smallest WebKitGTK program showing one page: one GTK window with one web view, default
 * settings. The idle-memory benchmark measures it beside the program. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    g_printerr("usage: one_view PAGE.html\n");
    return 2;
  }
  gchar* html = NULL;
  if (!g_file_get_contents(argv[1], &html, NULL, NULL)) {
    g_printerr("one_view: cannot read %s\n", argv[1]);
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "one view");
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 640);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "about:blank");
  g_free(html);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
