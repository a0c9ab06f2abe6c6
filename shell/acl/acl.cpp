/*
 * Converts generated permission definitions into shared lookup tables and decides whether a
 * command call is admitted. build_tables turns each manifest's permissions and sets into maps
 * keyed by identifier, parsing scope values and schemas as JSON. It then resolves the allowed and
 * denied command entries, compiling each remote URL pattern once through a shared cache. check
 * looks at the denied entries first, then gathers every allowed entry that admits the caller, and
 * lets non-plugin local commands through only when own commands are not gated.
 */
#include "shell/acl/acl.hpp"

#include <algorithm>
#include <utility>

namespace shell::acl {
namespace {

std::vector<std::string> to_strings(defs::Texts texts) { return {texts.begin(), texts.end()}; }

// An absent list stays nullopt, which differs from a present empty list; parsing without
// exceptions marks bad text as discarded, and that ends the whole build with an error.
Result<std::optional<std::vector<ScopeValue>>> to_scope_values(const defs::OptionalTexts& list) {
    if (!list.present) return std::optional<std::vector<ScopeValue>>{};
    std::vector<ScopeValue> values;
    values.reserve(list.items.size());
    for (std::string_view text : list.items) {
        ScopeValue v = ScopeValue::parse(text, nullptr, /*allow_exceptions=*/false);
        if (v.is_discarded()) return err("scope value is not JSON: " + std::string(text));
        values.push_back(std::move(v));
    }
    return std::optional<std::vector<ScopeValue>>{std::move(values)};
}

// Only these five lower-case names are accepted; any other spelling, such as Linux, fails the
// permission and with it build_tables.
Result<Platform> to_platform(std::string_view name) {
    if (name == "linux") return Platform::Linux;
    if (name == "windows") return Platform::Windows;
    if (name == "macos") return Platform::MacOS;
    if (name == "android") return Platform::Android;
    if (name == "ios") return Platform::IOS;
    return err("unknown platform: " + std::string(name));
}

PermissionSet to_set(const defs::SetDef& def) {
    return {std::string(def.identifier), std::string(def.description), to_strings(def.permissions)};
}

Result<Permission> to_permission(const defs::PermissionDef& def) {
    Permission p;
    p.version = def.version;
    p.identifier = std::string(def.identifier);
    if (def.description) p.description = std::string(*def.description);
    p.commands.allow = to_strings(def.allow_commands);
    p.commands.deny = to_strings(def.deny_commands);
    auto allow = to_scope_values(def.allow_scope);
    if (!allow) return std::move(allow).take_error();
    auto deny = to_scope_values(def.deny_scope);
    if (!deny) return std::move(deny).take_error();
    p.scope.allow = std::move(*allow);
    p.scope.deny = std::move(*deny);
    // platforms stays unset when the definition lists none, which differs from an empty list.
    if (def.platforms.present) {
        std::vector<Platform> platforms;
        for (std::string_view name : def.platforms.items) {
            auto platform = to_platform(name);
            if (!platform) return std::move(platform).take_error();
            platforms.push_back(*platform);
        }
        p.platforms = std::move(platforms);
    }
    return p;
}

// Keeps one compiled pattern per distinct text, so entries that share a remote pattern share one
// object. std::less<> lets find take a string_view without building a string. A failed compilation
// is not cached.
class PatternCache {
public:
    Result<std::shared_ptr<const UrlPattern>> get(std::string_view text) {
        auto it = compiled_.find(text);
        if (it != compiled_.end()) return it->second;
        auto pattern = UrlPattern::compile(text);
        if (!pattern) return std::move(pattern).take_error();
        auto shared = std::make_shared<const UrlPattern>(std::move(*pattern));
        compiled_.emplace(std::string(text), shared);
        return shared;
    }

private:
    std::map<std::string, std::shared_ptr<const UrlPattern>, std::less<>> compiled_;
};

// Each command key gets its list of entries, and a key that appears twice keeps only the later
// list. The first bad pattern aborts the loop, and the keys written before it stay in the map.
Status fill_commands(std::span<const defs::CommandDef> defs_list, PatternCache& patterns,
                     std::map<std::string, std::vector<ResolvedCommand>>& into) {
    for (const defs::CommandDef& cmd : defs_list) {
        std::vector<ResolvedCommand> list;
        list.reserve(cmd.entries.size());
        for (const defs::EntryDef& e : cmd.entries) {
            ResolvedCommand rc;
            if (e.remote_pattern) {
                auto pattern = patterns.get(*e.remote_pattern);
                if (!pattern) return std::move(pattern).take_error();
                rc.remote =
                    ResolvedCommand::RemoteOrigin{std::string(*e.remote_pattern), std::move(*pattern)};
            }
            for (std::string_view w : e.windows) rc.windows.emplace_back(std::string(w));
            for (std::string_view w : e.webviews) rc.webviews.emplace_back(std::string(w));
            rc.scope_id = e.scope_id;
            list.push_back(std::move(rc));
        }
        into.insert_or_assign(std::string(cmd.key), std::move(list));
    }
    return {};
}

// substr clamps to the key's length, so a key shorter than the prefix simply compares unequal.
bool is_plugin_key(std::string_view key) { return key.substr(0, kPluginPrefix.size()) == kPluginPrefix; }

}  // namespace

// Duplicate manifest keys, and duplicate permission or set identifiers, keep the last definition;
// the tables are filled while mutable and returned as const.
Result<std::shared_ptr<const PermissionTables>> build_tables(const defs::TablesDef& def) {
    auto tables = std::make_shared<PermissionTables>();
    for (const defs::ManifestDef& m : def.manifests) {
        PermissionManifest manifest;
        if (m.default_set) manifest.default_permission = to_set(*m.default_set);
        for (const defs::PermissionDef& p : m.permissions) {
            auto permission = to_permission(p);
            if (!permission) return std::move(permission).take_error();
            manifest.permissions.insert_or_assign(std::string(p.identifier), std::move(*permission));
        }
        for (const defs::SetDef& s : m.sets)
            manifest.permission_sets.insert_or_assign(std::string(s.identifier), to_set(s));
        if (m.global_scope_schema) {
            auto schema = nlohmann::json::parse(*m.global_scope_schema, nullptr, false);
            if (schema.is_discarded())
                return err("global scope schema of " + std::string(m.key) + " is not JSON");
            manifest.global_scope_schema = std::move(schema);
        }
        tables->manifests.insert_or_assign(std::string(m.key), std::move(manifest));
    }
    // One cache serves both passes, so a pattern used by both allowed and denied entries compiles
    // once.
    PatternCache patterns;
    if (auto s = fill_commands(def.allowed, patterns, tables->access.allowed_commands); !s)
        return std::move(s).take_error();
    if (auto s = fill_commands(def.denied, patterns, tables->access.denied_commands); !s)
        return std::move(s).take_error();
    tables->own_commands_gated = def.own_commands_gated;
    return std::shared_ptr<const PermissionTables>(std::move(tables));
}

bool ResolvedCommand::admits(const Origin& origin, std::string_view window_label,
                             std::string_view webview_label) const {
    // An entry with a remote pattern admits only remote origins whose URL matches it; an entry
    // without one admits only local origins.
    const bool origin_fits = remote
                                 ? origin.kind == Origin::Kind::Remote && remote->pattern->matches(origin.url)
                                 : origin.kind == Origin::Kind::Local;
    if (!origin_fits) return false;
    const auto label_fits = [](const std::vector<LabelGlob>& globs, std::string_view label) {
        return std::any_of(globs.begin(), globs.end(), [&](const LabelGlob& g) { return g.matches(label); });
    };
    // Either label list can admit: a webview glob match is enough even if no window glob matches,
    // and empty lists admit nothing.
    return label_fits(webviews, webview_label) || label_fits(windows, window_label);
}

// A page is local when it uses the asset scheme at the asset host, or any registered custom scheme
// whatever its host.
bool is_local_page(std::string_view scheme, std::string_view host,
                   std::span<const std::string> custom_schemes) {
    if (scheme == kAssetScheme && host == kAssetHost) return true;
    return std::find(custom_schemes.begin(), custom_schemes.end(), scheme) != custom_schemes.end();
}

Result<std::vector<const ResolvedCommand*>> check(const PermissionTables& tables,
                                                  std::string_view command_key, const Origin& origin,
                                                  std::string_view window_label,
                                                  std::string_view webview_label) {
    const std::string key(command_key);
    const CommandAccessTable& access = tables.access;

    // A deny applies only when one of its entries admits this caller; a denied entry for another
    // window or origin has no effect.
    bool denied = false;
    if (auto it = access.denied_commands.find(key); it != access.denied_commands.end()) {
        denied = std::any_of(it->second.begin(), it->second.end(), [&](const ResolvedCommand& rc) {
            return rc.admits(origin, window_label, webview_label);
        });
    }
    std::vector<const ResolvedCommand*> selected;
    if (!denied) {
        if (auto it = access.allowed_commands.find(key); it != access.allowed_commands.end()) {
            for (const ResolvedCommand& rc : it->second) {
                if (rc.admits(origin, window_label, webview_label)) selected.push_back(&rc);
            }
        }
    }
    // Returns every admitting allowed entry so the caller can apply the scope of each one.
    if (!selected.empty()) return selected;
    // A successful empty list means allowed with no scope. That happens only for a local,
    // non-plugin command when own commands are not gated and no deny matched. For example, a local
    // call to an app command missing from the tables passes, while the same call from a remote
    // origin fails.
    if (!denied && !tables.own_commands_gated && !is_plugin_key(command_key) &&
        origin.kind == Origin::Kind::Local) {
        return selected;
    }
    return err(not_allowed_text(command_key));
}

// After the prefix, the text up to the first bar is the component and the rest is the command, so
// any later bar stays in the command. A key without a bar gives nullopt.
std::optional<PluginCommand> split_plugin_key(std::string_view command_key) {
    if (!is_plugin_key(command_key)) return std::nullopt;
    std::string_view rest = command_key.substr(kPluginPrefix.size());
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

// These texts are the error messages callers report; check returns the first one when it refuses a
// call.
std::string not_allowed_text(std::string_view command_key) {
    return "Command " + std::string(command_key) + " not allowed by ACL";
}
std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}
std::string plugin_not_found_text(std::string_view component) {
    return "plugin " + std::string(component) + " not found";
}

}  // namespace shell::acl
