#include "shell/url/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

namespace {

using shell::Url;

// Cases of the web-platform-tests conformance data that need full UTS #46 processing, which libidn2 does
// not offer: it checks labels against IDNA2008's narrower repertoire and applies hyphen rules the URL
// Standard switches off. Keyed by input.
const std::set<std::string> kIdnaAllowList = {
    // U+2603 SNOWMAN is valid under UTS #46 (xn--n3h) but a symbol IDNA2008 disallows.
    "ftp://%e2%98%83",
    "https://%e2%98%83",
};

// The data is JavaScript-flavoured JSON: it may hold lone UTF-16 surrogates, which a JavaScript string
// turns into U+FFFD on its way into the URL parser. Do the same so the JSON reader accepts the text.
std::string replace_lone_surrogates(const std::string& text) {
    auto hex_at = [&](size_t i) -> long {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
        return std::stol(text.substr(i + 2, 4), nullptr, 16);
    };
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        long cu = hex_at(i);
        if (cu < 0) {  // some other escape: copy it whole so "\\u" is not misread
            out.append(text, i, 2);
            i += 2;
            continue;
        }
        if (cu >= 0xD800 && cu <= 0xDBFF) {
            long next = hex_at(i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out.append(text, i, 12);
                i += 12;
                continue;
            }
            out += "\\uFFFD";
        } else if (cu >= 0xDC00 && cu <= 0xDFFF) {
            out += "\\uFFFD";
        } else {
            out.append(text, i, 6);
        }
        i += 6;
    }
    return out;
}

// Compares one parsed URL with the expected getters; returns the mismatches, empty when all agree.
std::string mismatches(const Url& url, const nlohmann::json& expected) {
    std::string host = url.host().value_or("");
    if (url.port()) host += ":" + std::to_string(*url.port());
    const std::pair<const char*, std::string> actual[] = {
        {"href", url.href()},
        {"protocol", url.protocol()},
        {"username", std::string(url.username())},
        {"password", std::string(url.password())},
        {"host", host},
        {"hostname", url.hostname()},
        {"port", url.port() ? std::to_string(*url.port()) : ""},
        {"pathname", url.pathname()},
        {"search", url.search()},
        {"hash", url.hash()},
        {"origin", url.origin().serialize()},
    };
    std::string out;
    for (const auto& [key, value] : actual) {
        if (expected.contains(key) && expected[key].get<std::string>() != value) {
            out += std::string(" ") + key + ": got \"" + value + "\", want \"" +
                   expected[key].get<std::string>() + "\";";
        }
    }
    return out;
}

TEST(Url, PassesTheConformanceData) {
    std::ifstream file(VINTREL_URLTESTDATA);
    ASSERT_TRUE(file) << "cannot read " << VINTREL_URLTESTDATA;
    std::stringstream text;
    text << file.rdbuf();
    const auto cases = nlohmann::json::parse(replace_lone_surrogates(text.str()));

    int checked = 0;
    std::vector<std::string> unexpected;
    for (const auto& c : cases) {
        if (!c.is_object()) continue;  // section comments
        ++checked;
        const auto input = c["input"].get<std::string>();
        std::optional<Url> base;
        if (c.contains("base") && !c["base"].is_null()) {
            auto parsed = Url::parse(c["base"].get<std::string>());
            ASSERT_TRUE(parsed.ok()) << "base of " << input << ": " << parsed.error();
            base = *parsed;
        }
        auto url = Url::parse(input, base ? &*base : nullptr);
        std::string problem;
        if (c.value("failure", false)) {
            if (url.ok()) problem = " parsed as \"" + url->href() + "\", want failure";
        } else if (!url.ok()) {
            problem = " failed with \"" + url.error() + "\", want \"" + c["href"].get<std::string>() + "\"";
        } else {
            problem = mismatches(*url, c);
        }
        if (problem.empty()) continue;
        const bool allowed = kIdnaAllowList.count(input) > 0;
        std::cout << (allowed ? "[allowed] " : "[FAILED]  ") << nlohmann::json(input).dump() << " base "
                  << (base ? base->href() : "none") << ":" << problem << "\n";
        if (!allowed) unexpected.push_back(input);
    }
    EXPECT_GT(checked, 0) << "no cases in the data file";
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " conformance cases failed (listed above)";
}

