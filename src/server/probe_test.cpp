/*
 * Tests probe_server against LoopbackServer instances on the loopback address, each scripted to
 * refuse, stay silent, send raw bytes, redirect, or act as a proxy. Every test first builds a
 * NoProxyEnv so the machine's proxy settings cannot reroute a probe. Results are compared as whole
 * ProbeOutcome values through operator==, so both the kind and the detail text must match. Cases
 * that are meant to run out of time use kDeadline; exchanges that must finish use kAmple.
 */
#include "src/server/probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "shell/http/testing/loopback_server.hpp"
#include "src/server/launch.hpp"

using shell::testing::http_answer;
using shell::testing::LoopbackServer;
using shell::testing::ScopedEnv;
using vintrel::probe_server;
using vintrel::ProbeOutcome;
using Conn = LoopbackServer::Connection;

namespace {

// Short enough to keep the silent and slow cases quick; the product uses 2 s.
constexpr std::chrono::milliseconds kDeadline{400};
// For exchanges that must complete: generous, so a loaded machine (sanitizers, parallel tests) cannot
// turn them into time-outs.
constexpr std::chrono::milliseconds kAmple{15000};

// Keeps proxies of the surrounding environment out of every probe test.
struct NoProxyEnv {
    // Clears both the lower-case and the upper-case spelling of each variable, because the probe
    // honours both, as the HTTP_PROXY test below shows.
    ScopedEnv a{"http_proxy", nullptr}, b{"HTTP_PROXY", nullptr}, c{"all_proxy", nullptr},
        d{"ALL_PROXY", nullptr}, e{"no_proxy", nullptr}, f{"NO_PROXY", nullptr};
};

// Serves the one scripted raw answer and probes it with kAmple, so the outcome depends only on the
// bytes of raw; the server is a local and ends when this call returns.
ProbeOutcome probe_answer(const std::string& raw) {
    LoopbackServer server([&](Conn& c) { c.send(raw); });
    return probe_server(server.base(), kAmple);
}

// The detail probe.cpp gives when an answer arrives but is not exactly one JSON object containing
// the key "required".
const std::string kNotOurs = "not a Vintrel server";

}  // namespace

// Connect and Timeout errors both sort to nothing_listening: a refused port and a server that
// never answers within kDeadline are not told apart.
TEST(Probe, NothingListeningWhenRefusedOrSilent) {
    NoProxyEnv env;
    const auto port = vintrel::free_local_port();
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(probe_server(*port, kDeadline), ProbeOutcome::nothing_listening());

    LoopbackServer silent([](Conn& c) { c.hold(); });
    EXPECT_EQ(probe_server(silent.base(), kDeadline), ProbeOutcome::nothing_listening());
}

// Both servers break the exchange before an HTTP answer arrives, and the detail is the HTTP
// layer's own error text passed through unchanged; it embeds each server's base, so the expected
// value is built from s->base().
TEST(Probe, BrokenExchangeIsForeignWithSendError) {
    NoProxyEnv env;
    LoopbackServer closes([](Conn&) {}, /*read_head=*/false);
    LoopbackServer garbage([](Conn& c) { c.send("SSH-2.0-OpenSSH_9.2\r\nnot http at all\r\n\r\n"); });
    for (LoopbackServer* s : {&closes, &garbage}) {
        EXPECT_EQ(probe_server(s->base(), kAmple),
                  ProbeOutcome::foreign("error sending request for url (" + s->base() + "/api/auth)"));
    }
}

