/*
 * Builds the permission data compiled into the program and resolves it for the two windows.
 * add_manifest gives every listed command an allow- and a deny- permission, but only the granted
 * commands enter the manifest's default group. Withheld commands therefore exist and can be named,
 * yet are off through the default. manifest_table registers fourteen manifests. capabilities
 * grants both windows a set of default groups, and permission_table resolves these against the
 * manifests, treating failure as fatal.
 */
#include "config/permissions.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/fatal.hpp"
#include "config/app_config.hpp"

namespace mirelon_dalnik::config {
namespace {

using shell::ManifestTable;
using shell::PermissionDef;
using shell::PermissionGroup;
using shell::PermissionManifest;
using Names = std::initializer_list<std::string_view>;

// "allow-" or "deny-" + the command with "_" as "-".
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  // Only underscores change; for example, prefix "allow-" and command "is_enabled" give
  // "allow-is-enabled".
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// One manifest: for every command an allow- and a deny- permission; its default group holds the
// allow- permissions of `granted` in that order, then `more_members`.
void add_manifest(ManifestTable& table, std::string key, Names granted, Names withheld,
                  std::vector<PermissionDef> more_permissions = {}, std::vector<std::string> more_members = {}) {
  PermissionManifest manifest;
  // The default group starts with no members; they are appended below in order, granted commands
  // first.
  PermissionGroup group{std::string(shell::DEFAULT_GROUP), "", {}};
  auto add_command = [&](std::string_view command) {
    std::string c(command);
    // The command goes into the allow permission's first list and the deny permission's second
    // list; "set_text" yields "allow-set-text" and "deny-set-text".
    PermissionDef allow{permission_id("allow-", c), {c}, {}, {}};
    PermissionDef deny{permission_id("deny-", c), {}, {c}, {}};
    // emplace keeps an entry already present, so a repeated command or an extra permission with a
    // generated identifier leaves the first definition in place.
    manifest.permissions.emplace(allow.identifier, allow);
    manifest.permissions.emplace(deny.identifier, deny);
  };
  for (auto command : granted) {
    add_command(command);
    // Only granted commands join the default group; withheld ones still get both permissions
    // through add_command below.
    group.members.push_back(permission_id("allow-", command));
  }
  for (auto command : withheld) add_command(command);
  for (auto& def : more_permissions) manifest.permissions.emplace(def.identifier, std::move(def));
  // Extra members are added as plain strings without any check here; only resolve_permissions
  // tells whether they name something real.
  for (auto& member : more_members) group.members.push_back(std::move(member));
  manifest.default_group = std::move(group);
  table.manifests.emplace(std::move(key), std::move(manifest));
}

// The opener may open URLs of these kinds only.
PermissionDef opener_default_urls() {
  std::vector<nlohmann::json> allow;
  // Each pattern becomes a {"url": pattern} object. The resulting permission lists no commands and
  // carries only this URL scope.
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) allow.push_back({{"url", pattern}});
  return {"allow-default-urls", {}, {}, {std::move(allow), std::nullopt}};
}

}  // namespace

