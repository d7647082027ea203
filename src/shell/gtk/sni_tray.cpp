// Tray icon as a StatusNotifierItem on the session bus, with its menu exported as a
// com.canonical.dbusmenu object: the pictures travel as pixels (IconPixmap), not icon names.
#include <unistd.h>

#include <atomic>

#include "shell/gtk/gtk_internal.hpp"

namespace mirelon_dalnik::shell::gtk {
namespace {

// Registering a second item on the same connection collides at these fixed paths, which makes the
// registration return 0 and create_notifier_tray return null.
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

// Parsed in create_notifier_tray; GDBus checks method calls and property reads against this
// description, so item_property and item_call only ever see the names declared here.
constexpr const char* ITEM_XML = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// Every property here is read-only, so the vtables below carry no setter, and menu_property
// answers the four properties by name.
constexpr const char* MENU_XML = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

// Shared by every D-Bus callback through the user-data pointer; it is owned by NotifierTray and
// has to outlive the registrations, name ownership and watch, which teardown cancels.
struct NotifierState {
  std::shared_ptr<Runtime> runtime;
  MenuHandler on_menu;
  std::string id;
  std::string tooltip;
  bool menu_on_left_click = false;
  std::vector<MenuItem> items;  // dbusmenu id n is items[n - 1]; 0 is the root
  GVariant* pixmap = nullptr;   // a(iiay), own reference
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  // GDBus ids for the two object registrations, the owned bus name and the watcher watch; 0 means
  // not active, and teardown resets all four to 0.
  guint item_registration = 0, menu_registration = 0, owner = 0, watch = 0;
  // Unique bus name built from the pid and a serial; it is what the watcher is told to register.
  std::string name;
  // Well-known name of the watcher service, as given by the caller.
  std::string watcher;
  std::string watcher_owner;     // unique name of the running watcher, if any
  std::string registered_owner;  // the watcher that knows the item
  // True between on_name_acquired and on_name_lost; registration with the watcher waits for it.
  bool name_owned = false;
  GtkWidget* menu = nullptr;  // for hosts that ask for a context menu instead of reading ours
};

// ARGB32 in network byte order, as the item protocol wants it.
GVariant* pixmap_of(const Image& image) {
  std::vector<std::uint8_t> argb(image.rgba.size());
  // Each RGBA pixel is rotated to ARGB: bytes R=10, G=20, B=30, A=255 become 255, 10, 20, 30. The
  // loop stops before a trailing partial pixel, whose bytes stay zero.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* entry =
      g_variant_new("(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height), bytes);
  // An array of exactly one size; the floating children are taken over by their containers, and
  // ref_sink turns the result into the owned reference NotifierState::pixmap expects.
  return g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1));
}

bool valid(const Image& image) {
  // Rejects zero width or height and any buffer that is not exactly four bytes per pixel: a 16 by
  // 16 image needs 1024 bytes. The product is taken in size_t.
  return image.width && image.height && image.rgba.size() == std::size_t{image.width} * image.height * 4;
}

void emit(NotifierState& state, const char* path, const char* interface, const char* signal,
          GVariant* parameters = nullptr) {
  // A null destination broadcasts the signal; without a bus nothing is sent.
  if (state.bus) g_dbus_connection_emit_signal(state.bus, nullptr, path, interface, signal, parameters, nullptr);
}

// Registers once with each watcher instance, whichever comes first: our name or the watcher.
void register_with_watcher(NotifierState& state) {
  // Needs both our name and a live watcher; the registered_owner check stops a repeat call to the
  // same watcher instance, while a restarted watcher has a new unique name and so is registered
  // again.
  if (!state.name_owned || state.watcher_owner.empty() || state.watcher_owner == state.registered_owner) return;
  // Recorded before any reply arrives; with no callback given, the reply and any error are not
  // examined.
  state.registered_owner = state.watcher_owner;
  // Asynchronous: the watcher may even live in this process.
  g_dbus_connection_call(state.bus, state.watcher_owner.c_str(), WATCHER_PATH, state.watcher.c_str(),
                         "RegisterStatusNotifierItem", g_variant_new("(s)", state.name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void on_name_acquired(GDBusConnection*, const char*, gpointer data) {
  auto& state = *static_cast<NotifierState*>(data);
  state.name_owned = true;
  register_with_watcher(state);
}

void on_name_lost(GDBusConnection*, const char*, gpointer data) {
  auto& state = *static_cast<NotifierState*>(data);
  state.name_owned = false;
  // Cleared so that getting the name back registers with the watcher again.
  state.registered_owner.clear();
}

void on_watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
  auto& state = *static_cast<NotifierState*>(data);
  // The watcher's unique name, used as the call destination so the registration reaches that exact
  // instance.
  state.watcher_owner = owner;
  register_with_watcher(state);
}

void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
  auto& state = *static_cast<NotifierState*>(data);
  state.watcher_owner.clear();
  // Both cleared, so a later watcher gets a fresh registration from on_watcher_appeared.
  state.registered_owner.clear();
}

// Answers reads of the item properties from NotifierState; GDBus takes the returned value, so
// every branch returns a new or extra reference.
GVariant* item_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                        gpointer data) {
  auto& state = *static_cast<NotifierState*>(data);
  const std::string_view name(property);
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(state.id.c_str());
  // The title reuses the tooltip text.
  if (name == "Title") return g_variant_new_string(state.tooltip.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  // An extra reference, since state.pixmap keeps its own.
  if (name == "IconPixmap") return g_variant_ref(state.pixmap);
  // Fields are icon name, icon pixels, title and description; the tooltip text goes in the title
  // slot, with no icon.
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         state.tooltip.c_str(), "");
  // When true, hosts treat a primary click as a menu request, and Activate in item_call then pops
  // up the GTK menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(state.menu_on_left_click);
  if (name == "Menu") return g_variant_new_object_path(MENU_PATH);
  return g_variant_new_string("");  // the icon names: pixels only
}

void item_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = *static_cast<NotifierState*>(data);
  const std::string_view name(method);
  // Replies first, with no return values; SecondaryActivate, Scroll, and Activate without
  // menu_on_left_click do nothing further.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Shows the GTK menu built in create_notifier_tray at the pointer, for hosts that ask the item
  // to show its own menu.
  if (name == "ContextMenu" || (name == "Activate" && state.menu_on_left_click))
    pop_up_at_pointer(state.menu, 0, gtk_get_current_event_time());
}

