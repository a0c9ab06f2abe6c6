#include <glib.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "shell/acl/acl.hpp"
#include "shell/base/glib.hpp"
#include "shell/core/call_body.hpp"
#include "shell/core/call_life.hpp"
#include "shell/core/call_origin.hpp"
#include "shell/core/gui.hpp"
#include "shell/core/internal.hpp"
#include "shell/core/json_body.hpp"
#include "shell/core/page_api_js.hpp"
#include "shell/core/upload.hpp"
#include "shell/runtime/runtime.hpp"

// Routing a page call: the scheme handlers, the call's JSON, and the command it goes to.
namespace shell {
namespace {

constexpr const char* KEY_HEADER = "x-shell-invoke-key";
// The page API's id of a call, on each of its requests.
constexpr const char* CALL_HEADER = "x-shell-call";
// The page API asks which of its calls (ids between blanks) were lost.
constexpr const char* LOST_HEADER = "x-shell-lost";
// An id longer than this is none of the page API's.
constexpr size_t MAX_CALL_ID = 64;
// The names of the bridge's own headers begin with this; no command sees them.
constexpr std::string_view OWN_HEADER_PREFIX = "x-shell-";
// JSON bodies up to this size are parsed on the GUI thread as they come, which keeps a page's small
// calls in the order it made them and answers them in the turn they arrive (well under a millisecond of
// parsing); larger ones are parsed on the runtime's pool, so that no body can hold up the windows.
constexpr size_t INLINE_JSON_PARSE = 64 << 10;

using Payload = decltype(CommandCall::payload);

void dispatch_call(std::unique_ptr<PendingCall> p);

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<AppInner>*>(data);
    auto app = weak->lock();
    if (!app) return;
    auto req = std::make_shared<RequestRef>(request);

    const char* method = webkit_uri_scheme_request_get_http_method(request);
    std::map<std::string, std::string> headers;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, h);
        const char *name, *value;
        while (soup_message_headers_iter_next(&it, &name, &value)) {
            std::string key(name);
            for (auto& c : key) c = static_cast<char>(g_ascii_tolower(c));
            headers[key] = value;
        }
    }
    // Only POST: a GET can be made by an <img> or a link and carries no Origin header.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto window = window_of(*app, view);
    const std::string origin = call_origin(headers, view);
    const bool is_post = method && std::strcmp(method, "POST") == 0;
    const std::string allow_origin = origin == "null" ? "" : origin;
    if (!is_post) {
        finish(request, 405, "application/json", "\"only POST calls are accepted\"", allow_origin);
        return;
    }
    auto key = headers.find(KEY_HEADER);
    if (key == headers.end() || key->second != app->invoke_key) {
        // Dropped without an answer. The expected key is never printed: it is what makes a call genuine.
        std::fprintf(stderr, "dropped a page call with a wrong invoke key\n");
        return;
    }
    if (!window) {
        finish(request, 400, "application/json", "\"the calling window is unknown\"", allow_origin);
        return;
    }

    if (auto lost = headers.find(LOST_HEADER); lost != headers.end()) {
        finish(request, 200, "application/json", lost_calls_answer(*window, origin, lost->second),
               allow_origin);
        return;
    }
    std::string call_id;
    if (auto id = headers.find(CALL_HEADER); id != headers.end() && id->second.size() <= MAX_CALL_ID)
        call_id = id->second;

    auto p = std::make_unique<PendingCall>();
    p->app = app;
    p->req = req;
    p->life = track_call(window, request, req, origin, call_id);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string raw_path = path ? path : "";
    if (!raw_path.empty() && raw_path.front() == '/') raw_path.erase(0, 1);
    glib::Chars unescaped(g_uri_unescape_string(raw_path.c_str(), nullptr));
    p->command = unescaped ? unescaped.get() : "";
    p->headers = std::move(headers);
    p->origin = origin;
    p->acl_origin = classify(origin, view ? webkit_web_view_get_uri(view) : nullptr);
    p->local = p->acl_origin.kind == acl::Origin::Kind::Local;
    p->window_label = window->label;
    glib::Object<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
    // Judged before a byte of the body is read: a page that may not call the command must not be able to
    // make the program hold its upload.
    if (const auto& tables = app->context.permissions) {
        auto granted = acl::check(*tables, p->command, p->acl_origin, p->window_label, p->window_label);
        if (!granted.ok()) {
            p->req->fail(p->origin, granted.error());
            return;
        }
    }
    if (auto part = read_part_headers(p->headers); part.ok() && *part && (*part)->abort) {
        Status aborted = abort_upload(**part, {p->window_label, p->command, p->origin});
        if (!aborted.ok()) {
            p->req->fail(p->origin, aborted.error());
            return;
        }
        p->req->finish(200, "application/json", "null", allow_origin);
        return;
    }
    // A later request of a call that was lost (a part of its upload) is refused with the call's loss.
    if (auto lost = lost_call_text(*window, origin, call_id)) {
        p->req->fail(p->origin, *lost);
        return;
    }
    const auto& commands = app->context.byte_array_commands;
    const bool takes_bytes = std::find(commands.begin(), commands.end(), p->command) != commands.end();
    if (Status planned = plan_body(*p, takes_bytes, spool_folders(app->context.config.identifier));
        !planned.ok()) {
        p->req->fail(p->origin, planned.error());
        return;
    }
    p->read = dispatch_call;
    read_body(std::move(p), std::move(body));
}

