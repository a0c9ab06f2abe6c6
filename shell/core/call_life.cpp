#include "shell/core/call_life.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "shell/base/panic.hpp"
#include "shell/core/gui.hpp"
#include "shell/core/internal.hpp"

namespace shell {
namespace {

// The lost calls a window keeps for its page to ask about. A page asks within a second or so; a call
// whose page already knows (window.stop() fails its fetch too) is never asked about, so only the latest
// are kept.
constexpr size_t LOST_CALLS_KEPT = 64;
// The most ids one question of the page API is answered for.
constexpr size_t LOST_CALLS_ASKED = 256;

}  // namespace

void finish(WebKitURISchemeRequest* req, int status, const std::string& content_type, std::string body,
            const std::string& allow_origin) {
    if (!req) return;
    auto* heap = new std::string(std::move(body));
    glib::Bytes bytes(g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap));
    // The stream and the response each take their own reference to what they are given.
    glib::Object<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    glib::Object<WebKitURISchemeResponse> resp(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp.get(), content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!allow_origin.empty()) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
        soup_message_headers_append(headers, "Vary", "Origin");
    }
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

void finish_error(WebKitURISchemeRequest* req, GQuark domain, int code, const std::string& message) {
    if (!req) return;
    glib::Error error;
    g_set_error_literal(error.out(), domain, code, message.c_str());
    webkit_uri_scheme_request_finish_error(req, error.get());
}

std::string json_text(const std::string& message) {
    return nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void fail_request(WebKitURISchemeRequest* req, const std::string& origin, const std::string& message) {
    finish(req, 400, "application/json", json_text(message), origin == "null" ? "" : origin);
}

void RequestRef::finish(int status, const std::string& content_type, std::string body,
                        const std::string& allow_origin) {
    auto r = get();
    if (!r) return;
    answered_ = true;
    shell::finish(r.get(), status, content_type, std::move(body), allow_origin);
}

void RequestRef::fail(const std::string& origin, const std::string& message) {
    auto r = get();
    if (!r) return;
    answered_ = true;
    fail_request(r.get(), origin, message);
}

void RequestRef::fail_error(const std::string& message) {
    auto r = get();
    if (!r) return;
    answered_ = true;
    finish_error(r.get(), G_IO_ERROR, G_IO_ERROR_FAILED, message);
}

std::shared_ptr<CallLife> track_call(const std::shared_ptr<WindowInner>& window,
                                     WebKitURISchemeRequest* request, std::shared_ptr<RequestRef> ref,
                                     std::string origin, std::string id) {
    auto life = std::make_shared<CallLife>();
    life->request = std::move(ref);
    life->window = window;
    life->origin = std::move(origin);
    life->id = std::move(id);
    std::erase_if(window->calls, [](const std::weak_ptr<CallLife>& c) { return c.expired(); });
    window->calls.push_back(life);
    // Runs while WebKit finalizes the request (checked on WebKitGTK 2.50.6, where the engine drops the
    // requests of a page whose network process ended and tells the page nothing): only marked here, and
    // the call's end runs in a turn of its own.
    g_object_weak_ref(
        G_OBJECT(request),
        [](gpointer data, GObject*) {
            std::unique_ptr<std::shared_ptr<CallLife>> held(static_cast<std::shared_ptr<CallLife>*>(data));
            auto call = std::move(*held);
            call->request_gone = true;
            (void)gui::post([call] { call->lost(); });
        },
        new std::shared_ptr<CallLife>(life));
    return life;
}

std::shared_ptr<Responder> call_responder(std::shared_ptr<CallLife> life, std::string allow_origin) {
    // The answer holds the call's tie to its page, so that a page that goes still finds it.
    return std::make_shared<Responder>([life, allow_origin](bool ok, std::string body) {
        (void)gui::dispatch([life, ok, body = std::move(body), allow_origin]() mutable {
            life->request->finish(ok ? 200 : 400, "application/json", std::move(body), allow_origin);
        });
    });
}

bool CallLife::wanted() {
    if (!gone && (request_gone || !request->held())) lost();
    return !gone;
}

void CallLife::lost() {
    if (gone || request->answered()) return;
    end(CALL_LOST_TEXT);
    auto w = window.lock();
    if (!w || id.empty()) return;
    w->lost_calls.push_back({id, origin, CALL_LOST_TEXT});
    if (w->lost_calls.size() > LOST_CALLS_KEPT) w->lost_calls.pop_front();
}

std::string CallLife::refusal(const std::string& text) const {
    auto w = window.lock();
    if (!w || id.empty()) return text;
    return lost_call_text(*w, origin, id).value_or(text);
}

std::optional<std::string> lost_call_text(const WindowInner& window, const std::string& origin,
                                          const std::string& id) {
    for (const auto& lost : window.lost_calls)
        if (lost.id == id && lost.origin == origin) return lost.text;
    return std::nullopt;
}

std::string lost_calls_answer(const WindowInner& window, const std::string& origin, std::string_view ids) {
    nlohmann::json lost = nlohmann::json::object();
    nlohmann::json idle = nlohmann::json::array();
    size_t asked = 0;
    while (!ids.empty() && asked < LOST_CALLS_ASKED) {
        const size_t blank = ids.find(' ');
        const std::string id(ids.substr(0, blank));
        ids = blank == std::string_view::npos ? std::string_view() : ids.substr(blank + 1);
        if (id.empty()) continue;
        ++asked;
        if (auto text = lost_call_text(window, origin, id)) {
            lost[id] = *text;
            continue;
        }
        const bool waits = std::any_of(window.calls.begin(), window.calls.end(), [&](const auto& c) {
            auto life = c.lock();
            return life && life->id == id && life->origin == origin && !life->gone &&
                   !life->request->answered();
        });
        if (!waits) idle.push_back(id);
    }
    const nlohmann::json answer{
        {"lost", std::move(lost)}, {"idle", std::move(idle)}, {"text", CALL_LOST_TEXT}};
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CallLife::end(const std::string& message) {
    if (gone) return;
    gone = true;
    end_text = message;
    // Kept until its hooks have run: they may drop the last other holder.
    if (auto r = responder.lock()) r->end(message);
}

void end_page_calls(WindowInner& window, const std::string& message) {
    window.lost_calls.clear();  // the page that could ask about them is going
    auto calls = std::exchange(window.calls, {});
    for (auto& c : calls)
        if (auto life = c.lock()) life->end(message);
}

Responder::~Responder() = default;

void Responder::send(bool ok, std::string body) {
    {
        std::lock_guard lock(mu_);
        if (by_command_) panic("a page call was answered twice");
        by_command_ = true;
        if (answered_) return;  // ended with its page: no one waits for this answer
        answered_ = true;
        end_hooks_.clear();
    }
    sink_(ok, std::move(body));
}

bool Responder::answered() const {
    std::lock_guard lock(mu_);
    return answered_;
}

bool Responder::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

void Responder::end(const std::string& message) {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(mu_);
        if (answered_) return;
        answered_ = true;
        ended_ = true;
        hooks.swap(end_hooks_);
    }
    sink_(false, json_text(message));
    for (auto& hook : hooks) hook();
}

void Responder::on_end(std::function<void()> hook) {
    {
        std::lock_guard lock(mu_);
        if (!ended_) {
            if (!answered_) end_hooks_.push_back(std::move(hook));
            return;
        }
    }
    hook();
}

void Responder::resolve(const nlohmann::json& value) {
    send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::resolve_raw_json(std::string json_body) { send(true, std::move(json_body)); }

void Responder::reject(const std::string& message) { send(false, json_text(message)); }

}  // namespace shell