// Labels are plain text; the menu protocol reads "_" as a mnemonic mark.
std::string plain_label(const std::string& text) {
  std::string label;
  for (char c : text) {
    // Doubling each underscore keeps it literal: "save_as" becomes "save__as".
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

bool wanted(GVariant* names, const char* property) {
  // An empty filter means every property is wanted.
  if (g_variant_n_children(names) == 0) return true;
  for (gsize i = 0; i < g_variant_n_children(names); ++i) {
    const char* name = nullptr;
    // &s borrows the string from names, so it is valid only while names lives.
    g_variant_get_child(names, i, "&s", &name);
    if (std::string_view(name) == property) return true;
  }
  return false;
}

// Builds the filtered property dictionary for one menu node; id has to be known, as its callers
// check, because item ids index items directly.
GVariant* item_properties(const NotifierState& state, gint32 id, GVariant* names) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    // The root only states that it has children, to be shown as a submenu.
    if (wanted(names, "children-display"))
      g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    const auto& item = state.items[id - 1];
    if (wanted(names, "label"))
      g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(plain_label(item.text).c_str()));
    if (wanted(names, "enabled"))
      g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    // Every item is reported visible.
    if (wanted(names, "visible")) g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&properties);
}

// Valid ids run from 0, the root, through items.size(): with three items, 0 to 3 are known.
bool known(const NotifierState& state, gint32 id) { return id >= 0 && id <= static_cast<gint32>(state.items.size()); }