// Ours needs a 2xx status plus a body that parses as one JSON object with "required", whatever its
// value or Content-Type, so "201 Whatever" with text/plain passes. The key is case-sensitive, and
// trailing text or a second value fails the parse.
TEST(Probe, SortsAnswers) {
    NoProxyEnv env;
    const auto ok = [](const std::string& body) { return http_answer("200 OK", body); };
    struct Case {
        std::string raw;
        ProbeOutcome expected;
    };
    // The padded case is 18 bytes of JSON plus 1048576 spaces, which is over PROBE_MAX_BODY
    // (1048576). Non-2xx answers report status_text's standard phrase, not the server's own: "404
    // Nope" becomes "404 Not Found". The 503 declaring 2000000 bytes is not failed for size,
    // because error bodies are not read.
    const Case cases[] = {
        {ok(R"({"required":false})"), ProbeOutcome::ours()},
        {ok(R"({"required":null})"), ProbeOutcome::ours()},
        {ok(" \r\n\t{\"x\":1,\"required\":true} \n"), ProbeOutcome::ours()},
        {http_answer("201 Whatever", R"({"required":false})", "Content-Type: text/plain\r\n"),
         ProbeOutcome::ours()},
        {ok("{}"), ProbeOutcome::foreign(kNotOurs)},
        {ok(R"(["required"])"), ProbeOutcome::foreign(kNotOurs)},
        {ok(R"("required")"), ProbeOutcome::foreign(kNotOurs)},
        {ok("null"), ProbeOutcome::foreign(kNotOurs)},
        {ok(""), ProbeOutcome::foreign(kNotOurs)},
        {ok(R"({"Required":false})"), ProbeOutcome::foreign(kNotOurs)},
        {ok(R"({"required":false} trailing)"), ProbeOutcome::foreign(kNotOurs)},
        {ok(R"({"required":false}{})"), ProbeOutcome::foreign(kNotOurs)},
        // A byte-order mark is no whitespace: the body is not exactly one JSON value.
        {ok("\xEF\xBB\xBF{\"required\":false}"), ProbeOutcome::foreign(kNotOurs)},
        // Valid, but past the size bound the probe puts on an answer that should be a few bytes.
        {ok(R"({"required":false})" + std::string(1024 * 1024, ' ')), ProbeOutcome::foreign(kNotOurs)},
        {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", ProbeOutcome::foreign(kNotOurs)},
        {http_answer("404 Nope", R"({"required":false})"), ProbeOutcome::foreign("answered 404 Not Found")},
        {http_answer("599 Custom", ""), ProbeOutcome::foreign("answered 599 <unknown status code>")},
        {http_answer("418 Short and stout", ""), ProbeOutcome::foreign("answered 418 I'm a teapot")},
        {http_answer("302 Found", ""), ProbeOutcome::foreign("answered 302 Found")},  // no Location
        // An error answer is judged by its status line, never by the size of a body it is not read for.
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2000000\r\nConnection: close\r\n\r\n",
         ProbeOutcome::foreign("answered 503 Service Unavailable")},
    };
    for (const auto& c : cases) {
        // Only the first 200 bytes go into the trace, so the 1 MiB case does not flood a failure
        // message.
        SCOPED_TRACE(c.raw.substr(0, 200));
        EXPECT_EQ(probe_answer(c.raw), c.expected);
    }
}

// The head arrives in time but the body stops short of its declared 40 bytes. Running out of time
// while reading the body gives foreign, not nothing_listening, because something began an HTTP
// answer.
TEST(Probe, HeadInTimeButBodyTooLateIsForeign) {
    NoProxyEnv env;
    LoopbackServer slow([](Conn& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\nConnection: close\r\n\r\n{\"required\":");
        c.hold();
    });
    EXPECT_EQ(probe_server(slow.base(), kDeadline), ProbeOutcome::foreign(kNotOurs));
}

