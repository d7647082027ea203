// Tray icon of the GTK backend: the choice between a StatusNotifierItem and an XEmbed status icon,
// the shared popup menu, and the status icon itself.
#include "shell/gtk/gtk_internal.hpp"

namespace mirelon_dalnik::shell::gtk {
namespace {

// Key under which each menu item keeps its own copy of its entry id; the copy is freed with the
// item, and on_item reads it back.
constexpr const char* ITEM_ID_KEY = "dalnik-item-id";
constexpr std::string_view BAD_PICTURE = "The tray picture is not a valid RGBA image.";

// GtkStatusIcon is deprecated in GTK 3 but is the XEmbed tray's interface, and takes pixels.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct TrayState {
  std::shared_ptr<Runtime> runtime;
  MenuHandler on_menu;
  // When set, a left click (the "activate" signal) opens the same menu as a right click.
  bool menu_on_left_click = false;
  GtkStatusIcon* icon = nullptr;
  // The reference taken in build_tray_menu; the destructor destroys the menu and then releases
  // this reference.
  GtkWidget* menu = nullptr;  // own reference
};

void on_item(GtkMenuItem* item, gpointer data) {
  // Copies first: the handler may remove the tray icon and with it the menu.
  auto on_menu = *static_cast<const MenuHandler*>(data);
  // The id is copied as well, for the same reason: the item's data goes away with the item.
  const std::string id(static_cast<const char*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY)));
  if (on_menu) on_menu(id);
}

void pop_up(TrayState& state, guint button, guint32 time) {
  // The menu is placed next to the status icon, so this needs the icon to be present.
  gtk_menu_popup(GTK_MENU(state.menu), nullptr, nullptr, gtk_status_icon_position_menu, state.icon, button, time);
}

// These are asked in order, and the first one that is owned gets the notifier tray.
constexpr const char* WATCHERS[] = {"org.kde.StatusNotifierWatcher", "org.freedesktop.StatusNotifierWatcher"};
// Each NameHasOwner call blocks for at most 2000 ms, so with both watchers unanswered the choice
// can take up to 4 s.
constexpr gint BUS_TIMEOUT_MS = 2000;

// Asked of the bus daemon itself, so the answer cannot wait on this thread.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
  // A failed or timed-out call counts as no owner, which leads on to the next watcher or the
  // status icon.
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer data) {
  pop_up(*static_cast<TrayState*>(data), button, time);
}

void on_activate(GtkStatusIcon*, gpointer data) {
  auto& state = *static_cast<TrayState*>(data);
  // A left click carries no button or time of its own, so button 1 and the current event's time
  // are used.
  if (state.menu_on_left_click) pop_up(state, 1, gtk_get_current_event_time());
}

}  // namespace

void pop_up_at_pointer(GtkWidget* menu, guint button, guint32 time) {
  // With no position function, GTK places the menu at the pointer.
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, button, time);
}

GtkWidget* build_tray_menu(const Menu& menu, const MenuHandler* on_menu) {
  GtkWidget* widget = gtk_menu_new();
  // The floating reference is sunk, so the caller owns the menu and must unref it.
  g_object_ref_sink(widget);
  for (const auto& entry : menu.items) {
    // A plain label: no mnemonics, no accelerators.
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    g_object_set_data_full(G_OBJECT(item), ITEM_ID_KEY, g_strdup(entry.id.c_str()), g_free);
    gtk_widget_set_sensitive(item, entry.enabled);
    // Only the handler's address is stored here, so the handler must outlive the menu.
    g_signal_connect(item, "activate", G_CALLBACK(on_item), const_cast<MenuHandler*>(on_menu));
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
    gtk_widget_show(item);
  }
  return widget;
}

namespace {

void remove_icon(TrayState& state) {
  if (!state.icon) return;
  // Disconnecting by &state stops any popup or activate callback from reaching the state after
  // removal; a second call does nothing.
  g_signal_handlers_disconnect_by_data(state.icon, &state);
  gtk_status_icon_set_visible(state.icon, FALSE);
  g_object_unref(state.icon);
  state.icon = nullptr;
}

class GtkNativeTray final : public NativeTray {
 public:
  explicit GtkNativeTray(std::unique_ptr<TrayState> state) : state_(std::move(state)) {}

  ~GtkNativeTray() override {
    destroy_on_ui(std::move(state_), [](TrayState& state) {
      remove_icon(state);
      gtk_widget_destroy(state.menu);
      g_object_unref(state.menu);
    });
  }

  Result set_icon(const Image& icon) override {
    GdkPixbuf* pixbuf = pixbuf_from_image(icon);
    if (!pixbuf) return std::unexpected(std::string(BAD_PICTURE));
    // After remove(), the picture is still checked but nothing is shown, and the call still
    // succeeds.
    if (state_->icon) gtk_status_icon_set_from_pixbuf(state_->icon, pixbuf);
    g_object_unref(pixbuf);
    return {};
  }

  void remove() override { remove_icon(*state_); }

 private:
  std::unique_ptr<TrayState> state_;
};

}  // namespace

std::expected<std::unique_ptr<NativeTray>, std::string> create_gtk_tray(const std::shared_ptr<Runtime>& runtime,
                                                                        const TrayIconSpec& spec, MenuHandler on_menu) {
  // The buffer must hold exactly four bytes per pixel, computed in size_t. For example, 16×16
  // needs 1024 bytes; a zero width or height is refused.
  if (spec.icon.width == 0 || spec.icon.height == 0 ||
      spec.icon.rgba.size() != std::size_t{spec.icon.width} * spec.icon.height * 4)
    return std::unexpected(std::string(BAD_PICTURE));
  // Without a session bus there is no StatusNotifier watcher to ask, so the XEmbed icon is used.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    std::unique_ptr<NativeTray> tray;
    for (const char* watcher : WATCHERS)
      if (!tray && name_has_owner(bus, watcher)) tray = create_notifier_tray(runtime, spec, on_menu, bus, watcher);
    g_object_unref(bus);
    if (tray) return tray;
  }
  return create_status_icon_tray(runtime, spec, std::move(on_menu));
}

std::expected<std::unique_ptr<NativeTray>, std::string> create_status_icon_tray(const std::shared_ptr<Runtime>& runtime,
                                                                                const TrayIconSpec& spec,
                                                                                MenuHandler on_menu) {
  GdkPixbuf* pixbuf = pixbuf_from_image(spec.icon);
  if (!pixbuf) return std::unexpected(std::string(BAD_PICTURE));
  auto state = std::make_unique<TrayState>();
  state->runtime = runtime;
  state->on_menu = std::move(on_menu);
  state->menu_on_left_click = spec.menu_on_left_click;
  // The menu keeps a pointer to on_menu. That pointer stays valid because the state lives on the
  // heap and only the unique_ptr moves.
  state->menu = build_tray_menu(spec.menu, &state->on_menu);
  // Shown whether or not a tray exists: without one it simply stays unembedded.
  state->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  gtk_status_icon_set_name(state->icon, spec.id.c_str());
  gtk_status_icon_set_title(state->icon, spec.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(state->icon, spec.tooltip.c_str());
  // The same state pointer is what remove_icon disconnects by.
  g_signal_connect(state->icon, "popup-menu", G_CALLBACK(on_popup_menu), state.get());
  g_signal_connect(state->icon, "activate", G_CALLBACK(on_activate), state.get());
  gtk_status_icon_set_visible(state->icon, TRUE);
  return std::make_unique<GtkNativeTray>(std::move(state));
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace mirelon_dalnik::shell::gtk
