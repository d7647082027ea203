/*
 * Resolves permission references from manifests into a table of command grants and scopes, and
 * checks each page call against that table. Expander walks a reference through its manifest,
 * descends into groups member by member, and records command keys and plugin-wide scope entries in
 * an Expansion. resolve_permissions runs it for every reference of every capability and files a
 * copy of the capability's grant under each key reached. check_access finds the grants whose label
 * patterns and origin fit the caller, and refuses when none allows or any denies. For the opener's
 * URL operation it also tests the URL against the combined scope.
 */
#include "shell/acl.hpp"

#include <algorithm>

#include "json/json.hpp"

namespace mirelon_dalnik::shell {

namespace {

constexpr std::string_view CORE_PREFIX = "core:";

// Strips one leading "core:": "core:path" becomes "path", while "opener" stays as it is.
std::string plugin_name(std::string_view manifest_key) {
  if (manifest_key.starts_with(CORE_PREFIX)) manifest_key.remove_prefix(CORE_PREFIX.size());
  return std::string(manifest_key);
}

struct Expander {
  const ManifestTable& table;
  Expansion& out;
  std::vector<std::string> open_groups;  // "manifest:group" chain, to refuse a group within itself

  // A reference resolves first to a group and only then to a permission, so a group and a
  // permission with the same identifier resolve to the group.
  std::expected<void, std::string> expand(std::string_view reference, std::string_view manifest_at_hand) {
    PermissionRef ref = split_reference(reference, manifest_at_hand);
    const PermissionManifest* manifest = table.find(ref.manifest);
    if (!manifest)
      return std::unexpected("unknown permission manifest \"" + ref.manifest + "\" in \"" + std::string(reference) +
                             "\"");

    const PermissionGroup* group = nullptr;
    // For "default", the manifest's own default group is taken ahead of any group stored under
    // that name in groups.
    if (ref.identifier == DEFAULT_GROUP && manifest->default_group) group = &*manifest->default_group;
    if (auto it = manifest->groups.find(ref.identifier); !group && it != manifest->groups.end()) group = &it->second;
    if (group) return expand_group(ref, *group);

    auto it = manifest->permissions.find(ref.identifier);
    if (it == manifest->permissions.end())
      return std::unexpected("unknown permission \"" + ref.identifier + "\" in manifest \"" + ref.manifest + "\"");
    return add_permission(ref.manifest, it->second);
  }

  std::expected<void, std::string> expand_group(const PermissionRef& ref, const PermissionGroup& group) {
    // A path such as "fs:read-all" marks this group as open while its members expand, so a member
    // chain that leads back to it is refused.
    std::string path = ref.manifest + ":" + ref.identifier;
    if (std::ranges::find(open_groups, path) != open_groups.end())
      return std::unexpected("permission group \"" + path + "\" contains itself");
    open_groups.push_back(path);
    // A member without ":" stays in this group's manifest. The first failing member ends the whole
    // expansion with its error.
    for (const auto& member : group.members)
      if (auto done = expand(member, ref.manifest); !done) return done;
    // The path is removed once the members are done, so the same group can be reached again by
    // another route; it is then expanded again and adds its keys a second time.
    open_groups.pop_back();
    return {};
  }

