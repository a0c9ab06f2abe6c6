#include "shell/http/http.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "shell/http/testing/loopback_server.hpp"

using namespace shell::http;
using shell::testing::http_answer;
using shell::testing::LoopbackServer;
using shell::testing::ScopedEnv;
using Conn = LoopbackServer::Connection;

namespace {

// Unsets all eight proxy variables for its lifetime and restores their old values when destroyed,
// so a proxy set in the running environment cannot take the loopback requests elsewhere.
struct NoProxyEnv {
    ScopedEnv a{"http_proxy", nullptr}, b{"HTTP_PROXY", nullptr}, c{"https_proxy", nullptr},
        d{"HTTPS_PROXY", nullptr}, e{"all_proxy", nullptr}, f{"ALL_PROXY", nullptr}, g{"no_proxy", nullptr},
        h{"NO_PROXY", nullptr};
};

// A five-second deadline makes a server that hangs fail the test instead of blocking it.
Request request_for(const std::string& url) {
    Request r;
    r.url = url;
    r.timeout = std::chrono::seconds(5);
    return r;
}

}  // namespace

// The 303 answer has a relative Location, "final?x=1", which is resolved against "/start". That
// gives "/final?x=1", so two heads reach the server.
TEST(HttpGet, ReturnsFinalAnswerAfterRedirectAndSendsHeaders) {
    NoProxyEnv env;
    LoopbackServer server([](Conn& c) {
        if (c.target() == "/start")
            c.send(http_answer("303 See Other", "", "Location: final?x=1\r\n"));
        else
            c.send(http_answer("200 Fine Thanks", "payload", "X-Thing: one\r\nx-thing: two\r\n"));
    });
    Request r = request_for(server.base() + "/start");
    r.headers = {{"Accept", "application/json"}, {"User-Agent", "vintrel-test"}};
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    // Records each chunk size together with the announced total, so the announced length can be
    // checked after the request.
    r.on_chunk = [&](std::size_t n, std::optional<std::uint64_t> total) { chunks.emplace_back(n, total); };

    const Outcome out = get(r);
    ASSERT_TRUE(out.ok()) << out.error().text;
    const Response& resp = out.response();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.reason, "Fine Thanks");
    EXPECT_EQ(resp.body, "payload");
    EXPECT_EQ(resp.url, server.base() + "/final?x=1");
    // The answer holds both "X-Thing: one" and "x-thing: two". The lookup ignores case and returns
    // the first, "one".
    EXPECT_EQ(resp.header("X-THING"), "one");
    ASSERT_FALSE(chunks.empty());
    // The total is the Content-Length of "payload", which is 7.
    EXPECT_EQ(chunks.back().second, 7u);

    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 2u);
    for (const auto& head : heads) {
        EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("*/*"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nUser-Agent: vintrel-test\r\n"), std::string::npos) << head;
    }
}

// Covers both ways a body's size becomes known. "announced" gives a Content-Length of 1000, while
// "streamed" ends its body by closing the connection.
TEST(HttpGet, BodyCapEndsTheRequestEarly) {
    NoProxyEnv env;
    const std::string big(1000, 'x');
    LoopbackServer announced([&](Conn& c) { c.send(http_answer("200 OK", big)); });
    // No length announced: the cap must catch the bytes as they arrive.
    LoopbackServer streamed([&](Conn& c) { c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big); });
    for (LoopbackServer* s : {&announced, &streamed}) {
        Request r = request_for(s->base() + "/file");
        // 1000 bytes against a cap of 999 must end in TooLarge.
        r.max_body_bytes = 999;
        const Outcome out = get(r);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().kind, ErrorKind::TooLarge);

        // A cap equal to the body size passes, so the cap is inclusive.
        r.max_body_bytes = 1000;
        const Outcome exact = get(r);
        ASSERT_TRUE(exact.ok()) << exact.error().text;
        EXPECT_EQ(exact.response().body.size(), 1000u);
    }
}

