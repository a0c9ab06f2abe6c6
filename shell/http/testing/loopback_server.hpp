// Test fixture: a TCP listener on 127.0.0.1 (an ephemeral port) that hands every accepted connection to a
// handler on a thread of its own. Handlers speak raw bytes, so they can answer correctly, wrongly or not
// at all. Header-only; for tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace shell::testing {

class LoopbackServer {
public:
    struct Connection {
        int fd;
        std::string head;  // the request head as read (empty when the handler asked not to read it)
        const std::atomic<bool>& stopping;

        // The request target of the head's first line ("/api/auth", or an absolute URL through a proxy).
        std::string target() const {
            const auto a = head.find(' ');
            const auto b = head.find(' ', a + 1);
            return a == std::string::npos || b == std::string::npos ? "" : head.substr(a + 1, b - a - 1);
        }
        void send(const std::string& bytes) const {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return;
                done += static_cast<size_t>(n);
            }
        }
        // Stays silent until the fixture shuts down.
        void hold() const {
            while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    using Handler = std::function<void(Connection&)>;

    explicit LoopbackServer(Handler handler, bool read_head = true)
        : handler_(std::move(handler)), read_head_(read_head) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("loopback listener");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    ~LoopbackServer() {
        stopping_ = true;
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Every request head read so far, in arrival order.
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c) {
        Connection conn{c, {}, stopping_};
        if (read_head_) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            char buf[4096];
            while (conn.head.find("\r\n\r\n") == std::string::npos &&
                   std::chrono::steady_clock::now() < give_up && !stopping_) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                conn.head.append(buf, static_cast<size_t>(n));
            }
            std::lock_guard lock(mutex_);
            heads_.push_back(conn.head);
        }
        handler_(conn);
        ::close(c);
    }

    Handler handler_;
    bool read_head_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;  // touched only by the acceptor thread until it is joined
    std::mutex mutex_;
    std::vector<std::string> heads_;
};

// "HTTP/1.1 {status_line}" with a Content-Length for body and Connection: close.
inline std::string http_answer(const std::string& status_line, const std::string& body,
                               const std::string& extra_headers = "") {
    return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// Sets (or, with nullptr, unsets) an environment variable for the scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace shell::testing