TEST(Probe, FollowsUpToTenRedirects) {
    NoProxyEnv env;
    // /api/auth -> /hop/1 -> ... -> /hop/N, then the real answer at /done.
    auto chain = [](int hops) {
        // For chain(10): /api/auth (n=0) is redirected to /hop/1, and so on up to /hop/9, where
        // 9+1<10 fails, so the 301 goes to /done. That is exactly 10 redirects, the probe's
        // max_redirects; chain(11) needs 11.
        return [hops](Conn& c) {
            const std::string target = c.target();
            int n = 0;
            // substr(5) skips the five characters of "/hop/".
            if (target.starts_with("/hop/")) n = std::stoi(target.substr(5));
            if (target == "/done") {
                c.send(http_answer("200 OK", R"({"required":false})"));
            } else if (n + 1 < hops) {
                c.send(http_answer("307 Temporary Redirect", "",
                                   "Location: /hop/" + std::to_string(n + 1) + "\r\n"));
            } else {
                c.send(http_answer("301 Moved Permanently", "", "Location: /done\r\n"));
            }
        };
    };
    LoopbackServer ten(chain(10));
    EXPECT_EQ(probe_server(ten.base(), kAmple), ProbeOutcome::ours());

    LoopbackServer eleven(chain(11));
    const auto outcome = probe_server(eleven.base(), kAmple);
    EXPECT_EQ(outcome.kind, ProbeOutcome::Kind::Foreign);
    // Exceeding the limit is a Redirect error, whose text probe.cpp passes through as the detail.
    EXPECT_TRUE(outcome.detail.starts_with("error following redirect for url (")) << outcome.detail;

    // A redirect to another port of the loopback address is followed there and sorted there.
    LoopbackServer other([](Conn& c) { c.send(http_answer("503 Busy", "")); });
    LoopbackServer away([&](Conn& c) {
        c.send(http_answer("302 Found", "", "Location: " + other.base() + "/elsewhere\r\n"));
    });
    // The final answer is judged wherever the chain ends, so the 503 from the other port decides
    // the outcome.
    EXPECT_EQ(probe_server(away.base(), kAmple), ProbeOutcome::foreign("answered 503 Service Unavailable"));
}

TEST(Probe, UsesProxyFromEnvironmentUnlessNoProxyCoversLoopback) {
    NoProxyEnv env;
    LoopbackServer proxy([](Conn& c) { c.send(http_answer("502 Upstream Down", "")); });
    LoopbackServer target([](Conn& c) { c.send(http_answer("200 OK", R"({"required":false})")); });
    const std::string proxy_url = proxy.base();

    // Upper case, which libcurl alone would ignore for http.
    {
        ScopedEnv p("HTTP_PROXY", proxy_url.c_str());
        EXPECT_EQ(probe_server(target.base(), kAmple), ProbeOutcome::foreign("answered 502 Bad Gateway"));
    }
    {
        ScopedEnv p("all_proxy", proxy_url.c_str());
        EXPECT_EQ(probe_server(target.base(), kAmple), ProbeOutcome::foreign("answered 502 Bad Gateway"));
    }
    const auto heads = proxy.heads();
    // One head for each proxied probe, each in absolute form with the full target URL, as a proxy
    // receives it.
    ASSERT_EQ(heads.size(), 2u);
    for (const auto& head : heads)
        EXPECT_TRUE(head.starts_with("GET " + target.base() + "/api/auth HTTP/1.1\r\n"));

    for (const char* no_proxy_name : {"NO_PROXY", "no_proxy"}) {
        ScopedEnv p("HTTP_PROXY", proxy_url.c_str());
        ScopedEnv n(no_proxy_name, "localhost,127.0.0.1");
        EXPECT_EQ(probe_server(target.base(), kAmple), ProbeOutcome::ours());
    }
    EXPECT_EQ(proxy.heads().size(), 2u);
}

TEST(Probe, SendsPlainGetWithDefaultAccept) {
    NoProxyEnv env;
    LoopbackServer server([](Conn& c) { c.send(http_answer("200 OK", R"({"required":false})")); });
    ASSERT_EQ(probe_server(server.base(), kAmple), ProbeOutcome::ours());
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 1u);
    // A direct request uses the origin-form path, unlike the absolute form that a proxy receives.
    EXPECT_TRUE(heads[0].starts_with("GET /api/auth HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("\r\nAccept: */*\r\n"), std::string::npos) << heads[0];
}