TEST(HttpGet, ErrorBodiesAreSkippedOnRequest) {
    NoProxyEnv env;
    LoopbackServer server([](Conn& c) { c.send(http_answer("500 Oops", "details")); });
    Request r = request_for(server.base() + "/");
    // The default, read_error_bodies true, keeps the body of a 500 answer.
    EXPECT_EQ(get(r).response().body, "details");
    r.read_error_bodies = false;
    // With read_error_bodies false, the status still arrives as a success and only the body is
    // left empty.
    const Outcome out = get(r);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.response().status, 500);
    EXPECT_EQ(out.response().body, "");
}

TEST(HttpGet, UnusableAddressesAreErrors) {
    NoProxyEnv env;
    LoopbackServer to_ftp(
        [](Conn& c) { c.send(http_answer("302 Found", "", "Location: ftp://127.0.0.1/x\r\n")); });
    // A scheme other than http(s) in the first address is a Setup error. The same scheme in a
    // redirect target is a Redirect error, and its text names the target.
    const Outcome bad_scheme = get(request_for("ftp://127.0.0.1/file"));
    ASSERT_FALSE(bad_scheme.ok());
    EXPECT_EQ(bad_scheme.error().kind, ErrorKind::Setup);
    const Outcome redirect = get(request_for(to_ftp.base() + "/"));
    ASSERT_FALSE(redirect.ok());
    EXPECT_EQ(redirect.error().kind, ErrorKind::Redirect);
    EXPECT_EQ(redirect.error().text, "error following redirect for url (ftp://127.0.0.1/x)");
}

TEST(HttpGet, SlowAnswersEndButSteadyOnesDoNot) {
    NoProxyEnv env;
    // 400 bytes every 20 ms for a second or more: far above 1 KiB per 300 ms, and longer than the window.
    LoopbackServer steady([](Conn& c) {
        c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        // Checking stopping lets the loop end early once the fixture shuts down.
        for (int i = 0; i < 50 && !c.stopping; ++i) {
            c.send(std::string(400, 'x'));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The listener reads the request head and then sends nothing. No answer head ever arrives, so
    // the slow limit gives Timeout.
    LoopbackServer silent([](Conn& c) { c.hold(); });
    LoopbackServer head_only([](Conn& c) {
        // 1000 bytes arrive with the head and then silence follows. Fewer than 1024 bytes fall
        // within the window after the head, so the error kind is Body.
        c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1000, 'x'));
        c.hold();
    });
    struct Case {
        const char* what;
        LoopbackServer* server;
        std::optional<ErrorKind> error;
    } cases[] = {
        {"steady", &steady, std::nullopt},
        {"silent after the request", &silent, ErrorKind::Timeout},
        {"too little after the head", &head_only, ErrorKind::Body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request r = request_for(c.server->base() + "/");
        // The 30-second deadline is far beyond the window, so only the slow-answer limit can end
        // the failing cases.
        r.timeout = std::chrono::seconds(30);
        r.slow_window = std::chrono::milliseconds(300);
        r.slow_min_bytes = 1024;
        const Outcome out = get(r);
        if (!c.error) {
            ASSERT_TRUE(out.ok()) << out.error().text;
            EXPECT_EQ(out.response().body.size(), 20000u);
        } else {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error().kind, *c.error);
        }
    }
}

// Lower-case names win over upper-case ones when both are set, but an empty lower-case value falls
// back to the upper-case one. An http proxy is never used for an https URL, and
// all_proxy/ALL_PROXY serves only when the scheme's own variables are missing.
TEST(HttpProxy, EnvironmentPrecedence) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        const char* url;
        std::string proxy;
    };
    const Case cases[] = {
        {{{"HTTP_PROXY", "http://upper:1"}}, "http://h/", "http://upper:1"},
        {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}}, "http://h/", "http://lower:2"},
        {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", ""}}, "http://h/", "http://upper:1"},
        {{{"HTTP_PROXY", "http://plain:1"}}, "https://h/", ""},
        {{{"HTTPS_PROXY", "http://secure:3"}, {"ALL_PROXY", "http://all:4"}},
         "https://h/",
         "http://secure:3"},
        {{{"ALL_PROXY", "http://all:4"}}, "http://h/", "http://all:4"},
        {{{"ALL_PROXY", "http://all:4"}, {"all_proxy", "http://lower-all:5"}},
         "HTTPS://h/",
         "http://lower-all:5"},
        {{}, "http://h/", ""},
    };
    for (const auto& c : cases) {
        NoProxyEnv env;
        // Declared after env, so these are destroyed first. The variables each case set are undone
        // before env restores the originals.
        std::vector<std::unique_ptr<ScopedEnv>> set;
        for (const auto& [k, v] : c.env) set.push_back(std::make_unique<ScopedEnv>(k, v));
        EXPECT_EQ(proxy_for_url(c.url), c.proxy) << c.url;
    }
    NoProxyEnv env;
    ScopedEnv upper("NO_PROXY", "a,b");
    EXPECT_EQ(no_proxy_list(), "a,b");
    // Once both are set, the lower-case no_proxy wins.
    ScopedEnv lower("no_proxy", "c");
    EXPECT_EQ(no_proxy_list(), "c");
}

