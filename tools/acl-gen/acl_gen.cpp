// Build-time generator: reads the permission manifests and the capability (JSON, one file per component
// plus the capability) and writes a C++ source of constant tables for shell::acl::build_tables. The
// per-command allow-/deny- pairs and the file-system scope groups are expanded here from their rules, and
// the capability's grants are resolved here into the command access table, so the program carries only
// the resolved result and reads no file at run time.
//
// usage: vintrel-acl-gen OUT.cpp NAMESPACE CAPABILITY.json MANIFEST.json...
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw Failure(what); }

struct Perm {
    std::string identifier;
    std::optional<std::uint64_t> version;
    std::optional<std::string> description;
    std::vector<std::string> allow, deny;
    std::optional<std::vector<json>> scope_allow, scope_deny;
    std::optional<std::vector<std::string>> platforms;
};

struct Set {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

struct Manifest {
    std::string key;
    std::optional<Set> default_set;
    std::map<std::string, Perm> perms;
    std::map<std::string, Set> sets;
    std::optional<json> global_scope_schema;
};

struct Entry {
    std::optional<std::string> remote;
    std::vector<std::string> windows, webviews;
    auto operator<=>(const Entry&) const = default;
};

void only_keys(const json& obj, const std::set<std::string>& allowed, const std::string& where) {
    if (!obj.is_object()) fail(where + ": expected an object");
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!allowed.count(it.key())) fail(where + ": unknown key \"" + it.key() + "\"");
    }
}

