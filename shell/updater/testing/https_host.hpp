// Test fixture: a local HTTPS update host on 127.0.0.1 with a throwaway certificate authority, made with
// the openssl command when the host starts. Clients trust it through SSL_CERT_FILE=ca_file(), or
// SSL_CERT_DIR=ca_dir() (a hashed folder holding the CA). Each path answers what the test put there,
// correctly, slowly or not at all; every request head is recorded. Header-only; for tests.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/http/testing/loopback_server.hpp"

namespace shell::testing {

class HttpsHost {
public:
    struct Answer {
        std::string status_line = "200 OK";
        std::string body;
        std::string extra_headers;  // "Name: value\r\n" lines
        // Sends body bytes without end (no Content-Length) until the client goes away.
        bool endless = false;
        // Announces this Content-Length instead of the body's size.
        std::optional<std::uint64_t> announced_length;
        // Reads the request and says nothing more.
        bool silent = false;
        // When not zero: sends the head, then one body byte per this interval, without end.
        std::chrono::milliseconds drip{0};
    };

    // The certificates go into a new folder under `parent`.
    explicit HttpsHost(const std::filesystem::path& parent = "/tmp") {
        ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-answer must not end the test
        std::string tmpl = (parent / "https-host-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        const std::string d = dir_.string();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        sh("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
           "/ca.pem -days 2 -subj /CN=Throwaway-Test-CA -addext basicConstraints=critical,CA:TRUE"
           " -addext keyUsage=critical,keyCertSign,cRLSign");
        sh("openssl req" + ec + "-keyout " + d + "/host.key -out " + d + "/host.csr -subj /CN=127.0.0.1");
        sh("printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > " + d + "/ext.cnf");
        sh("openssl x509 -req -in " + d + "/host.csr -CA " + d + "/ca.pem -CAkey " + d +
           "/ca.key -CAcreateserial -out " + d + "/host.pem -days 2 -extfile " + d + "/ext.cnf");
        sh("mkdir " + d + "/roots && cp " + d + "/ca.pem " + d + "/roots/ && openssl rehash " + d + "/roots");
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr ||
            SSL_CTX_use_certificate_file(ctx_, (d + "/host.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, (d + "/host.key").c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("TLS context");
        server_ =
            std::make_unique<LoopbackServer>([this](LoopbackServer::Connection& c) { serve(c); }, false);
    }
    HttpsHost(const HttpsHost&) = delete;
    HttpsHost& operator=(const HttpsHost&) = delete;
    ~HttpsHost() {
        server_.reset();
        SSL_CTX_free(ctx_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string ca_file() const { return (dir_ / "ca.pem").string(); }
    std::string ca_dir() const { return (dir_ / "roots").string(); }
    std::uint16_t port() const { return server_->port(); }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port()) + path;
    }

    void put(const std::string& path, Answer answer) {
        std::lock_guard lock(mu_);
        routes_[path] = std::move(answer);
    }
    void put(const std::string& path, const std::string& status_line, const std::string& body) {
        put(path, Answer{status_line, body, "", false, std::nullopt, false, {}});
    }
    void remove(const std::string& path) {
        std::lock_guard lock(mu_);
        routes_.erase(path);
    }

    // Request heads received so far, in order.
    std::vector<std::string> heads() {
        std::lock_guard lock(mu_);
        return heads_;
    }
    // How many requests asked for this path.
    int count(const std::string& path) {
        int n = 0;
        for (const auto& h : heads())
            if (h.rfind("GET " + path + " ", 0) == 0) ++n;
        return n;
    }
    // Each connection made from now on waits this long before its TLS handshake, as a busy host would.
    void delay_handshakes(std::chrono::milliseconds delay) {
        std::lock_guard lock(mu_);
        handshake_delay_ = delay;
    }
    void clear_heads() {
        std::lock_guard lock(mu_);
        heads_.clear();
    }

private:
    static void sh(const std::string& command) {
        const std::string quiet = command + " >/dev/null 2>&1";
        if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }

    void serve(LoopbackServer::Connection& c) {
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mu_);
            delay = handshake_delay_;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c.fd);
        if (SSL_accept(ssl) == 1) answer(ssl, c);
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }

    static bool write_all(SSL* ssl, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void answer(SSL* ssl, LoopbackServer::Connection& c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        Answer a{"404 Not Found", "", "", false, std::nullopt, false, {}};
        {
            std::lock_guard lock(mu_);
            heads_.push_back(head);
            if (auto it = routes_.find(path); it != routes_.end()) a = it->second;
        }
        if (a.silent) return c.hold();
        if (a.drip.count() > 0) {
            if (!write_all(ssl, "HTTP/1.1 " + a.status_line + "\r\nConnection: close\r\n" + a.extra_headers +
                                    "\r\n"))
                return;
            while (!c.stopping && write_all(ssl, "x")) std::this_thread::sleep_for(a.drip);
            return;
        }
        if (a.endless) {
            if (!write_all(ssl, "HTTP/1.1 " + a.status_line + "\r\nConnection: close\r\n" + a.extra_headers +
                                    "\r\n"))
                return;
            const std::string chunk(64 * 1024, 'x');
            while (!c.stopping && write_all(ssl, chunk)) {
            }
            return;
        }
        std::string out = "HTTP/1.1 " + a.status_line + "\r\nContent-Length: " +
                          std::to_string(a.announced_length.value_or(a.body.size())) +
                          "\r\nConnection: close\r\n" + a.extra_headers + "\r\n";
        if (a.status_line.rfind("204", 0) == 0)
            out = "HTTP/1.1 " + a.status_line + "\r\nConnection: close\r\n\r\n";
        else
            out += a.body;
        write_all(ssl, out);
    }

    std::filesystem::path dir_;
    SSL_CTX* ctx_ = nullptr;
    std::unique_ptr<LoopbackServer> server_;
    std::mutex mu_;
    std::map<std::string, Answer> routes_;
    std::vector<std::string> heads_;
    std::chrono::milliseconds handshake_delay_{0};
};

}  // namespace shell::testing