// Hands a call whose payload is read to its command.
void route(PendingCall& p, Result<Payload> payload) {
    auto app_inner = p.app.lock();
    if (!app_inner) return;  // the program is ending
    if (!p.life->wanted()) {
        // Its page went while its body came in, or the engine let go of its request: the command does not
        // run. A request the engine still holds is answered, so that it is not kept.
        p.req->fail(p.origin, p.life->end_text);
        return;
    }
    App app(app_inner);

    CommandCall call;
    call.command = std::move(p.command);
    // The bridge's own headers have done their work; commands see the page's headers only.
    std::erase_if(p.headers, [](const auto& h) { return h.first.starts_with(OWN_HEADER_PREFIX); });
    call.headers = std::move(p.headers);
    call.window_label = p.window_label;
    call.webview_label = p.window_label;
    call.origin = p.origin;
    call.local = p.local;
    const std::string allow_origin = p.origin == "null" ? "" : p.origin;
    auto life = p.life;
    call.responder = call_responder(life, allow_origin);

    life->responder = call.responder;
    if (!payload.ok()) {
        call.responder->reject(payload.error());
        return;
    }
    call.payload = std::move(*payload);

    const std::string prefix = "plugin:";
    if (call.command.rfind(prefix, 0) == 0) {
        std::string rest = call.command.substr(prefix.size());
        size_t bar = rest.find('|');
        std::string plugin = rest.substr(0, bar);
        std::string cmd = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
        auto component = app.component(plugin);
        if (!component) {
            call.responder->reject(acl::plugin_not_found_text(plugin));
            return;
        }
        auto responder = call.responder;
        if (!component->handle(app, cmd, call) && !responder->answered())
            responder->reject(acl::command_not_found_text(cmd));
        return;
    }
    auto responder = call.responder;
    bool handled = app_inner->invoke_handler && app_inner->invoke_handler(app, call);
    if (!handled && !responder->answered()) responder->reject(acl::command_not_found_text(call.command));
}

// A command that takes bytes gets an array as its bytes; any other JSON value it gets as it is, to refuse
// with its own text.
Result<Payload> read_json(const std::string& text, bool byte_array) {
    if (byte_array && is_json_array(text)) {
        auto bytes = read_byte_array(text);
        if (!bytes.ok()) return std::move(bytes).take_error();
        return Payload(std::move(*bytes));
    }
    auto parsed = parse_json_body(text);
    if (!parsed.ok()) return std::move(parsed).take_error();
    return Payload(std::move(*parsed));
}

void dispatch_call(std::unique_ptr<PendingCall> p) {
    if (p->body_file) {
        Result<Payload> payload = err(JSON_UNREADABLE_TEXT);
        if (is_raw_body(p->headers)) payload = Payload(std::move(p->body_file));
        route(*p, std::move(payload));
        return;
    }
    if (is_raw_body(p->headers)) {
        route(*p, Payload(std::move(p->body)));
        return;
    }
    if (p->body.size() <= INLINE_JSON_PARSE) {
        route(*p, read_json(p->body, p->byte_array));
        return;
    }
    std::shared_ptr<PendingCall> shared(std::move(p));
    runtime::spawn([shared] {
        auto payload = std::make_shared<Result<Payload>>(read_json(shared->body, shared->byte_array));
        std::string().swap(shared->body);  // the text goes before its bytes travel on
        // When the loop is gone the process is ending, and the call with it.
        (void)gui::post([shared, payload] { route(*shared, std::move(*payload)); });
    });
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<AppInner>*>(data);
    auto app = weak->lock();
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    if (app) asset = app->context.assets.get(path ? path : "/");
    if (!asset) {
        finish_error(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
        return;
    }
    finish(request, 200, asset->mime_type, std::string(asset->bytes.begin(), asset->bytes.end()), "");
}

}  // namespace

std::string page_api_script(const std::string& invoke_key,
                            const std::vector<std::string>& byte_array_commands) {
    std::string s = PAGE_API_JS;
    const auto fill = [&s](const std::string& marker, const std::string& value) {
        s.replace(s.find(marker), marker.size(), value);
    };
    fill("@INVOKE_KEY@", invoke_key);
    fill("@MAX_JSON_BODY@", std::to_string(MAX_JSON_BODY));
    fill("@MAX_BYTE_ARRAY_BODY@", std::to_string(MAX_BYTE_ARRAY_BODY));
    fill("@BYTE_ARRAY_COMMANDS@", nlohmann::json(byte_array_commands).dump(-1, ' ', true));
    fill("@UPLOADS_PER_PAGE@", std::to_string(MAX_UNFINISHED_PER_PAGE));
    return s;
}

void register_schemes(App app) {
    auto& ai = *app.inner();
    ai.web_context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ai.web_context);
    for (const char* scheme : {"app", "ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(
        ai.web_context, "app", on_app_request, new std::weak_ptr<AppInner>(app.inner()),
        [](gpointer p) { delete static_cast<std::weak_ptr<AppInner>*>(p); });
    webkit_web_context_register_uri_scheme(
        ai.web_context, "ipc", on_ipc_request, new std::weak_ptr<AppInner>(app.inner()),
        [](gpointer p) { delete static_cast<std::weak_ptr<AppInner>*>(p); });
    ai.content_manager = webkit_user_content_manager_new();
    std::string scripts = page_api_script(ai.invoke_key, ai.context.byte_array_commands);
    for (auto& extra : ai.context.page_scripts) scripts += "\n;" + extra;
    WebKitUserScript* script =
        webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ai.content_manager, script);
    webkit_user_script_unref(script);
}

}  // namespace shell