// Builds an (id, properties, children) node. Only the root has children, so the menu is one level
// deep; depth 0 gives the root alone, and any other depth, including -1 for unlimited, lists every
// item as a leaf.
GVariant* layout_of(const NotifierState& state, gint32 id, gint32 depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0)
    for (gint32 child = 1; child <= static_cast<gint32>(state.items.size()); ++child)
      g_variant_builder_add(&children, "v", layout_of(state, child, depth - 1, names));
  return g_variant_new("(i@a{sv}av)", id, item_properties(state, id, names), &children);
}

void menu_event(NotifierState& state, gint32 id, const char* event) {
  // Only clicks on known, enabled, non-root items reach the handler; any other event name is
  // dropped.
  if (id < 1 || !known(state, id) || std::string_view(event) != "clicked" || !state.items[id - 1].enabled) return;
  // Later, from the queue: the handler may remove this tray icon, which must not happen while
  // the bus is still inside this call.
  state.runtime->queue->post([on_menu = state.on_menu, item = state.items[id - 1].id] {
    if (on_menu) on_menu(item);
  });
}

// Dispatches the dbusmenu methods; each branch replies exactly once through invocation.
void menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = *static_cast<NotifierState*>(data);
  const std::string_view name(method);
  if (name == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    // The @as form hands back a new reference to the property filter, released after the reply.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    // The revision is always 1; an unknown parent is answered with InvalidArgs.
    if (known(state, parent))
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", 1u, layout_of(state, parent, depth, names)));
    else
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Unknown item %d",
                                            parent);
    g_variant_unref(names);
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    // Unknown ids are skipped without an error, unlike EventGroup below.
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      if (known(state, id)) g_variant_builder_add(&result, "(i@a{sv})", id, item_properties(state, id, names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    GVariant* value = nullptr;
    if (known(state, id)) {
      // A one-name filter reuses item_properties, and both temporaries are sunk so they can be
      // released here. For item 2 labelled save_as and the name label, the value is save__as; a
      // name item_properties never produces gives no value.
      GVariant* names = g_variant_ref_sink(g_variant_new_strv(&property, 1));
      GVariant* properties = g_variant_ref_sink(item_properties(state, id, names));
      // lookup_value returns a new reference, released after the reply.
      value = g_variant_lookup_value(properties, property, nullptr);
      g_variant_unref(properties);
      g_variant_unref(names);
    }
    if (value)
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    else
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property");
    if (value) g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    // Passing null skips the event data and timestamp.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    // Replies first, then acts; an unknown id is dropped silently inside menu_event.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    menu_event(state, id, event);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* event = nullptr;
    // Known ids go to menu_event, which still drops non-click events; unknown ids are collected
    // and sent back as idErrors.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (known(state, id))
        menu_event(state, id, event);
      else
        g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  } else if (name == "AboutToShow") {
    // Never asks the host to fetch the layout again before showing.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    // No updates needed and no id errors, whatever ids are asked about.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "Unknown method");
  }
}