TEST(Url, FailuresCarryOneTextPerKind) {
    const struct {
        const char* input;
        const char* base;
        const char* text;
    } cases[] = {
        {"http://", nullptr, "empty host"},
        {"http://:80/", nullptr, "empty host"},
        {"https://user@/x", nullptr, "empty host"},
        {"http://xn--pokxncvks/", nullptr, "invalid international domain name"},
        {"http://h:65536/", nullptr, "invalid port number"},
        {"http://h:8o/", nullptr, "invalid port number"},
        {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
        {"http://0x1.2.3.4.5/", nullptr, "invalid IPv4 address"},
        {"http://[::1/", nullptr, "invalid IPv6 address"},
        {"http://[1:2:3]/", nullptr, "invalid IPv6 address"},
        {"http://exa mple.com/", nullptr, "invalid domain character"},
        {"http://a%25b/", nullptr, "invalid domain character"},
        {"foo://a<b/", nullptr, "invalid domain character"},
        {"example.com", nullptr, "relative URL without a base"},
        {"/live", nullptr, "relative URL without a base"},
        {"x", "mailto:someone@example.com", "relative URL with a cannot-be-a-base base"},
    };
    for (const auto& c : cases) {
        std::optional<Url> base;
        if (c.base) base = *Url::parse(c.base);
        auto url = Url::parse(c.input, base ? &*base : nullptr);
        ASSERT_FALSE(url.ok()) << c.input << " parsed as " << url->href();
        EXPECT_EQ(url.error(), c.text) << c.input;
    }
}

TEST(Url, AccessorsTellAbsentFromEmpty) {
    auto bare = *Url::parse("http://h");
    EXPECT_EQ(bare.query(), std::nullopt);
    EXPECT_EQ(bare.fragment(), std::nullopt);
    EXPECT_EQ(bare.port_or_known_default(), 80);

    auto empty = *Url::parse("HTTP://H:8080/p?#");
    EXPECT_EQ(empty.href(), "http://h:8080/p?#");
    EXPECT_EQ(empty.query(), "");
    EXPECT_EQ(empty.fragment(), "");
    EXPECT_EQ(empty.search(), "");
    EXPECT_EQ(empty.port(), 8080);

    auto full = *Url::parse("https://u:p@[::1]:443/a/b?q=1#frag");
    EXPECT_EQ(full.host(), "[::1]");
    EXPECT_EQ(full.port(), std::nullopt);
    EXPECT_EQ(full.port_or_known_default(), 443);
    EXPECT_EQ(full.username(), "u");
    EXPECT_EQ(full.password(), "p");
    EXPECT_EQ(full.query(), "q=1");
    EXPECT_EQ(full.fragment(), "frag");

    auto mail = *Url::parse("mailto:someone@example.com");
    EXPECT_EQ(mail.host(), std::nullopt);
    EXPECT_TRUE(mail.has_opaque_path());
    EXPECT_EQ(mail.port_or_known_default(), std::nullopt);
    EXPECT_EQ(Url::parse("file:///tmp/x")->host(), "");
}

TEST(Url, OriginsCompareSchemeHostAndPort) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:8383", "http://127.0.0.1:8383/#/live", true},
        {"http://127.0.0.1:8383/", "http://127.0.0.1:8384/", false},
        {"http://127.0.0.1:8383/", "https://127.0.0.1:8383/", false},
        {"http://h:80/", "http://h/", true},
        {"http://h/", "http://H.:80/", false},  // the trailing dot is part of the host
        {"https://u:p@h/x", "https://h:443/y?z", true},
        {"app://localhost/index.html", "app://localhost/index.html", false},
        {"app://localhost/index.html", "http://localhost/", false},
    };
    for (const auto& c : cases) {
        auto a = Url::parse(c.a), b = Url::parse(c.b);
        ASSERT_TRUE(a.ok() && b.ok()) << c.a << " / " << c.b;
        EXPECT_EQ(a->origin() == b->origin(), c.same) << c.a << " / " << c.b;
    }

    auto local = Url::parse("http://127.0.0.1:8383/#/live")->origin();
    EXPECT_FALSE(local.is_opaque());
    EXPECT_EQ(local.serialize(), "http://127.0.0.1:8383");
    EXPECT_EQ(local.port(), 8383);
    auto app = Url::parse("app://localhost/index.html")->origin();
    EXPECT_TRUE(app.is_opaque());
    EXPECT_EQ(app.serialize(), "null");
}

}  // namespace