// TLS: a real TLS server (openssl s_server) with a self-signed certificate on the loopback address.
namespace {

// Creates a self-signed certificate whose subjectAltName is san and serves it with openssl
// s_server on 127.0.0.1. The -www option makes s_server answer each GET with a 200 status page.
class TlsServer {
public:
    TlsServer(const std::string& dir, const std::string& san) {
        cert_ = dir + "/cert.pem";
        const std::string key = dir + "/key.pem";
        const std::string gen =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=vintrel-test -addext subjectAltName=" +
            san + " -keyout " + key + " -out " + cert_ + " >/dev/null 2>&1";
        if (std::system(gen.c_str()) != 0) throw std::runtime_error("openssl req");
        {
            // The probe binds an ephemeral port and releases it when destroyed, and s_server then
            // listens on that port.
            LoopbackServer probe([](Conn&) {});
            port_ = probe.port();
        }
        const std::string accept = "127.0.0.1:" + std::to_string(port_);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert",
                     cert_.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits at most 250 × 20 ms = 5 s for s_server to accept connections.
        for (int i = 0; i < 250 && !accepting(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~TlsServer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    const std::string& cert() const { return cert_; }

private:
    bool accepting() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        // A successful connect means s_server is listening. The socket is closed right away.
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }
    std::string cert_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

std::string make_temp_dir() {
    std::string t = "/tmp/vintrel-http-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, which is why it gets the string's writable buffer.
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return t;
}

}  // namespace

TEST(HttpTls, VerifiesPeerAndHostAgainstGivenRoots) {
    NoProxyEnv env;
    const std::string dir_ok = make_temp_dir(), dir_other = make_temp_dir();
    {
        TlsServer right(dir_ok, "IP:127.0.0.1");
        TlsServer wrong_name(dir_other, "DNS:other.invalid");

        Request r = request_for(right.url());
        // The error text matches the one for a connection-level send failure, without naming
        // certificates.
        const Outcome untrusted = get(r);  // default roots do not hold the self-signed certificate
        ASSERT_FALSE(untrusted.ok());
        EXPECT_EQ(untrusted.error().text, "error sending request for url (" + right.url() + ")");

        r.ca_file = right.cert();
        const Outcome trusted = get(r);
        ASSERT_TRUE(trusted.ok()) << trusted.error().text;
        EXPECT_EQ(trusted.response().status, 200);

        Request other = request_for(wrong_name.url());
        other.ca_file = wrong_name.cert();
        // The certificate is trusted, but its name does not match 127.0.0.1. Host checking
        // therefore fails the handshake, which counts as ErrorKind::Request.
        const Outcome mismatch = get(other);  // trusted, but issued for another host
        ASSERT_FALSE(mismatch.ok());
        EXPECT_EQ(mismatch.error().kind, ErrorKind::Request);
    }
    // Runs after the block has ended, once both TlsServer destructors have killed their processes,
    // so the files are no longer in use.
    std::system(("rm -rf " + dir_ok + " " + dir_other).c_str());
}
