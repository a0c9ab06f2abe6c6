#include <gtest/gtest.h>

#include <array>

#include "shell/acl/acl.hpp"

namespace shell::acl {
namespace {

PageUrl url(std::string scheme, std::string host, std::string port, std::string path, std::string search = "",
            std::string hash = "") {
    return {std::move(scheme), std::move(host),   std::move(port),
            std::move(path),   std::move(search), std::move(hash)};
}

TEST(UrlPattern, MatchesByComponent) {
    struct Case {
        const char* pattern;
        PageUrl url;
        bool match;
    };
    const Case cases[] = {
        // Wildcard port matches an explicit port and the empty (default) one.
        {"http://127.0.0.1:*/*", url("http", "127.0.0.1", "8383", "/", "", "/live"), true},
        {"http://127.0.0.1:*/*", url("http", "127.0.0.1", "", "/"), true},
        {"http://127.0.0.1:*/*", url("http", "127.0.0.2", "8383", "/"), false},
        {"http://127.0.0.1:*/*", url("https", "127.0.0.1", "8383", "/"), false},
        {"http://localhost:*/*", url("http", "localhost.evil.com", "8383", "/"), false},
        {"http://localhost:*/*", url("http", "evil.localhost", "8383", "/"), false},
        // A port left out is the empty port only.
        {"http://*/*", url("http", "example.com", "", "/a/b", "q=1", "h"), true},
        {"http://*/*", url("http", "example.com", "8080", "/"), false},
        {"http://*:*/*", url("http", "example.com", "8080", "/x"), true},
        // Pathname "/" or none means any path; search and hash left out mean any.
        {"https://h/", url("https", "h", "", "/deep/path", "a=b", "frag"), true},
        {"https://h", url("https", "h", "", "/deep"), true},
        {"https://h/*", url("https", "h", "", "/deep"), true},
        {"https://h/app/*", url("https", "h", "", "/other"), false},
        {"https://h/app/*", url("https", "h", "", "/app/"), true},
        // Given search and hash are matched.
        {"https://h/*?x=*", url("https", "h", "", "/", "x=1"), true},
        {"https://h/*?x=*", url("https", "h", "", "/", "y=1"), false},
        {"https://h/*#top", url("https", "h", "", "/", "", "bottom"), false},
        // Literal scheme and host are canonicalised to lower case; a default port literal is the empty port.
        {"HTTP://Example.COM/*", url("http", "example.com", "", "/"), true},
        {"http://h:80/*", url("http", "h", "", "/"), true},
        {"http://h:80/*", url("http", "h", "8080", "/"), false},
        // Wildcards inside a component, and IPv6 hosts.
        {"http://*.example.com/*", url("http", "a.b.example.com", "", "/"), true},
        {"http://*.example.com/*", url("http", "example.org", "", "/"), false},
        {"http://[::1]:*/*", url("http", "[::1]", "8383", "/"), true},
        {"*://h/*", url("file", "h", "", "/x"), true},
    };
    for (const Case& c : cases) {
        auto p = UrlPattern::compile(c.pattern);
        ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error();
        EXPECT_EQ(p->matches(c.url), c.match) << c.pattern << " against host " << c.url.hostname << " port "
                                              << c.url.port << " path " << c.url.pathname;
        EXPECT_EQ(p->source(), c.pattern);
    }
}

TEST(UrlPattern, RefusesWhatTheSubsetCannotMatch) {
    for (const char* text : {"no-scheme", "://h/*", "http://h/:id", "http://h/(a|b)", "http://h/{a}?",
                             "http://h/a+", "http://h/\\*", "http://[::1/*", "http://h/#a?b"}) {
        EXPECT_FALSE(UrlPattern::compile(text).ok()) << text;
    }
}

TEST(LabelGlob, LiteralIsExactAndCaseSensitiveWildcardsGlob) {
    struct Case {
        const char* pattern;
        std::string_view label;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true}, {"main", "Main", false}, {"main", "main ", false},
        {"main", "mai", false}, {"m*", "main", true},    {"m*", "other", false},
        {"w-?", "w-1", true},   {"*", "", true},         {"m*", std::string_view("m\0x", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(LabelGlob(c.pattern).matches(c.label), c.match) << c.pattern;
}

// A small capability: "cmd" from the local origin and from one remote pattern in window "main";
// "plugin:win|close" locally for web view "wv" only; "blocked" allowed but also denied remotely.
constexpr std::string_view kMain[] = {"main"};
constexpr std::string_view kWebview[] = {"wv"};
constexpr defs::EntryDef kCmdEntries[] = {
    {std::nullopt, kMain, {}, std::nullopt},
    {"http://127.0.0.1:*/*", kMain, {}, std::nullopt},
    {"http://127.0.0.1:*/*", kMain, {}, std::nullopt},
};
constexpr defs::EntryDef kCloseEntries[] = {{std::nullopt, {}, kWebview, std::nullopt}};
constexpr defs::EntryDef kBlockedAllow[] = {{std::nullopt, kMain, {}, std::nullopt},
                                            {"http://127.0.0.1:*/*", kMain, {}, std::nullopt}};
constexpr defs::EntryDef kBlockedDeny[] = {{"http://127.0.0.1:*/*", kMain, {}, std::nullopt}};
constexpr defs::CommandDef kAllowed[] = {
    {"blocked", kBlockedAllow}, {"cmd", kCmdEntries}, {"plugin:win|close", kCloseEntries}};
constexpr defs::CommandDef kDenied[] = {{"blocked", kBlockedDeny}};

std::shared_ptr<const PermissionTables> fixture(bool gated) {
    auto t = build_tables({{}, kAllowed, kDenied, gated});
    EXPECT_TRUE(t.ok());
    return *t;
}

TEST(Check, GrantsByOriginWindowAndWebview) {
    const auto tables = fixture(true);
    const Origin local = Origin::local();
    const Origin loopback = Origin::remote(url("http", "127.0.0.1", "8383", "/"));
    const Origin other = Origin::remote(url("http", "example.com", "", "/"));

    auto r = check(*tables, "cmd", local, "main", "main");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_TRUE((*r)[0]->is_local());

    r = check(*tables, "cmd", loopback, "main", "main");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);  // every matching entry, in list order
    EXPECT_EQ((*r)[0], &tables->access.allowed_commands.at("cmd")[1]);
    EXPECT_EQ((*r)[1], &tables->access.allowed_commands.at("cmd")[2]);

    // Compiled once: entries of the same pattern text share one compiled pattern.
    EXPECT_EQ(tables->access.allowed_commands.at("cmd")[1].remote->pattern,
              tables->access.allowed_commands.at("cmd")[2].remote->pattern);

    EXPECT_TRUE(
        check(*tables, "plugin:win|close", local, "any-window", "wv").ok());  // web view label suffices

    struct Refused {
        std::string_view key;
        const Origin* origin;
        std::string_view window;
        std::string_view webview;
    };
    const Refused refused[] = {
        {"cmd", &other, "main", "main"},                // origin matches no pattern
        {"cmd", &local, "Main", "Main"},                // label differs in case
        {"cmd", &local, "other", "other"},              // other window
        {"CMD", &local, "main", "main"},                // key compared as bytes
        {"cmd ", &local, "main", "main"},               // trailing blank
        {"plugin:win|close", &loopback, "main", "wv"},  // only a local entry
        {"plugin:win|close", &local, "main", "main"},   // wrong web view, no window pattern
        {"unknown", &local, "main", "main"},            // not in the table
        {"blocked", &loopback, "main", "main"},         // denied entry wins over the allowed one
    };
    for (const Refused& c : refused) {
        auto res = check(*tables, c.key, *c.origin, c.window, c.webview);
        ASSERT_FALSE(res.ok()) << c.key;
        EXPECT_EQ(res.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    }
    EXPECT_TRUE(check(*tables, "blocked", local, "main", "main").ok());  // the deny names remote pages only
}

TEST(Check, UngatedOwnCommandsPassFromLocalPagesOnly) {
    const auto tables = fixture(false);
    const Origin loopback = Origin::remote(url("http", "127.0.0.1", "8383", "/"));
    auto r = check(*tables, "unknown", Origin::local(), "other", "other");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(check(*tables, "unknown", loopback, "main", "main").ok());
    EXPECT_FALSE(check(*tables, "plugin:x|y", Origin::local(), "main", "main").ok());
}

TEST(Check, BuildFailsOnPatternThatDoesNotCompile) {
    static constexpr defs::EntryDef bad[] = {{"http://h/:id", kMain, {}, std::nullopt}};
    static constexpr defs::CommandDef allowed[] = {{"cmd", bad}};
    auto t = build_tables({{}, allowed, {}, true});
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().find("http://h/:id"), std::string::npos);
}

TEST(Origin, LocalPages) {
    const std::array<std::string, 2> custom = {"app", "ipc"};
    EXPECT_TRUE(is_local_page("app", "localhost", {}));
    EXPECT_FALSE(is_local_page("app", "other", {}));
    EXPECT_TRUE(is_local_page("app", "other", custom));  // a registered custom scheme is local on any host
    EXPECT_TRUE(is_local_page("ipc", "localhost", custom));
    EXPECT_FALSE(is_local_page("http", "127.0.0.1", custom));
    EXPECT_FALSE(is_local_page("https", "localhost", custom));
    EXPECT_FALSE(is_local_page("file", "", custom));
}

TEST(Dispatch, SplitsPluginKeysAndNamesFailures) {
    auto p = split_plugin_key("plugin:window|close");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->component, "window");
    EXPECT_EQ(p->command, "close");
    p = split_plugin_key("plugin:a|b|c");  // split at the first bar
    ASSERT_TRUE(p);
    EXPECT_EQ(p->component, "a");
    EXPECT_EQ(p->command, "b|c");
    EXPECT_FALSE(split_plugin_key("save_download"));
    EXPECT_FALSE(split_plugin_key("plugin:window"));
    EXPECT_FALSE(split_plugin_key("Plugin:window|close"));

    EXPECT_EQ(not_allowed_text("open_url"), "Command open_url not allowed by ACL");
    EXPECT_EQ(command_not_found_text("close"), "Command close not found");
    EXPECT_EQ(plugin_not_found_text("window"), "plugin window not found");
}

}  // namespace
}  // namespace shell::acl
