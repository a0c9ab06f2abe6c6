// A page call's life: the engine's request it answers, the call's end with its page, and the answer's
// way back. Shared between the core's own sources; never included outside shell/core.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/glib.hpp"
#include "shell/core/bridge.hpp"

namespace shell {

struct WindowInner;

// A scheme request handed between threads, held weakly: the engine holds the request while the page
// waits for it and lets go of it when it stops the call (a navigation, window.stop(), one of its
// processes ending: the page's own, or the network process, after which the page lives on). WebKit says
// so with no signal of its own; the end of its last reference is the one sign. GUI thread only.
class RequestRef {
public:
    explicit RequestRef(WebKitURISchemeRequest* r) { g_weak_ref_init(&ref_, r); }
    ~RequestRef() { g_weak_ref_clear(&ref_); }
    RequestRef(const RequestRef&) = delete;
    RequestRef& operator=(const RequestRef&) = delete;
    // The request, or null once the engine gave it up: an answer then goes nowhere.
    glib::Object<WebKitURISchemeRequest> get() const {
        return glib::Object<WebKitURISchemeRequest>(
            static_cast<WebKitURISchemeRequest*>(g_weak_ref_get(&ref_)));
    }
    // Whether the engine still holds the request.
    bool held() const { return static_cast<bool>(get()); }
    // Answers the request where the engine still holds it (else the answer goes nowhere). Once answered,
    // the engine's letting go of it is the normal end of a call, not the loss of one.
    void finish(int status, const std::string& content_type, std::string body,
                const std::string& allow_origin);
    // Refuses the call with a text, as the page API reads a refusal.
    void fail(const std::string& origin, const std::string& message);
    // Fails the request itself: the page's fetch fails with the engine's text.
    void fail_error(const std::string& message);
    bool answered() const { return answered_; }

private:
    mutable GWeakRef ref_;
    bool answered_ = false;
};

void finish(WebKitURISchemeRequest* req, int status, const std::string& content_type, std::string body,
            const std::string& allow_origin);
void finish_error(WebKitURISchemeRequest* req, GQuark domain, int code, const std::string& message);
// Refuses a call with a text, as the page API reads a refusal.
void fail_request(WebKitURISchemeRequest* req, const std::string& origin, const std::string& message);

// A message as a JSON string. Messages can quote what a page sent (a command key is percent-decoded from
// the address, so it can be any bytes): bytes that are not UTF-8 become U+FFFD instead of an exception.
std::string json_text(const std::string& message);

// What a page is told of a call of its own that the engine let go of while the page lives on (its
// network process ended): the page API asks for it, as the engine will not fail its request.
inline constexpr const char* CALL_LOST_TEXT =
    "the call could not be sent: the web engine dropped the request";

// The Access-Control-Allow-Origin of an answer to a call from this origin ("null": none).
inline std::string allow_origin_of(const std::string& origin) { return origin == "null" ? "" : origin; }

// A page call from its arrival until it is answered. It ends with its page: the page goes (a reload, a
// navigation, its process ends, the window goes) or the engine lets go of its request. GUI thread only.
struct CallLife {
    std::shared_ptr<RequestRef> request;
    std::weak_ptr<WindowInner> window;
    std::string origin;
    std::string id;  // the page API's id of the call; the parts of an upload share it
    bool gone = false;
    bool request_gone = false;           // the engine let go of the request: there is nothing left to answer
    std::string end_text;                // why it ended, once gone
    std::weak_ptr<Responder> responder;  // once the call is dispatched
    void end(const std::string& message);
    // The engine let go of the request before it was answered, and the page lives on: the call ends, and
    // its page learns it by asking (the page's own end has ended the call already).
    void lost();
    // Whether the call still waits for its answer; a call whose request the engine let go of is lost here
    // (the turn that would end it may not have come yet).
    bool wanted();
    // The text a refusal of this call carries: the call's loss, where one of its requests was lost (a
    // part refused because a part before it was lost), else `text`.
    std::string refusal(const std::string& text) const;
};

// Ties a new call to the page of its window and to the engine's request.
std::shared_ptr<CallLife> track_call(const std::shared_ptr<WindowInner>& window,
                                     WebKitURISchemeRequest* request, std::shared_ptr<RequestRef> ref,
                                     std::string origin, std::string id);

// The answer of a dispatched call: it reaches the request on the GUI thread, unless the call ended.
std::shared_ptr<Responder> call_responder(std::shared_ptr<CallLife> life, std::string allow_origin);

// The text of a lost call of this page, if it was lost.
std::optional<std::string> lost_call_text(const WindowInner& window, const std::string& origin,
                                          const std::string& id);
// The page API's question which of its open calls (ids between blanks) were lost, answered as JSON:
// "lost", the ids of calls lost here with their texts; "idle", the ids of calls none of whose requests
// waits here for its answer (an answer or a request of theirs was lost on the way, unseen here: an
// acknowledgement of a part that the engine dropped on the page's side); "text", what such a call is
// told.
std::string lost_calls_answer(const WindowInner& window, const std::string& origin, std::string_view ids);

}  // namespace shell
