// The call path page -> native -> page. A page calls a command through the page API; the shell checks
// where the call comes from and hands it, as a CommandCall, to a component or the program's handler. The
// reply settles the page's promise; it may be given once, from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/body_file.hpp"

namespace shell {

class App;

// The one-shot reply to a page call. A second answer is a broken invariant.
//
// A call lives as long as its page: when the page goes (a reload, a navigation, its process ends) or the
// engine gives the call up on the page's side, the call ends. It is then rejected with a text (which
// reaches the page where one still listens), what waits for it is told (end hooks: a save's dialog closes
// as a cancel), and the command's own answer, when it comes, goes nowhere.
class Responder {
public:
    using Sink = std::function<void(bool ok, std::string json_body)>;
    explicit Responder(Sink sink) : sink_(std::move(sink)) {}
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void resolve(const nlohmann::json& value);
    // The page's promise is rejected with this text.
    void reject(const std::string& message);
    // Hands over an already serialised JSON body.
    void resolve_raw_json(std::string json_body);
    // Answered by the command, or ended with its page.
    bool answered() const;

    // The call's page went, or the page gave the call up: nothing the command does reaches it any more.
    bool ended() const;
    // GUI thread. Ends the call with this text unless it is already answered; runs the end hooks.
    void end(const std::string& message);
    // GUI thread. Runs `hook` when the call ends with its page; at once when it already has. Never runs
    // once the command has answered.
    void on_end(std::function<void()> hook);

private:
    void send(bool ok, std::string body);
    Sink sink_;
    mutable std::mutex mu_;
    bool answered_ = false;  // by the command or by end(): the page's promise is settled
    bool by_command_ = false;
    bool ended_ = false;
    std::vector<std::function<void()>> end_hooks_;
};

struct CommandCall {
    // The full command key: a bare name for the program's own commands, "plugin:NAME|cmd" for a
    // component's.
    std::string command;
    // A JSON object of named arguments, the raw request body, or a large raw body that crossed in parts
    // and is held in a file.
    std::variant<nlohmann::json, std::string, std::shared_ptr<BodyFile>> payload;
    // Request headers, names in lower case.
    std::map<std::string, std::string> headers;
    std::string window_label;
    std::string webview_label;
    // The calling frame's origin as the web engine reports it ("null" when opaque).
    std::string origin;
    bool local = false;
    std::shared_ptr<Responder> responder;

    // Raw bytes, in memory or in a file.
    bool is_raw() const { return payload.index() != 0; }
    const nlohmann::json& json() const { return std::get<0>(payload); }
    const std::string& raw() const { return std::get<1>(payload); }
};

// A body size that a call announces in a header: a decimal number of at most 2^53 (the largest size a
// page's script can state exactly), or nothing.
std::optional<std::uint64_t> parse_body_size(std::string_view value);

}  // namespace shell
