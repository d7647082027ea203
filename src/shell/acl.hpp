#pragma once
// Permission data: the manifests of the shell's areas and plugins, and the resolved table that
// says which shell operations each window's pages may call.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelon_dalnik::shell {

// ---- Manifests -------------------------------------------------------------------------------

struct PermissionScope {
  std::optional<std::vector<nlohmann::json>> allow;
  std::optional<std::vector<nlohmann::json>> deny;
  bool operator==(const PermissionScope&) const = default;
};

struct PermissionDef {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  PermissionScope scope;
  bool operator==(const PermissionDef&) const = default;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // references, in stored order
  bool operator==(const PermissionGroup&) const = default;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionDef> permissions;  // by identifier, byte order
  std::map<std::string, PermissionGroup> groups;     // further groups besides the default one
  std::optional<nlohmann::json> extra;
  bool operator==(const PermissionManifest&) const = default;
};

// The permission vocabulary of the shell and its plugins, by manifest key in byte order.
struct ManifestTable {
  std::map<std::string, PermissionManifest> manifests;
  const PermissionManifest* find(std::string_view key) const;
};

inline constexpr std::string_view DEFAULT_GROUP = "default";

// A reference split into the manifest it names and the identifier inside it.
struct PermissionRef {
  std::string manifest;
  std::string identifier;
  bool operator==(const PermissionRef&) const = default;
};

// A reference with ":" splits at its last ":" ("core:path:default" -> "core:path", "default");
// one without stays in the manifest at hand.
PermissionRef split_reference(std::string_view reference, std::string_view manifest_at_hand);

// "plugin:" + the manifest key without a leading "core:" + "|" + the command.
std::string command_key(std::string_view manifest_key, std::string_view command);

// What expanding references yields: command keys, each once per time a reference reached it, and
// scope entries of command-less permissions by plugin name.
struct Expansion {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  std::map<std::string, std::vector<nlohmann::json>> global_allow;
  std::map<std::string, std::vector<nlohmann::json>> global_deny;
};

// Expands one reference (a permission or a group, groups member by member) into `out`; the error
// names a reference that resolves to nothing or a group that contains itself.
std::expected<void, std::string> expand_reference(const ManifestTable& table, std::string_view reference,
                                                  std::string_view manifest_at_hand, Expansion& out);

// ---- Resolved permissions ------------------------------------------------------------------

// Where a calling page must come from: a page the shell served itself, or a remote page whose URL
// matches the pattern.
struct GrantContext {
  std::optional<std::string> remote_url;  // none: local pages only
  bool operator==(const GrantContext&) const = default;
};

struct CommandGrant {
  std::optional<std::uint64_t> scope;  // key into operation_scopes
  std::vector<std::string> windows;    // window label patterns
  std::vector<std::string> webviews;   // webview label patterns
  GrantContext context;
  bool operator==(const CommandGrant&) const = default;
};

struct ScopeSet {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  bool operator==(const ScopeSet&) const = default;
};

struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // operation key -> grants, byte order
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeSet> operation_scopes;
  std::map<std::string, ScopeSet> global_scopes;  // by plugin name
  bool app_commands_checked = false;
};

// A capability: the windows and pages it covers and the references it grants.
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  GrantContext context;
  std::vector<std::string> permissions;  // full references
};

// The table that the capabilities resolve to: one grant per key per time a capability's
// reference reaches it.
std::expected<PermissionTable, std::string> resolve_permissions(const ManifestTable& manifests,
                                                                const std::vector<Capability>& capabilities);

// ---- The access check ----------------------------------------------------------------------

inline constexpr std::string_view PLUGIN_PREFIX = "plugin:";
inline constexpr std::string_view ACL_REFUSAL_HEAD = "Command ";
inline constexpr std::string_view ACL_REFUSAL_TAIL = " not allowed by ACL";
inline constexpr std::string_view OPENER_REFUSAL = "Not allowed to open url ";
inline constexpr std::string_view OPENER_PLUGIN = "opener";
inline constexpr std::string_view OPENER_OPEN_URL = "plugin:opener|open_url";

// "Command " + name + " not allowed by ACL".
std::string acl_refusal(std::string_view command);

// The refusal of a bridge message sent by a frame other than the window's top document: the
// refusal of the command it names (none when it names none readable).
std::string frame_refusal(std::string_view message);

// Whole-text match where "*" stands for any run of characters ("/" included) and every other
// character matches itself exactly.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether `url` passes a scope of {"url": pattern} objects: no deny entry matches and an allow
// entry does.
bool url_in_scope(const ScopeSet& scope, std::string_view url);

// Who is calling: the calling window's and webview's labels and, for a page the shell did not
// serve itself, its URL.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  std::optional<std::string_view> remote_url;  // none: a page served from the page table
};

// The access check of one page call: the grants that let it through, or the refusal text.
// Program commands (no "plugin:" prefix) from local pages pass with no grants when
// app_commands_checked is off. The opener's URL operation must also fit the opener's scope.
std::expected<std::vector<const CommandGrant*>, std::string> check_access(const PermissionTable& table,
                                                                          const Caller& caller,
                                                                          std::string_view command,
                                                                          const nlohmann::json& args);

// The check as the shell core calls it, for a caller whose webview carries its window's label;
// `page_url` is read only for a page that is not local.
std::expected<void, std::string> authorize(const PermissionTable& table, std::string_view window_label,
                                           std::string_view command, const nlohmann::json& args, bool local_origin,
                                           std::string_view page_url = {});

}  // namespace mirelon_dalnik::shell