  std::expected<void, std::string> add_permission(const std::string& manifest_key, const PermissionDef& def) {
    bool has_commands = !def.commands_allowed.empty() || !def.commands_denied.empty();
    bool has_scope = def.scope.allow || def.scope.deny;
    // A scope on a permission with commands would belong to those commands alone; no manifest
    // needs that, so it is refused rather than widened to the whole plugin.
    if (has_commands && has_scope)
      return std::unexpected("permission \"" + def.identifier + "\" in manifest \"" + manifest_key +
                             "\" carries both commands and a scope");
    // Keys use the plugin name: manifest "core:path" with command "resolve" gives
    // "plugin:path|resolve".
    for (const auto& c : def.commands_allowed) out.allowed.push_back(command_key(manifest_key, c));
    for (const auto& c : def.commands_denied) out.denied.push_back(command_key(manifest_key, c));
    auto append = [](std::vector<nlohmann::json>& to, const std::vector<nlohmann::json>& from) {
      to.insert(to.end(), from.begin(), from.end());
    };
    // Scope entries are filed by plugin name, so manifests "core:x" and "x" add to the same global
    // scope.
    if (def.scope.allow) append(out.global_allow[plugin_name(manifest_key)], *def.scope.allow);
    if (def.scope.deny) append(out.global_deny[plugin_name(manifest_key)], *def.scope.deny);
    return {};
  }
};

// A grant fits when any window pattern or any webview pattern matches the caller. A grant without
// a remote URL pattern fits only local callers, and a grant with one fits only remote callers
// whose URL matches it.
bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  bool by_label =
      std::ranges::any_of(grant.windows, [&](const std::string& p) { return glob_match(p, caller.window_label); }) ||
      std::ranges::any_of(grant.webviews, [&](const std::string& p) { return glob_match(p, caller.webview_label); });
  if (!by_label) return false;
  if (!grant.context.remote_url) return !caller.remote_url;
  return caller.remote_url && glob_match(*grant.context.remote_url, *caller.remote_url);
}

// The pointers refer to the vectors inside `grants` and stay valid only while that map is left
// unchanged.
std::vector<const CommandGrant*> matching(const std::map<std::string, std::vector<CommandGrant>>& grants,
                                          std::string_view command, const Caller& caller) {
  std::vector<const CommandGrant*> found;
  if (auto it = grants.find(std::string(command)); it != grants.end())
    for (const auto& g : it->second)
      if (grant_matches(g, caller)) found.push_back(&g);
  return found;
}

// The scope an opener operation runs with: the plugin's global scope and its grants' own scopes.
ScopeSet opener_scope(const PermissionTable& table, const std::vector<const CommandGrant*>& grants) {
  ScopeSet scope;
  auto add = [&](const ScopeSet& s) {
    scope.allow.insert(scope.allow.end(), s.allow.begin(), s.allow.end());
    scope.deny.insert(scope.deny.end(), s.deny.begin(), s.deny.end());
  };
  if (auto it = table.global_scopes.find(std::string(OPENER_PLUGIN)); it != table.global_scopes.end()) add(it->second);
  // Only grants that carry a scope key add anything here, and a key with no entry in
  // operation_scopes is skipped.
  for (const CommandGrant* g : grants)
    if (g->scope)
      if (auto it = table.operation_scopes.find(*g->scope); it != table.operation_scopes.end()) add(it->second);
  return scope;
}

// Entries that are not objects or have no string "url" never match, so they neither allow nor
// deny.
bool url_matches_entry(const nlohmann::json& entry, std::string_view url) {
  if (!entry.is_object()) return false;
  auto it = entry.find("url");
  return it != entry.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), url);
}

}  // namespace

const PermissionManifest* ManifestTable::find(std::string_view key) const {
  auto it = manifests.find(std::string(key));
  return it == manifests.end() ? nullptr : &it->second;
}

PermissionRef split_reference(std::string_view reference, std::string_view manifest_at_hand) {
  // The split is at the last ":": "fs:read" gives manifest "fs" and identifier "read", while
  // "read" in manifest "fs" gives the same.
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(manifest_at_hand), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  return std::string(PLUGIN_PREFIX) + plugin_name(manifest_key) + "|" + std::string(command);
}

std::expected<void, std::string> expand_reference(const ManifestTable& table, std::string_view reference,
                                                  std::string_view manifest_at_hand, Expansion& out) {
  // Each call starts a fresh Expander with an empty chain of open groups.
  return Expander{table, out, {}}.expand(reference, manifest_at_hand);
}