GVariant* menu_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                        gpointer) {
  const std::string_view name(property);
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

// Method call and property getter only; there is no setter, since every property is read-only.
const GDBusInterfaceVTable ITEM_VTABLE = {item_call, item_property, nullptr, {}};
const GDBusInterfaceVTable MENU_VTABLE = {menu_call, menu_property, nullptr, {}};

// Drops the watcher watch and name ownership before removing the objects, then zeroes every id, so
// calling it again after remove() does nothing. The GTK menu, pixmap and bus stay until the
// destructor.
void teardown(NotifierState* state) {
  if (state->watch) g_bus_unwatch_name(state->watch);
  if (state->owner) g_bus_unown_name(state->owner);
  if (state->item_registration) g_dbus_connection_unregister_object(state->bus, state->item_registration);
  if (state->menu_registration) g_dbus_connection_unregister_object(state->bus, state->menu_registration);
  state->watch = state->owner = state->item_registration = state->menu_registration = 0;
}

class NotifierTray final : public NativeTray {
 public:
  explicit NotifierTray(std::unique_ptr<NotifierState> state) : state_(std::move(state)) {}

  ~NotifierTray() override {
    // The state moves into destroy_on_ui; its job runs teardown again (a no-op after remove()),
    // then releases the GTK menu, pixmap, node infos and the bus reference taken in
    // create_notifier_tray.
    destroy_on_ui(std::move(state_), [](NotifierState& state) {
      teardown(&state);
      gtk_widget_destroy(state.menu);
      g_object_unref(state.menu);
      g_variant_unref(state.pixmap);
      g_dbus_node_info_unref(state.item_info);
      g_dbus_node_info_unref(state.menu_info);
      g_object_unref(state.bus);
    });
  }

  Result set_icon(const Image& icon) override {
    // An invalid image is rejected, and the current picture is kept.
    if (!valid(icon)) return std::unexpected(std::string("The tray picture is not a valid RGBA image."));
    // The previous pixmap is released and replaced, so later IconPixmap reads return the new one.
    g_variant_unref(state_->pixmap);
    state_->pixmap = pixmap_of(icon);
    // NewIcon makes hosts read IconPixmap again; after remove() the objects are unregistered and
    // no signal is sent.
    if (state_->item_registration) emit(*state_, ITEM_PATH, ITEM_INTERFACE, "NewIcon");
    return {};
  }

  // Giving up the name takes the item off every host.
  void remove() override { teardown(state_.get()); }

 private:
  std::unique_ptr<NotifierState> state_;
};

}  // namespace

// Builds the state, exports both objects, then claims a unique bus name and watches the watcher;
// registration with the watcher happens in the callbacks once both the name and the watcher are
// seen.
std::unique_ptr<NativeTray> create_notifier_tray(const std::shared_ptr<Runtime>& runtime, const TrayIconSpec& spec,
                                                 MenuHandler on_menu, GDBusConnection* bus, const char* watcher) {
  // Numbers each item made in this process, so two trays under pid 4242 get names ending -4242-1
  // and -4242-2.
  static std::atomic<unsigned> serial{0};
  auto state = std::make_unique<NotifierState>();
  state->runtime = runtime;
  state->on_menu = std::move(on_menu);
  state->id = spec.id;
  state->tooltip = spec.tooltip;
  state->menu_on_left_click = spec.menu_on_left_click;
  state->items = spec.menu.items;
  state->pixmap = pixmap_of(spec.icon);
  // Own reference, released in the destructor.
  state->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  // Receives a pointer to the state's on_menu, which keeps its address while the heap-allocated
  // state lives.
  state->menu = build_tray_menu(spec.menu, &state->on_menu);
  state->item_info = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
  state->menu_info = g_dbus_node_info_new_for_xml(MENU_XML, nullptr);
  // Each XML holds one interface, taken as interfaces[0]; the state pointer is the user data for
  // every callback.
  state->item_registration = g_dbus_connection_register_object(bus, ITEM_PATH, state->item_info->interfaces[0],
                                                               &ITEM_VTABLE, state.get(), nullptr, nullptr);
  state->menu_registration = g_dbus_connection_register_object(bus, MENU_PATH, state->menu_info->interfaces[0],
                                                               &MENU_VTABLE, state.get(), nullptr, nullptr);
  // Kept before the state moves into the tray; the heap object itself does not move.
  NotifierState* s = state.get();
  // One item per connection: the hosts look for it at the fixed path.
  const bool registered = state->item_registration && state->menu_registration;
  // Built before the check, so that on failure its destructor releases everything created so far.
  auto tray = std::make_unique<NotifierTray>(std::move(state));
  if (!registered) return nullptr;
  s->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  s->watcher = watcher;
  // With DO_NOT_QUEUE, a name already taken is lost at once, and on_name_lost runs instead of
  // on_name_acquired.
  s->owner = g_bus_own_name_on_connection(bus, s->name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired,
                                          on_name_lost, s, nullptr);
  // on_watcher_appeared also fires at the start if the watcher is already running, which supplies
  // the owner to register with.
  s->watch = g_bus_watch_name_on_connection(bus, watcher, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                            on_watcher_vanished, s, nullptr);
  return tray;
}

}  // namespace mirelon_dalnik::shell::gtk
