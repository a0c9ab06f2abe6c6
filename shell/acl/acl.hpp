// Page permissions: the permission vocabularies of the program and of the shell's components, the
// resolved capability that says which page may call which command, and the check every page call passes
// before it reaches a command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/acl/url_pattern.hpp"
#include "shell/base/result.hpp"

namespace shell::acl {

// Maps keyed by text iterate byte-wise: std::less<std::string> compares through char_traits<char>,
// whose ordering is that of unsigned char, the shorter key first on a tie.

// A scope value: null, boolean, number, text, list, or map (text keys in byte-wise order).
using ScopeValue = nlohmann::json;

enum class Platform { Linux, Windows, MacOS, Android, IOS };

struct Permission {
    struct Commands {
        std::vector<std::string> allow;
        std::vector<std::string> deny;
    };
    // An absent list and an empty list are different states.
    struct Scopes {
        std::optional<std::vector<ScopeValue>> allow;
        std::optional<std::vector<ScopeValue>> deny;
    };

    std::optional<std::uint64_t> version;
    std::string identifier;
    std::optional<std::string> description;
    Commands commands;
    Scopes scope;
    // Absent: every platform.
    std::optional<std::vector<Platform>> platforms;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Members in stored order: identifiers of the same manifest, or "key:set" of another manifest.
    std::vector<std::string> permissions;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_permission;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<nlohmann::json> global_scope_schema;
};

// Where a page comes from, as a granted entry and as a calling page see it.
struct Origin {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    PageUrl url;  // remote pages only

    static Origin local() { return {}; }
    static Origin remote(PageUrl u) { return {Kind::Remote, std::move(u)}; }
};

// One way in which a command may be called.
struct ResolvedCommand {
    struct RemoteOrigin {
        std::string source;
        std::shared_ptr<const UrlPattern> pattern;  // shared by every entry of the same pattern text
    };
    // Absent: the program's own pages; present: remote pages whose URL the pattern matches.
    std::optional<RemoteOrigin> remote;
    std::vector<LabelGlob> windows;
    std::vector<LabelGlob> webviews;
    std::optional<std::uint64_t> scope_id;

    bool is_local() const { return !remote.has_value(); }
    bool admits(const Origin& origin, std::string_view window_label, std::string_view webview_label) const;
};

struct ResolvedScope {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
};

struct CommandAccessTable {
    std::map<std::string, std::vector<ResolvedCommand>> allowed_commands;
    std::map<std::string, std::vector<ResolvedCommand>> denied_commands;
    std::map<std::uint64_t, ResolvedScope> command_scopes;
    std::map<std::string, ResolvedScope> global_scopes;
};

// Everything the shell checks page calls against; built once, read-only afterwards.
struct PermissionTables {
    std::map<std::string, PermissionManifest> manifests;
    CommandAccessTable access;
    // True when the program carries its own manifest: its own commands are then checked like component
    // commands, from local pages too.
    bool own_commands_gated = false;
    // Scope values as commands receive them, per scope number and per component. No entry of this
    // program's capability carries a scope, so these stay empty.
    std::map<std::uint64_t, ResolvedScope> command_scope_cache;
    std::map<std::string, ResolvedScope> global_scope_cache;
};

// ---- Constant definitions the tables are built from (emitted at build time as static data) ----
namespace defs {

using Texts = std::span<const std::string_view>;

// A list that may be absent, which is not the same as empty.
struct OptionalTexts {
    bool present = false;
    Texts items;
};

struct PermissionDef {
    std::string_view identifier;
    std::optional<std::uint64_t> version;
    std::optional<std::string_view> description;
    Texts allow_commands;
    Texts deny_commands;
    OptionalTexts allow_scope;  // each item is a scope value as JSON text
    OptionalTexts deny_scope;
    OptionalTexts platforms;  // "linux", "windows", "macos", "android", "ios"
};

struct SetDef {
    std::string_view identifier;
    std::string_view description;
    Texts permissions;
};

struct ManifestDef {
    std::string_view key;
    const SetDef* default_set = nullptr;  // null: no default set
    std::span<const PermissionDef> permissions;
    std::span<const SetDef> sets;
    std::optional<std::string_view> global_scope_schema;  // JSON text
};

struct EntryDef {
    std::optional<std::string_view> remote_pattern;  // absent: local
    Texts windows;
    Texts webviews;
    std::optional<std::uint64_t> scope_id;
};

struct CommandDef {
    std::string_view key;
    std::span<const EntryDef> entries;
};

struct TablesDef {
    std::span<const ManifestDef> manifests;
    std::span<const CommandDef> allowed;
    std::span<const CommandDef> denied;
    bool own_commands_gated = false;
};

}  // namespace defs

// Builds the tables from constant definitions, compiling every label glob and URL pattern here, once
// (each distinct pattern text once, shared by its entries). Fails on a pattern that does not compile or
// a scope value that is not JSON.
Result<std::shared_ptr<const PermissionTables>> build_tables(const defs::TablesDef& def);

// ---- The page-call check ----

// The scheme the shell serves its own assets under, with its host; and the scheme of its bridge.
inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kBridgeScheme = "ipc";

// A page is local when it is served by the shell's asset protocol (scheme and host) or uses any URL
// scheme registered with the web view as a custom protocol; every other page (http and https included)
// is remote.
bool is_local_page(std::string_view scheme, std::string_view host,
                   std::span<const std::string> custom_schemes);

// Checks one page call by its full command key (compared as bytes), the page's origin and the calling
// window's and web view's labels. Yields the entries that admit the call, in list order, or the refusal
// "Command {key} not allowed by ACL". A program command (no "plugin:" prefix) from a local page passes
// unchecked, with no entries, only while own_commands_gated is false.
Result<std::vector<const ResolvedCommand*>> check(const PermissionTables& tables,
                                                  std::string_view command_key, const Origin& origin,
                                                  std::string_view window_label,
                                                  std::string_view webview_label);

inline constexpr std::string_view kPluginPrefix = "plugin:";

// A component command key split after "plugin:" at the first "|".
struct PluginCommand {
    std::string_view component;
    std::string_view command;
};
// Absent for a program command key (no "plugin:" prefix) and for a plugin key without "|".
std::optional<PluginCommand> split_plugin_key(std::string_view command_key);

// The texts a page call gets when it fails before any command runs.
std::string not_allowed_text(std::string_view command_key);     // "Command {} not allowed by ACL"
std::string command_not_found_text(std::string_view name);      // "Command {} not found"
std::string plugin_not_found_text(std::string_view component);  // "plugin {} not found"

}  // namespace shell::acl