ManifestTable manifest_table() {
  ManifestTable t;

  add_manifest(t, "autostart", {"enable", "disable", "is_enabled"}, {});

  // "core" has no commands of its own. Its default group only names the default groups of the nine
  // core: manifests, so "core:default" pulls in all of them.
  add_manifest(
      t, "core", {}, {}, {},
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"});

  // The identity and listener queries are granted. Showing, hiding, theming and data-store
  // commands exist as permissions but are left out of the default group.
  add_manifest(t, "core:app",
               {"name", "version", "shell_version", "identifier", "bundle_type", "supports_multiple_windows",
                "register_listener", "remove_listener"},
               {"show", "hide", "set_theme", "set_dock_visibility", "default_window_icon", "data_store_identifiers",
                "remove_data_store"});

  add_manifest(t, "core:event", {"listen", "unlisten", "emit", "emit_to"}, {});

  add_manifest(t, "core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {});

  add_manifest(t, "core:menu",
               {"new",
                "append",
                "prepend",
                "insert",
                "remove",
                "remove_at",
                "items",
                "get",
                "popup",
                "create_default",
                "set_as_app_menu",
                "set_as_window_menu",
                "set_as_help_menu",
                "set_as_windows_menu",
                "text",
                "set_text",
                "is_enabled",
                "set_enabled",
                "set_accelerator",
                "is_checked",
                "set_checked",
                "set_icon"},
               {});

  add_manifest(t, "core:path",
               {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
               {});

  add_manifest(t, "core:resources", {"close"}, {});

  add_manifest(t, "core:tray",
               {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
                "is_visible", "set_icon_as_template", "set_show_menu_on_left_click", "rect"},
               {});

  // Only queries and the internal devtools toggle are granted. Every command that creates, moves,
  // resizes, shows or otherwise changes a webview is withheld.
  add_manifest(t, "core:webview", {"list", "position", "size", "internal_toggle_devtools"},
               {"create", "create_window", "set_position", "set_size", "set_focus", "show", "hide", "close", "print",
                "set_zoom", "set_background_color", "clear_browsing_data", "reparent", "set_auto_resize"});

  // As for webviews, queries and the internal maximize toggle are granted. All commands that
  // create, move, resize, show, hide, focus or restyle a window are withheld.
  add_manifest(t, "core:window",
               {"list",
                "scale_factor",
                "inner_position",
                "outer_position",
                "inner_size",
                "outer_size",
                "is_fullscreen",
                "is_minimized",
                "is_maximized",
                "is_focused",
                "is_decorated",
                "is_resizable",
                "is_maximizable",
                "is_minimizable",
                "is_closable",
                "is_visible",
                "is_enabled",
                "is_always_on_top",
                "title",
                "current_monitor",
                "primary_monitor",
                "available_monitors",
                "monitor_from_point",
                "cursor_position",
                "theme",
                "native_window_id",
                "native_display_id",
                "internal_toggle_maximize"},
               {"create",
                "center",
                "request_user_attention",
                "set_enabled",
                "set_resizable",
                "set_maximizable",
                "set_minimizable",
                "set_closable",
                "set_title",
                "maximize",
                "unmaximize",
                "toggle_maximize",
                "minimize",
                "unminimize",
                "show",
                "hide",
                "close",
                "destroy",
                "set_decorations",
                "set_shadow",
                "set_effects",
                "set_always_on_top",
                "set_always_on_bottom",
                "set_visible_on_all_workspaces",
                "set_content_protected",
                "set_size",
                "set_min_size",
                "set_max_size",
                "set_size_constraints",
                "set_position",
                "set_fullscreen",
                "set_simple_fullscreen",
                "set_focus",
                "set_focusable",
                "set_skip_taskbar",
                "set_cursor_grab",
                "set_cursor_visible",
                "set_cursor_icon",
                "set_cursor_position",
                "set_ignore_cursor_events",
                "start_dragging",
                "start_resize_dragging",
                "set_progress_bar",
                "set_badge_count",
                "set_badge_label",
                "set_overlay_icon",
                "set_icon",
                "set_title_bar_style",
                "set_theme",
                "set_background_color"});

  // Registering shortcuts is the program's own business: pages get none of it.
  add_manifest(t, "global-shortcut", {},
               {"register", "register_many", "unregister", "unregister_all", "is_registered"});

  // open_path is withheld. The default group adds "allow-default-urls", so URL opening carries the
  // mailto, tel, http and https scope defined above.
  add_manifest(t, "opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}, {opener_default_urls()},
               {"allow-default-urls"});

  add_manifest(t, "updater", {"check", "download", "install", "download_and_install"}, {});

  return t;
}

// Every name granted here is a default group, so each window gets exactly the granted commands of
// those manifests plus the opener's URL scope. Withheld commands and the global-shortcut manifest
// are not reached.
std::vector<shell::Capability> capabilities() {
  // Both capabilities apply to the same two windows, the HUD and the main window.
  std::vector<std::string> windows{std::string(HUD_WINDOW), std::string(MAIN_WINDOW)};
  return {
      {windows, {}, {}, {"core:default", "autostart:default", "opener:default", "updater:default"}},
      // Events and window queries once more, as the pages' own capability.
      {windows, {}, {}, {"core:event:default", "core:window:default"}},
  };
}

shell::PermissionTable permission_table(const shell::ManifestTable& manifests) {
  // A capability naming a manifest or group missing from `manifests` makes this fail, which the
  // next line turns into a fatal stop.
  auto table = shell::resolve_permissions(manifests, capabilities());
  if (!table) fatal("the built-in capabilities must resolve", table.error());
  return std::move(*table);
}

}  // namespace mirelon_dalnik::config