std::expected<PermissionTable, std::string> resolve_permissions(const ManifestTable& manifests,
                                                                const std::vector<Capability>& capabilities) {
  PermissionTable table;
  for (const auto& capability : capabilities) {
    // The grant has no operation scope, so for the opener it adds nothing beyond the plugin's
    // global scope.
    CommandGrant grant{std::nullopt, capability.windows, capability.webviews, capability.context};
    for (const auto& reference : capability.permissions) {
      Expansion expansion;
      // The first reference that fails to expand ends resolution with its error, and no table is
      // returned.
      if (auto done = expand_reference(manifests, reference, "", expansion); !done)
        return std::unexpected(done.error());
      // Every key in the expansion gets its own copy of the grant; a key reached twice gets two
      // copies.
      for (const auto& key : expansion.allowed) table.allowed[key].push_back(grant);
      for (const auto& key : expansion.denied) table.denied[key].push_back(grant);
      for (auto& [plugin, values] : expansion.global_allow) {
        auto& allow = table.global_scopes[plugin].allow;
        allow.insert(allow.end(), values.begin(), values.end());
      }
      for (auto& [plugin, values] : expansion.global_deny) {
        auto& deny = table.global_scopes[plugin].deny;
        deny.insert(deny.end(), values.begin(), values.end());
      }
    }
  }
  return table;
}

// For example, "plugin:fs|read" gives "Command plugin:fs|read not allowed by ACL".
std::string acl_refusal(std::string_view command) {
  return std::string(ACL_REFUSAL_HEAD) + std::string(command) + std::string(ACL_REFUSAL_TAIL);
}

std::string frame_refusal(std::string_view message) {
  std::string command;
  // A message that does not parse, is not an object, or has no string "cmd" gives a refusal that
  // names no command.
  if (auto parsed = json::parse_strict(message); parsed && parsed->is_object())
    if (auto cmd = parsed->find("cmd"); cmd != parsed->end() && cmd->is_string()) command = cmd->get<std::string>();
  return acl_refusal(command);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one back-track point: the last "*" seen absorbs one more character on a
  // mismatch, which is enough when "*" is the only special character.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // Trace for pattern "a*c" and text "abc": 'a' matches, and "*" sets star=1, resume=1. 'c'
      // against 'b' fails, so the star absorbs 'b' (t=2). 'c' then matches, and the match ends
      // with p=3, the pattern's length.
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_in_scope(const ScopeSet& scope, std::string_view url) {
  auto hit = [&](const nlohmann::json& entry) { return url_matches_entry(entry, url); };
  // An empty allow list lets nothing through, and any deny match overrides every allow match.
  return std::ranges::none_of(scope.deny, hit) && std::ranges::any_of(scope.allow, hit);
}

std::expected<std::vector<const CommandGrant*>, std::string> check_access(const PermissionTable& table,
                                                                          const Caller& caller,
                                                                          std::string_view command,
                                                                          const nlohmann::json& args) {
  // The early pass needs all three conditions: a non-plugin command, app_commands_checked off, and
  // a local caller. Plugin commands and remote callers always go through the grant lookup.
  if (!command.starts_with(PLUGIN_PREFIX) && !table.app_commands_checked && !caller.remote_url)
    return std::vector<const CommandGrant*>{};

  auto grants = matching(table.allowed, command, caller);
  // A matching deny grant refuses the call even when allow grants match as well.
  if (grants.empty() || !matching(table.denied, command, caller).empty()) return std::unexpected(acl_refusal(command));

  if (command == OPENER_OPEN_URL) {
    // A call without a text URL has nothing that could match the scope.
    std::optional<std::string> url;
    // When args is not an object, the iterator is args.end() and url stays none.
    if (auto it = args.is_object() ? args.find("url") : args.end(); it != args.end() && it->is_string())
      url = it->get<std::string>();
    if (!url || !url_in_scope(opener_scope(table, grants), *url))
      return std::unexpected(std::string(OPENER_REFUSAL) + url.value_or(""));
  }
  return grants;
}

std::expected<void, std::string> authorize(const PermissionTable& table, std::string_view window_label,
                                           std::string_view command, const nlohmann::json& args, bool local_origin,
                                           std::string_view page_url) {
  // The window label stands in for the webview label too, and page_url is kept only for a caller
  // that is not local.
  Caller caller{window_label, window_label, local_origin ? std::nullopt : std::optional<std::string_view>(page_url)};
  auto checked = check_access(table, caller, command, args);
  // The matching grants are dropped here; the shell core gets only a pass or the refusal text.
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace mirelon_dalnik::shell
