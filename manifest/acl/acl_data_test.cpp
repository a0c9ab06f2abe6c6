// Checks the compiled permission data against the figures it must reproduce, and the page-call check
// against the program's real capability.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "manifest/acl/acl_data.hpp"

namespace vintrel {
namespace {

using shell::acl::Origin;
using shell::acl::PageUrl;
using shell::acl::Permission;
using shell::acl::PermissionManifest;
using shell::acl::PermissionTables;
using shell::acl::Platform;
using shell::acl::ScopeValue;

// Builds the tables on first use and keeps the shared pointer in a function-local static, so every
// test reads the same object and the returned reference stays valid for the whole run. If the
// build fails, build_permission_tables calls shell::panic instead of returning.
const PermissionTables& tables() {
    static const auto t = build_permission_tables();
    return *t;
}

// Collects a map's keys in the map's own iteration order. Comparing the result with a written list
// therefore checks both which keys exist and the order in which they are stored.
template <class Map>
std::vector<std::string> keys(const Map& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

// Looks up with at(). For the standard maps this throws on a missing key, so a misspelt manifest
// or permission id fails the test rather than yielding a default entry.
const PermissionManifest& manifest(const std::string& key) { return tables().manifests.at(key); }
const Permission& perm(const std::string& key, const std::string& id) {
    return manifest(key).permissions.at(id);
}

std::vector<ScopeValue> paths(std::initializer_list<const char*> ps) {
    std::vector<ScopeValue> out;
    for (const char* p : ps) out.push_back(ScopeValue{{"path", p}});
    return out;
}

// The keys must come back in byte order. "__app-acl__" comes first because '_' (0x5F) sorts before
// every lower-case letter, and "core" precedes "core:app" because a prefix sorts before its
// extensions.
TEST(Manifests, KeysInByteOrder) {
    EXPECT_EQ(
        keys(tables().manifests),
        (std::vector<std::string>{"__app-acl__", "autostart", "core", "core:app", "core:event", "core:image",
                                  "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                                  "core:window", "dialog", "fs", "notification", "updater", "window-state"}));
    EXPECT_TRUE(tables().own_commands_gated);
}

// For each component manifest, checks the counts of permissions, sets and default members, then
// the shape that every manifest shares.
TEST(Manifests, SizesAndCommonShape) {
    struct Row {
        const char* key;
        std::size_t permissions, sets, default_members;
    };
    // Only "fs" has permission sets (153 of them). "core" has no permissions of its own, only a
    // nine-member default.
    const Row rows[] = {
        {"autostart", 6, 0, 3},     {"core", 0, 0, 9},           {"core:app", 30, 0, 8},
        {"core:event", 8, 0, 4},    {"core:image", 10, 0, 5},    {"core:menu", 44, 0, 22},
        {"core:path", 16, 0, 8},    {"core:resources", 2, 0, 1}, {"core:tray", 24, 0, 12},
        {"core:webview", 36, 0, 4}, {"core:window", 156, 0, 28}, {"dialog", 10, 0, 3},
        {"fs", 138, 153, 3},        {"notification", 32, 0, 16}, {"updater", 8, 0, 4},
        {"window-state", 6, 0, 3},
    };
    // The ASSERT returns from the whole test, not just this iteration, when a default is missing,
    // because the lines after it dereference default_permission.
    for (const Row& r : rows) {
        const PermissionManifest& m = manifest(r.key);
        EXPECT_EQ(m.permissions.size(), r.permissions) << r.key;
        EXPECT_EQ(m.permission_sets.size(), r.sets) << r.key;
        ASSERT_TRUE(m.default_permission) << r.key;
        EXPECT_EQ(m.default_permission->identifier, "default");
        EXPECT_EQ(m.default_permission->description, "");
        EXPECT_EQ(m.default_permission->permissions.size(), r.default_members) << r.key;
        EXPECT_FALSE(m.global_scope_schema) << r.key;
    }
    // The program's own manifest is checked apart from the rows because it has no default
    // permission and no sets.
    const PermissionManifest& app = manifest("__app-acl__");
    EXPECT_FALSE(app.default_permission);
    EXPECT_TRUE(app.permission_sets.empty());
    EXPECT_FALSE(app.global_scope_schema);

    // No description or version anywhere; scopes and platforms only in the file-system manifest; each key
    // is its permission's own identifier.
    for (const auto& [key, m] : tables().manifests) {
        // Each map key must equal the identifier stored in its permission, so looking up by id and
        // reading p.identifier never disagree.
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(id, p.identifier);
            EXPECT_FALSE(p.description) << key << " " << id;
            EXPECT_FALSE(p.version) << key << " " << id;
            // Outside "fs", a permission has no scope lists and no platforms, and it names exactly
            // one command: the allow size plus the deny size must be 1.
            if (key != "fs") {
                EXPECT_FALSE(p.scope.allow || p.scope.deny || p.platforms) << key << " " << id;
                EXPECT_EQ(p.commands.allow.size() + p.commands.deny.size(), 1u) << key << " " << id;
            }
        }
        // Set descriptions are compared with "", so they are present and empty rather than absent.
        for (const auto& [id, s] : m.permission_sets) EXPECT_EQ(s.description, "") << key << " " << id;
    }
}

// The program's own permissions come as an allow and a deny for each of nine commands, 18 in all.
// Every "allow-" key sorts before every "deny-" key.
TEST(Manifests, ProgramManifest) {
    EXPECT_EQ(keys(manifest("__app-acl__").permissions),
              (std::vector<std::string>{
                  "allow-check-update", "allow-get-keep-awake", "allow-install-update",
                  "allow-notify-permission", "allow-notify-show", "allow-open-notification-settings",
                  "allow-reveal-file", "allow-save-download", "allow-set-keep-awake", "deny-check-update",
                  "deny-get-keep-awake", "deny-install-update", "deny-notify-permission", "deny-notify-show",
                  "deny-open-notification-settings", "deny-reveal-file", "deny-save-download",
                  "deny-set-keep-awake"}));
    // A deny permission puts its command in the deny list and leaves allow empty. The command is
    // the identifier's tail with hyphens turned into underscores: "deny-save-download" gives
    // "save_download".
    const Permission& deny = perm("__app-acl__", "deny-save-download");
    EXPECT_TRUE(deny.commands.allow.empty());
    EXPECT_EQ(deny.commands.deny, std::vector<std::string>{"save_download"});
    EXPECT_EQ(perm("__app-acl__", "allow-open-notification-settings").commands.allow,
              std::vector<std::string>{"open_notification_settings"});
}

// Each row pins an identifier to the single command it allows or denies. A nullptr column means
// that list must be empty.
TEST(Manifests, IdentifiersFollowTheCommandRule) {
    struct Row {
        const char* key;
        const char* id;
        const char* allow;
        const char* deny;
    };
    // Most rows follow the naming rule ("allow-is-enabled" gives "is_enabled"). In the dialog
    // rows, however, both "allow-ask" and "deny-confirm" name the command "message". The same id
    // "allow-close" resolves separately in "core:window" and in "core:resources".
    const Row rows[] = {
        {"core:app", "allow-shell-version", "shell_version", nullptr},
        {"core:menu", "deny-set-as-windows-menu-for-nsapp", nullptr, "set_as_windows_menu_for_nsapp"},
        {"core:webview", "allow-set-webview-background-color", "set_webview_background_color", nullptr},
        {"core:window", "deny-set-visible-on-all-workspaces", nullptr, "set_visible_on_all_workspaces"},
        {"core:window", "allow-close", "close", nullptr},
        {"core:resources", "allow-close", "close", nullptr},
        {"autostart", "allow-is-enabled", "is_enabled", nullptr},
        {"notification", "deny-show", nullptr, "show"},
        {"updater", "allow-download-and-install", "download_and_install", nullptr},
        {"dialog", "allow-ask", "message", nullptr},
        {"dialog", "deny-confirm", nullptr, "message"},
    };
    for (const Row& r : rows) {
        const Permission& p = perm(r.key, r.id);
        // A null column is turned into an empty vector, so each row also proves that the opposite
        // list is empty.
        EXPECT_EQ(p.commands.allow, r.allow ? std::vector<std::string>{r.allow} : std::vector<std::string>{})
            << r.key << " " << r.id;
        EXPECT_EQ(p.commands.deny, r.deny ? std::vector<std::string>{r.deny} : std::vector<std::string>{})
            << r.key << " " << r.id;
    }
    // "dialog" still holds ten permissions, an allow and a deny for each of five names, even
    // though ask and confirm share one command.
    EXPECT_EQ(
        keys(manifest("dialog").permissions),
        (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message", "allow-open", "allow-save",
                                  "deny-ask", "deny-confirm", "deny-message", "deny-open", "deny-save"}));
}

// Default members are not sorted; they keep their stored order, so they are compared whole or by
// their ends. The "core" default names other manifests' defaults in full ("core:path:default"),
// while the other defaults name their own permission ids without a prefix.
TEST(Manifests, DefaultSetsKeepTheirStoredOrder) {
    EXPECT_EQ(manifest("core").default_permission->permissions,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    // "core" is only a grouping: its default exists, but it has no permissions of its own.
    EXPECT_TRUE(manifest("core").permissions.empty());
    EXPECT_EQ(manifest("updater").default_permission->permissions,
              (std::vector<std::string>{"allow-check", "allow-download", "allow-install",
                                        "allow-download-and-install"}));
    // For the longer defaults (16 members in notification, 28 in core:window), only the first and
    // last members are pinned.
    const auto& notification = manifest("notification").default_permission->permissions;
    EXPECT_EQ(notification.front(), "allow-is-permission-granted");
    EXPECT_EQ(notification.back(), "allow-permission-state");
    EXPECT_EQ(manifest("core:window").default_permission->permissions.back(),
              "allow-internal-toggle-maximize");
    EXPECT_EQ(manifest("dialog").default_permission->permissions,
              (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
}

// In "fs", an allow permission can name several commands while its deny counterpart names only the
// first. allow-write-file also allows open and write, but deny-write-file denies only write_file.
TEST(FileSystemManifest, CommandGroupsAndExceptions) {
    EXPECT_EQ(manifest("fs").default_permission->permissions,
              (std::vector<std::string>{"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                                        "deny-default"}));
    EXPECT_EQ(perm("fs", "allow-write-file").commands.allow,
              (std::vector<std::string>{"write_file", "open", "write"}));
    EXPECT_EQ(perm("fs", "deny-write-file").commands.deny, std::vector<std::string>{"write_file"});
    EXPECT_EQ(perm("fs", "allow-read-text-file-lines").commands.allow,
              (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
    EXPECT_EQ(perm("fs", "deny-read-text-file-lines").commands.deny,
              std::vector<std::string>{"read_text_file_lines"});
    EXPECT_EQ(perm("fs", "read-meta").commands.allow,
              (std::vector<std::string>{"read_dir", "stat", "lstat", "fstat", "exists", "size"}));
    EXPECT_EQ(perm("fs", "write-all").commands.allow.front(), "mkdir");
    // read-all allows 14 commands; only the count is pinned here.
    EXPECT_EQ(perm("fs", "read-all").commands.allow.size(), 14u);

    // The bare "scope" permission has no commands. EXPECT_FALSE on the optionals checks that its
    // scope lists and platforms are unset, not present and empty.
    const Permission& scope = perm("fs", "scope");
    EXPECT_TRUE(scope.commands.allow.empty() && scope.commands.deny.empty());
    EXPECT_FALSE(scope.scope.allow || scope.scope.deny || scope.platforms);  // absent, not empty

    // Stored order: the web-view-data denials sit between deny-watch and deny-write; the scoped
    // permissions between scope and write-all.
    const auto ids = keys(manifest("fs").permissions);
    // Gives an id's position in the stored key order as its distance from the first key.
    auto at = [&](const char* id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
    // The two web-view-data denials are placed next to their neighbours: the Linux one directly
    // after deny-watch, and the Windows one directly before deny-write.
    EXPECT_EQ(at("deny-webview-data-linux"), at("deny-watch") + 1);
    EXPECT_EQ(at("deny-webview-data-windows"), at("deny-write") - 1);
    // These positions match byte order. Because '-' (0x2D) sorts before letters, every
    // "scope-app-..." id lands before "scope-appcache", and "scope-temp-recursive" lands before
    // "scope-template".
    EXPECT_EQ(at("scope-app"), at("scope") + 1);
    EXPECT_EQ(at("scope-app-index"), at("scope-app") + 1);
    EXPECT_EQ(at("scope-appcache"), at("scope-app-recursive") + 1);
    EXPECT_EQ(at("scope-video-recursive"), at("write-all") - 1);
    EXPECT_EQ(at("scope-template"), at("scope-temp-recursive") + 1);
    // "write-files" is the last key, so nothing sorts after it in this manifest.
    EXPECT_EQ(ids.back(), "write-files");
}

TEST(FileSystemManifest, ScopedPermissionsAndSets) {
    EXPECT_EQ(*perm("fs", "scope-app-index").scope.allow,
              paths({"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
    EXPECT_EQ(*perm("fs", "scope-app-recursive").scope.allow,
              paths({"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                     "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}));
    EXPECT_EQ(*perm("fs", "scope-home").scope.allow, paths({"$HOME", "$HOME/*"}));
    EXPECT_EQ(*perm("fs", "scope-applocaldata-index").scope.allow, paths({"$APPLOCALDATA"}));

    // Totals over every "scope-" permission: 75 permissions holding 145 path values, each with an
    // allow list only and no commands.
    std::size_t scoped = 0, values = 0;
    for (const auto& [id, p] : manifest("fs").permissions) {
        // rfind(prefix, 0) can only match at position 0, so this is a starts-with test. The bare
        // "scope" id lacks the hyphen and is skipped, which matters because its allow list is
        // unset and is dereferenced two lines below.
        if (id.rfind("scope-", 0) != 0) continue;
        ++scoped;
        values += p.scope.allow->size();
        EXPECT_FALSE(p.scope.deny) << id;
        EXPECT_FALSE(p.platforms) << id;
        EXPECT_TRUE(p.commands.allow.empty() && p.commands.deny.empty()) << id;
    }
    EXPECT_EQ(scoped, 75u);
    EXPECT_EQ(values, 145u);

    // The web-view-data denials are the only permissions here that carry platforms. Each has a
    // deny list and no allow list: nine paths for Linux and one for Windows.
    const Permission& linux_data = perm("fs", "deny-webview-data-linux");
    EXPECT_FALSE(linux_data.scope.allow);
    ASSERT_TRUE(linux_data.scope.deny);
    EXPECT_EQ(
        *linux_data.scope.deny,
        paths({"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies", "$APPLOCALDATA/hsts-storage.sqlite",
               "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**",
               "$APPLOCALDATA/databases/**", "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**",
               "$APPLOCALDATA/storage/**"}));
    EXPECT_EQ(linux_data.platforms, std::vector<Platform>{Platform::Linux});
    const Permission& windows_data = perm("fs", "deny-webview-data-windows");
    EXPECT_EQ(*windows_data.scope.deny, paths({"$APPLOCALDATA/EBWebView/**"}));
    EXPECT_EQ(windows_data.platforms, std::vector<Platform>{Platform::Windows});
    EXPECT_FALSE(windows_data.scope.allow);

    // Set ids come back in byte order; only the first seven and the last three are pinned.
    const auto& sets = manifest("fs").permission_sets;
    const auto set_ids = keys(sets);
    EXPECT_EQ(std::vector<std::string>(set_ids.begin(), set_ids.begin() + 7),
              (std::vector<std::string>{"allow-app-meta", "allow-app-meta-recursive", "allow-app-read",
                                        "allow-app-read-recursive", "allow-app-write",
                                        "allow-app-write-recursive", "allow-appcache-meta"}));
    EXPECT_EQ(std::vector<std::string>(set_ids.end() - 3, set_ids.end()),
              (std::vector<std::string>{"create-app-specific-dirs", "deny-default",
                                        "read-app-specific-dirs-recursive"}));
    // A set pairs a command-group permission with a scope permission. For example, allow-home-read
    // is read-all plus scope-home.
    EXPECT_EQ(sets.at("allow-home-meta").permissions,
              (std::vector<std::string>{"read-meta", "scope-home-index"}));
    EXPECT_EQ(sets.at("allow-home-read").permissions, (std::vector<std::string>{"read-all", "scope-home"}));
    EXPECT_EQ(sets.at("allow-exe-write-recursive").permissions,
              (std::vector<std::string>{"write-all", "scope-exe-recursive"}));
    // deny-default, which is a member of the "fs" default, consists of just the two web-view-data
    // denials.
    EXPECT_EQ(sets.at("deny-default").permissions,
              (std::vector<std::string>{"deny-webview-data-linux", "deny-webview-data-windows"}));
    EXPECT_EQ(sets.at("read-app-specific-dirs-recursive").permissions.back(), "scope-app-recursive");
}

// Gives the index order that shape() uses: an entry from pattern i is written "R" followed by i.
const std::vector<std::string> kRemotePatterns = {"http://127.0.0.1:*/*", "https://127.0.0.1:*/*",
                                                  "http://localhost:*/*", "https://localhost:*/*"};

// The shape of a command's list: "L" for a local entry, "R0".."R3" for the remote patterns.
std::vector<std::string> shape(const std::string& key) {
    std::vector<std::string> out;
    // Walks a command's entries in their stored order. Local entries have no remote part, so they
    // are written "L".
    for (const auto& e : tables().access.allowed_commands.at(key)) {
        if (e.is_local()) {
            out.push_back("L");
        } else {
            // A source not in the list would give "R4", which no expected shape contains.
            const auto i = std::find(kRemotePatterns.begin(), kRemotePatterns.end(), e.remote->source);
            out.push_back("R" + std::to_string(i - kRemotePatterns.begin()));
        }
    }
    return out;
}

TEST(Capability, AllowedKeys) {
    // The capability only allows: there are no denied commands and no scopes, so both scope caches
    // stay empty.
    const auto& access = tables().access;
    EXPECT_TRUE(access.denied_commands.empty());
    EXPECT_TRUE(access.command_scopes.empty());
    EXPECT_TRUE(access.global_scopes.empty());
    EXPECT_TRUE(tables().command_scope_cache.empty() && tables().global_scope_cache.empty());

    // The program's commands have bare names, while component commands are keyed
    // "plugin:<component>|<command>". The list is written in byte order: bare names before 'p',
    // then the plugin keys, then reveal_file, save_download and set_keep_awake, which sort after
    // "plugin:".
    std::vector<std::string> expected = {"check_update",      "get_keep_awake", "install_update",
                                         "notify_permission", "notify_show",    "open_notification_settings"};
    auto add = [&](const char* component, std::initializer_list<const char*> commands) {
        for (const char* c : commands) expected.push_back(std::string("plugin:") + component + "|" + c);
    };
    add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
                "supports_multiple_windows", "version"});
    add("event", {"emit", "emit_to", "listen", "unlisten"});
    add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add("menu", {"append",
                 "create_default",
                 "get",
                 "insert",
                 "is_checked",
                 "is_enabled",
                 "items",
                 "new",
                 "popup",
                 "prepend",
                 "remove",
                 "remove_at",
                 "set_accelerator",
                 "set_as_app_menu",
                 "set_as_help_menu_for_nsapp",
                 "set_as_window_menu",
                 "set_as_windows_menu_for_nsapp",
                 "set_checked",
                 "set_enabled",
                 "set_icon",
                 "set_text",
                 "text"});
    add("notification",
        {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
         "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
         "register_action_types", "register_listener", "remove_active", "request_permission", "show"});
    add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                 "resolve_directory"});
    add("resources", {"close"});
    add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                 "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                 "set_title", "set_tooltip", "set_visible"});
    add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    add("window", {"activity_name",
                   "available_monitors",
                   "close",
                   "current_monitor",
                   "cursor_position",
                   "get_all_windows",
                   "inner_position",
                   "inner_size",
                   "internal_toggle_maximize",
                   "is_always_on_top",
                   "is_closable",
                   "is_decorated",
                   "is_enabled",
                   "is_focused",
                   "is_fullscreen",
                   "is_maximizable",
                   "is_maximized",
                   "is_minimizable",
                   "is_minimized",
                   "is_resizable",
                   "is_visible",
                   "minimize",
                   "monitor_from_point",
                   "outer_position",
                   "outer_size",
                   "primary_monitor",
                   "scale_factor",
                   "scene_identifier",
                   "set_fullscreen",
                   "start_dragging",
                   "theme",
                   "title",
                   "toggle_maximize"});
    for (const char* c : {"reveal_file", "save_download", "set_keep_awake"}) expected.push_back(c);
    // Guards the hand-written list before comparing it: 6 bare names, plus 8+4+5+22+16+8+1+12+4+33
    // plugin keys, plus 3 more bare names makes 122.
    ASSERT_EQ(expected.size(), 122u);
    EXPECT_EQ(keys(access.allowed_commands), expected);
}

TEST(Capability, EntryShapesAndTotals) {
    // full is one local entry followed by the four patterns. b adds a leading local entry to make
    // 6, and c is two locals plus two full runs, 12 entries.
    const std::vector<std::string> full = {"L", "R0", "R1", "R2", "R3"};
    std::vector<std::string> b = {"L"};
    b.insert(b.end(), full.begin(), full.end());
    std::vector<std::string> c = {"L", "L"};
    c.insert(c.end(), full.begin(), full.end());
    c.insert(c.end(), full.begin(), full.end());

    EXPECT_EQ(shape("plugin:window|internal_toggle_maximize"), c);
    EXPECT_EQ(shape("plugin:menu|get"), b);
    EXPECT_EQ(shape("plugin:window|close"), b);
    EXPECT_EQ(shape("plugin:notification|notify"), full);
    EXPECT_EQ(shape("reveal_file"), full);
    EXPECT_EQ(shape("plugin:window|set_fullscreen"), full);

    // Across all 122 commands there are 712 entries, 220 of them local, and 26 commands have
    // exactly five entries. Each pattern occurs 123 times, and 4 × 123 + 220 = 712.
    std::size_t total = 0, local = 0, shape_a = 0;
    std::map<std::string, std::size_t> per_pattern;
    for (const auto& [key, list] : tables().access.allowed_commands) {
        total += list.size();
        shape_a += list.size() == 5;
        for (const auto& e : list) {
            if (e.is_local()) {
                ++local;
            } else {
                ++per_pattern[e.remote->source];
            }
            // Every entry applies to window "main" alone, with no web view labels and no scope id.
            ASSERT_EQ(e.windows.size(), 1u);
            EXPECT_EQ(e.windows[0].pattern(), "main");
            EXPECT_TRUE(e.webviews.empty());
            EXPECT_FALSE(e.scope_id);
        }
    }
    EXPECT_EQ(total, 712u);
    EXPECT_EQ(local, 220u);
    EXPECT_EQ(shape_a, 26u);
    for (const auto& p : kRemotePatterns) EXPECT_EQ(per_pattern[p], 123u) << p;
}

// Builds a PageUrl whose fifth field is left empty and whose hash is optional.
PageUrl page(std::string scheme, std::string host, std::string port, std::string path,
             std::string hash = "") {
    return {std::move(scheme), std::move(host), std::move(port), std::move(path), "", std::move(hash)};
}

TEST(Capability, PageCalls) {
    // The start page is Origin::local(). The others are remote URLs: the loopback server with a
    // port, without a port, and over TLS; hosts that only resemble the allowed ones; and a file
    // URL.
    const Origin start = Origin::local();
    const Origin server = Origin::remote(page("http", "127.0.0.1", "8383", "/", "/live"));
    const Origin server_default_port = Origin::remote(page("http", "127.0.0.1", "", "/recordings"));
    const Origin server_tls = Origin::remote(page("https", "localhost", "8443", "/"));
    const Origin example = Origin::remote(page("http", "example.com", "", "/"));
    const Origin other_loopback = Origin::remote(page("http", "127.0.0.2", "8383", "/"));
    const Origin lookalike = Origin::remote(page("http", "localhost.evil.com", "8383", "/"));
    const Origin file = Origin::remote(page("file", "", "", "/x"));

    struct Case {
        const char* key;
        const Origin* origin;
        const char* window;
        bool granted;
    };
    const Case cases[] = {
        {"save_download", &server, "main", true},
        {"save_download", &server_default_port, "main", true},
        {"install_update", &server_tls, "main", true},
        {"check_update", &start, "main", true},
        {"plugin:window|minimize", &start, "main", true},
        {"plugin:window|close", &start, "main", true},
        {"plugin:app|shell_version", &server, "main", true},
        {"plugin:notification|notify", &server, "main", true},
        // Granted to no page.
        {"open_url", &start, "main", false},
        {"open_url", &server, "main", false},
        {"plugin:window|set_title", &start, "main", false},
        {"plugin:app|app_hide", &start, "main", false},
        {"plugin:dialog|save", &server, "main", false},
        {"plugin:updater|check", &start, "main", false},
        {"plugin:fs|read_file", &start, "main", false},
        {"plugin:window-state|save_window_state", &start, "main", false},
        {"plugin:autostart|enable", &server, "main", false},
        // Only window "main", compared exactly; keys compared as bytes.
        {"check_update", &start, "Main", false},
        {"check_update", &start, "other", false},
        {"Check_update", &start, "main", false},
        {"check_update ", &start, "main", false},
        // Remote pages other than the local server's web interface get nothing.
        {"save_download", &example, "main", false},
        {"save_download", &other_loopback, "main", false},
        {"save_download", &lookalike, "main", false},
        {"plugin:window|minimize", &example, "main", false},
        {"check_update", &file, "main", false},
        {"plugin:app|version", &file, "main", false},
    };
    for (const Case& c : cases) {
        // The window label is passed for both of the last two arguments.
        auto r = shell::acl::check(tables(), c.key, *c.origin, c.window, c.window);
        EXPECT_EQ(r.ok(), c.granted) << c.key << " in " << c.window << " from " << c.origin->url.hostname;
        if (!r.ok()) {
            // A refusal always carries "Command <key> not allowed by ACL", whether the key is
            // unknown or is simply not granted to this origin or window.
            EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
        }
    }

    // A granted call carries every matching entry in list order: the start page gets the local ones.
    auto r = shell::acl::check(tables(), "plugin:window|internal_toggle_maximize", start, "main", "main");
    // From the start page, internal_toggle_maximize (shape c) matches its local entries: the two
    // leading ones plus one inside each full run, 2 + 2 = 4.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 4u);
    r = shell::acl::check(tables(), "plugin:menu|get", server, "main", "main");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]->remote->source, "http://127.0.0.1:*/*");
}

}  // namespace
}  // namespace vintrel