std::vector<std::string> texts(const json& obj, const char* key, const std::string& where) {
    std::vector<std::string> out;
    if (!obj.contains(key)) return out;
    for (const json& v : obj.at(key)) {
        if (!v.is_string()) fail(where + ": \"" + key + "\" must hold texts");
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::string hyphenated(std::string command) {
    for (char& c : command)
        if (c == '_') c = '-';
    return command;
}

void insert_perm(Manifest& m, Perm p, bool replaces) {
    const bool exists = m.perms.count(p.identifier) != 0;
    if (exists != replaces) {
        fail(m.key + ": permission " + p.identifier + (replaces ? " replaces nothing" : " is defined twice"));
    }
    m.perms[p.identifier] = std::move(p);
}

void insert_set(Manifest& m, Set s) {
    if (!m.sets.emplace(s.identifier, s).second) fail(m.key + ": set " + s.identifier + " is defined twice");
}

Manifest load_manifest(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail("cannot read " + path);
    json doc = json::parse(in);
    only_keys(doc,
              {"key", "default", "commands", "permissions", "sets", "scope_groups", "global_scope_schema"},
              path);
    Manifest m;
    m.key = doc.at("key").get<std::string>();
    if (doc.contains("default")) m.default_set = Set{"default", "", texts(doc, "default", path)};
    if (doc.contains("global_scope_schema")) m.global_scope_schema = doc.at("global_scope_schema");

    // The rule: each command has "allow-" and "deny-" with the command's underscores as hyphens.
    for (const std::string& cmd : texts(doc, "commands", path)) {
        Perm allow{"allow-" + hyphenated(cmd), {}, {}, {cmd}, {}, {}, {}, {}};
        Perm deny{"deny-" + hyphenated(cmd), {}, {}, {}, {cmd}, {}, {}, {}};
        insert_perm(m, std::move(allow), false);
        insert_perm(m, std::move(deny), false);
    }
    for (const json& pj : doc.value("permissions", json::array())) {
        const std::string where = path + " permission";
        only_keys(pj, {"identifier", "replaces", "version", "description", "commands", "scope", "platforms"},
                  where);
        Perm p;
        p.identifier = pj.at("identifier").get<std::string>();
        if (pj.contains("version")) p.version = pj.at("version").get<std::uint64_t>();
        if (pj.contains("description")) p.description = pj.at("description").get<std::string>();
        if (pj.contains("commands")) {
            only_keys(pj.at("commands"), {"allow", "deny"}, where + " " + p.identifier);
            p.allow = texts(pj.at("commands"), "allow", where);
            p.deny = texts(pj.at("commands"), "deny", where);
        }
        if (pj.contains("scope")) {
            const json& s = pj.at("scope");
            only_keys(s, {"allow", "deny"}, where + " " + p.identifier);
            if (s.contains("allow")) p.scope_allow = s.at("allow").get<std::vector<json>>();
            if (s.contains("deny")) p.scope_deny = s.at("deny").get<std::vector<json>>();
        }
        if (pj.contains("platforms")) p.platforms = texts(pj, "platforms", where);
        insert_perm(m, std::move(p), pj.value("replaces", false));
    }
    for (const json& sj : doc.value("sets", json::array())) {
        only_keys(sj, {"identifier", "description", "permissions"}, path + " set");
        insert_set(m, Set{sj.at("identifier").get<std::string>(), sj.value("description", ""),
                          texts(sj, "permissions", path)});
    }
    if (doc.contains("scope_groups")) {
        // Each base-directory group yields three scoped permissions and six sets that pair a command
        // group with one of them.
        for (const json& g : doc.at("scope_groups").at("groups")) {
            only_keys(g, {"fragment", "variables"}, path + " scope group");
            const std::string f = g.at("fragment").get<std::string>();
            const auto vars = texts(g, "variables", path);
            auto scoped = [&](const std::string& id, const char* suffix) {
                std::vector<json> values;
                for (const std::string& v : vars) {
                    values.push_back({{"path", v}});
                    if (suffix) values.push_back({{"path", v + suffix}});
                }
                Perm p;
                p.identifier = id;
                p.scope_allow = std::move(values);
                insert_perm(m, std::move(p), false);
            };
            scoped("scope-" + f, "/*");
            scoped("scope-" + f + "-index", nullptr);
            scoped("scope-" + f + "-recursive", "/**");
            const std::string a = "allow-" + f;
            insert_set(m, Set{a + "-meta", "", {"read-meta", "scope-" + f + "-index"}});
            insert_set(m, Set{a + "-meta-recursive", "", {"read-meta", "scope-" + f + "-recursive"}});
            insert_set(m, Set{a + "-read", "", {"read-all", "scope-" + f}});
            insert_set(m, Set{a + "-read-recursive", "", {"read-all", "scope-" + f + "-recursive"}});
            insert_set(m, Set{a + "-write", "", {"write-all", "scope-" + f}});
            insert_set(m, Set{a + "-write-recursive", "", {"write-all", "scope-" + f + "-recursive"}});
        }
    }
    for (const auto& [id, s] : m.sets) {
        if (m.perms.count(id)) fail(m.key + ": " + id + " is both a permission and a set");
    }
    return m;
}

constexpr const char* kAppKey = "__app-acl__";

class Resolver {
public:
    explicit Resolver(const std::map<std::string, Manifest>& manifests) : manifests_(manifests) {}

    // A reference without a colon names a permission or set of the program's own manifest; otherwise the
    // text after the last colon is the identifier and the text before it the manifest key.
    void resolve(const std::string& ref, std::vector<std::pair<const Manifest*, const Perm*>>& out,
                 int depth = 0) const {
        const std::size_t colon = ref.rfind(':');
        const std::string key = colon == std::string::npos ? kAppKey : ref.substr(0, colon);
        const std::string id = colon == std::string::npos ? ref : ref.substr(colon + 1);
        resolve_in(key, id, out, depth);
    }

    void resolve_in(const std::string& key, const std::string& id,
                    std::vector<std::pair<const Manifest*, const Perm*>>& out, int depth) const {
        if (depth > 16) fail("permission sets nest too deep at " + key + ":" + id);
        auto mit = manifests_.find(key);
        if (mit == manifests_.end()) fail("unknown manifest " + key);
        const Manifest& m = mit->second;
        const Set* set = nullptr;
        if (id == "default") {
            if (!m.default_set) fail(key + " has no default set");
            set = &*m.default_set;
        } else if (auto p = m.perms.find(id); p != m.perms.end()) {
            out.emplace_back(&m, &p->second);
            return;
        } else if (auto s = m.sets.find(id); s != m.sets.end()) {
            set = &s->second;
        } else {
            fail("unknown permission " + key + ":" + id);
        }
        for (const std::string& member : set->members) {
            if (member.find(':') != std::string::npos) {
                resolve(member, out, depth + 1);
            } else {
                resolve_in(key, member, out, depth + 1);
            }
        }
    }

private:
    const std::map<std::string, Manifest>& manifests_;
};

std::string command_key(const std::string& manifest_key, const std::string& command) {
    if (manifest_key == kAppKey) return command;
    std::string component = manifest_key.rfind("core:", 0) == 0 ? manifest_key.substr(5) : manifest_key;
    return "plugin:" + component + "|" + command;
}

std::string literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

class Emitter {
public:
    // Constant arrays are shared between all lists of equal contents.
    std::string list(const std::vector<std::string>& items) {
        if (items.empty()) return "{}";
        auto [it, fresh] = lists_.emplace(items, "t" + std::to_string(lists_.size()));
        if (fresh) {
            out_ << "constexpr std::string_view " << it->second << "[] = {";
            for (std::size_t i = 0; i < items.size(); ++i) out_ << (i ? ", " : "") << literal(items[i]);
            out_ << "};\n";
        }
        return it->second;
    }
    std::string optional_list(const std::optional<std::vector<std::string>>& items) {
        if (!items) return "{false, {}}";
        return "{true, " + list(*items) + "}";
    }
    std::string entries(const std::vector<Entry>& list_in) {
        auto [it, fresh] = entry_lists_.emplace(list_in, "e" + std::to_string(entry_lists_.size()));
        if (fresh) {
            std::vector<std::string> lines;
            for (const Entry& e : list_in) {
                lines.push_back("{" + (e.remote ? literal(*e.remote) : std::string("std::nullopt")) + ", " +
                                list(e.windows) + ", " + list(e.webviews) + ", std::nullopt}");
            }
            out_ << "constexpr EntryDef " << it->second << "[] = {\n";
            for (const std::string& l : lines) out_ << "    " << l << ",\n";
            out_ << "};\n";
        }
        return it->second;
    }
    std::ostringstream& out() { return out_; }

private:
    std::ostringstream out_;
    std::map<std::vector<std::string>, std::string> lists_;
    std::map<std::vector<Entry>, std::string> entry_lists_;
};

std::optional<std::vector<std::string>> dumped(const std::optional<std::vector<json>>& values) {
    if (!values) return std::nullopt;
    std::vector<std::string> out;
    for (const json& v : *values) out.push_back(v.dump());
    return out;
}

std::string optional_text(const std::optional<std::string>& s) { return s ? literal(*s) : "std::nullopt"; }

int run(int argc, char** argv) {
    if (argc < 5) fail("usage: vintrel-acl-gen OUT.cpp NAMESPACE CAPABILITY.json MANIFEST.json...");
    const std::string out_path = argv[1], ns = argv[2], capability_path = argv[3];

    std::map<std::string, Manifest> manifests;
    for (int i = 4; i < argc; ++i) {
        Manifest m = load_manifest(argv[i]);
        const std::string key = m.key;
        if (!manifests.emplace(key, std::move(m)).second) fail("manifest " + key + " is defined twice");
    }
    Resolver resolver(manifests);
    // Every set member must name something that exists.
    for (const auto& [key, m] : manifests) {
        std::vector<std::pair<const Manifest*, const Perm*>> sink;
        if (m.default_set) resolver.resolve_in(key, "default", sink, 0);
        for (const auto& [id, s] : m.sets) resolver.resolve_in(key, id, sink, 0);
    }

    std::ifstream cin_(capability_path);
    if (!cin_) fail("cannot read " + capability_path);
    const json capability = json::parse(cin_);
    only_keys(capability, {"comment", "grants"}, capability_path);
    std::map<std::string, std::vector<Entry>> allowed, denied;
    for (const json& g : capability.at("grants")) {
        only_keys(g, {"identifier", "windows", "webviews", "local", "remote", "permissions"},
                  capability_path);
        const auto windows = texts(g, "windows", capability_path);
        const auto webviews = texts(g, "webviews", capability_path);
        const auto remote = texts(g, "remote", capability_path);
        const bool local = g.value("local", false);
        std::vector<Entry> group;
        if (local) group.push_back({std::nullopt, windows, webviews});
        for (const std::string& r : remote) group.push_back({r, windows, webviews});
        if (group.empty()) fail("a grant names no origin");
        for (const std::string& ref : texts(g, "permissions", capability_path)) {
            std::vector<std::pair<const Manifest*, const Perm*>> perms;
            resolver.resolve(ref, perms);
            for (const auto& [m, p] : perms) {
                for (const std::string& c : p->allow) {
                    auto& l = allowed[command_key(m->key, c)];
                    l.insert(l.end(), group.begin(), group.end());
                }
                for (const std::string& c : p->deny) {
                    auto& l = denied[command_key(m->key, c)];
                    l.insert(l.end(), group.begin(), group.end());
                }
            }
        }
    }

    Emitter em;
    auto& o = em.out();
    std::ostringstream manifests_out;
    std::size_t mi = 0;
    for (const auto& [key, m] : manifests) {
        const std::string name = "m" + std::to_string(mi++);
        std::string default_ref = "nullptr";
        if (m.default_set) {
            const std::string members = em.list(m.default_set->members);
            o << "constexpr SetDef " << name << "_default = {\"default\", "
              << literal(m.default_set->description) << ", " << members << "};\n";
            default_ref = "&" + name + "_default";
        }
        std::string perms_ref = "{}";
        if (!m.perms.empty()) {
            std::vector<std::string> lines;
            for (const auto& [id, p] : m.perms) {
                lines.push_back(
                    "{" + literal(id) + ", " +
                    (p.version ? "std::uint64_t{" + std::to_string(*p.version) + "}" : "std::nullopt") +
                    ", " + optional_text(p.description) + ", " + em.list(p.allow) + ", " + em.list(p.deny) +
                    ", " + em.optional_list(dumped(p.scope_allow)) + ", " +
                    em.optional_list(dumped(p.scope_deny)) + ", " + em.optional_list(p.platforms) + "}");
            }
            o << "constexpr PermissionDef " << name << "_perms[] = {\n";
            for (const std::string& l : lines) o << "    " << l << ",\n";
            o << "};\n";
            perms_ref = name + "_perms";
        }
        std::string sets_ref = "{}";
        if (!m.sets.empty()) {
            std::vector<std::string> lines;
            for (const auto& [id, s] : m.sets) {
                lines.push_back("{" + literal(id) + ", " + literal(s.description) + ", " +
                                em.list(s.members) + "}");
            }
            o << "constexpr SetDef " << name << "_sets[] = {\n";
            for (const std::string& l : lines) o << "    " << l << ",\n";
            o << "};\n";
            sets_ref = name + "_sets";
        }
        manifests_out << "    {" << literal(key) << ", " << default_ref << ", " << perms_ref << ", "
                      << sets_ref << ", "
                      << (m.global_scope_schema ? literal(m.global_scope_schema->dump()) : "std::nullopt")
                      << "},\n";
    }
    o << "constexpr ManifestDef manifests[] = {\n" << manifests_out.str() << "};\n";

    auto commands = [&](const char* name, const std::map<std::string, std::vector<Entry>>& table) {
        if (table.empty()) return std::string("{}");
        std::vector<std::string> lines;
        for (const auto& [key, entries] : table)
            lines.push_back("{" + literal(key) + ", " + em.entries(entries) + "}");
        o << "constexpr CommandDef " << name << "[] = {\n";
        for (const std::string& l : lines) o << "    " << l << ",\n";
        o << "};\n";
        return std::string(name);
    };
    const std::string allowed_ref = commands("allowed", allowed);
    const std::string denied_ref = commands("denied", denied);
    // The program's own commands are checked like component commands once it carries its own manifest.
    const bool gated = manifests.count(kAppKey) != 0;
    o << "constexpr TablesDef tables{manifests, " << allowed_ref << ", " << denied_ref << ", "
      << (gated ? "true" : "false") << "};\n";

    std::ostringstream file;
    file << "// Generated by vintrel-acl-gen from the permission manifests and the capability. Do not edit.\n"
         << "#include <cstdint>\n#include <optional>\n#include <string_view>\n\n"
         << "#include \"shell/acl/acl.hpp\"\n\n"
         << "namespace " << ns << " {\nnamespace {\n"
         << "using shell::acl::defs::CommandDef;\nusing shell::acl::defs::EntryDef;\n"
         << "using shell::acl::defs::ManifestDef;\nusing shell::acl::defs::PermissionDef;\n"
         << "using shell::acl::defs::SetDef;\nusing shell::acl::defs::TablesDef;\n\n"
         << o.str() << "}  // namespace\n\n"
         << "const shell::acl::defs::TablesDef& tables_def() { return tables; }\n\n"
         << "}  // namespace " << ns << "\n";

    std::ofstream out(out_path, std::ios::trunc);
    out << file.str();
    out.close();
    if (!out) fail("cannot write " + out_path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "vintrel-acl-gen: " << e.what() << "\n";
        return 1;
    }
}
