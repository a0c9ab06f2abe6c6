// The call path page -> native -> page. A page calls a command through the page API; the shell checks
// where the call comes from and hands it, as a CommandCall, to a component or the program's handler. The
// reply settles the page's promise; it may be given once, from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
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
    bool answered() const { return answered_.load(); }

private:
    void send(bool ok, std::string body);
    Sink sink_;
    std::atomic<bool> answered_{false};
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
