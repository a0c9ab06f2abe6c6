#include <glib.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "shell/acl/acl.hpp"
#include "shell/acl/url_pattern.hpp"
#include "shell/base/glib.hpp"
#include "shell/base/panic.hpp"
#include "shell/core/gui.hpp"
#include "shell/core/internal.hpp"
#include "shell/core/json_body.hpp"
#include "shell/core/page_api_js.hpp"
#include "shell/core/upload.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/url/url.hpp"

namespace shell {
namespace {

constexpr const char* KEY_HEADER = "x-shell-invoke-key";
constexpr const char* LENGTH_HEADER = "x-shell-body-length";
// The names of the bridge's own headers begin with this; no command sees them.
constexpr std::string_view OWN_HEADER_PREFIX = "x-shell-";
// JSON bodies up to this size are parsed on the GUI thread as they come, which keeps a page's small
// calls in the order it made them and answers them in the turn they arrive (well under a millisecond of
// parsing); larger ones are parsed on the runtime's pool, so that no body can hold up the windows.
constexpr size_t INLINE_JSON_PARSE = 64 << 10;

using Payload = decltype(CommandCall::payload);

// Whether the body is raw bytes rather than JSON arguments.
bool is_raw_body(const std::map<std::string, std::string>& headers) {
    auto ct = headers.find("content-type");
    return ct != headers.end() && ct->second.rfind("application/octet-stream", 0) == 0;
}

// A scheme request handed between threads, held weakly: the engine holds the request while the page
// waits for it and lets go of it when the page stops the call (a navigation, window.stop(), its process
// ending). WebKit says so with no signal of its own; the end of its last reference is the one sign.
class RequestRef {
public:
    explicit RequestRef(WebKitURISchemeRequest* r) { g_weak_ref_init(&ref_, r); }
    ~RequestRef() { g_weak_ref_clear(&ref_); }
    RequestRef(const RequestRef&) = delete;
    RequestRef& operator=(const RequestRef&) = delete;
    // GUI thread. The request, or null once the engine gave it up: an answer then goes nowhere.
    glib::Object<WebKitURISchemeRequest> get() const {
        return glib::Object<WebKitURISchemeRequest>(
            static_cast<WebKitURISchemeRequest*>(g_weak_ref_get(&ref_)));
    }

private:
    mutable GWeakRef ref_;
};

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

std::shared_ptr<WindowInner> window_of(AppInner& app, WebKitWebView* view) {
    std::lock_guard lock(app.windows_mu);
    for (auto& [_, w] : app.windows)
        if (w->webview == view) return w;
    return nullptr;
}

std::string origin_of_uri(const char* uri) {
    if (!uri) return "null";
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return "null";
    std::string scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    int port = g_uri_get_port(parsed);
    std::string out = "null";
    if (host && *host) {
        out = scheme + "://" + host;
        if (port > 0) out += ":" + std::to_string(port);
    }
    g_uri_unref(parsed);
    return out;
}

const std::vector<std::string>& custom_schemes() {
    static const std::vector<std::string> schemes{std::string(acl::kAssetScheme),
                                                  std::string(acl::kBridgeScheme)};
    return schemes;
}

acl::PageUrl page_url_of(const Url& url) {
    acl::PageUrl p;
    p.scheme = std::string(url.scheme());
    p.hostname = url.hostname();
    if (auto port = url.port()) p.port = std::to_string(*port);
    p.pathname = url.pathname();
    p.search = url.query().value_or("");
    p.hash = url.fragment().value_or("");
    return p;
}

// Where a call comes from, for the permission check. The origin is what the web engine reported for the
// calling frame; the page's full address is used when the web view shows a page of that same origin
// (a frame of another origin inside it only ever gets its origin).
acl::Origin classify(const std::string& origin, const char* view_uri) {
    if (origin == "null") return acl::Origin::remote({});
    auto parsed = Url::parse(origin);
    if (!parsed.ok()) return acl::Origin::remote({});
    if (acl::is_local_page(parsed->scheme(), parsed->hostname(), custom_schemes()))
        return acl::Origin::local();
    if (view_uri) {
        auto page = Url::parse(view_uri);
        if (page.ok() && page->origin().serialize() == parsed->origin().serialize())
            return acl::Origin::remote(page_url_of(*page));
    }
    return acl::Origin::remote(page_url_of(*parsed));
}

struct PendingCall {
    std::weak_ptr<AppInner> app;
    std::shared_ptr<RequestRef> req;
    std::string command;
    std::map<std::string, std::string> headers;
    std::string origin;
    bool local = false;
    acl::Origin acl_origin;
    std::string window_label;
    std::string body;  // capacity reserved ahead; the first `filled` bytes are read
    size_t filled = 0;
    size_t limit = SIZE_MAX;                 // more bytes than this fail the call
    std::optional<std::uint64_t> announced;  // the length the call announced for its body
    bool sized = false;                      // room for the announced length is reserved in `body`
    glib::Object<GInputStream> stream;       // released as soon as the body is read
    // A part of an upload: its bytes pass through `body` on their way to the upload's file. Letting it
    // go unended drops the upload.
    std::unique_ptr<UploadPart> part;
    std::shared_ptr<BodyFile> body_file;  // the whole body of a completed upload
    size_t json_bound = 0;                // a JSON body: the most bytes it may have; more are not read
    bool byte_array = false;  // a JSON body of a command that takes bytes: an array is read as its bytes
    std::shared_ptr<CallLife> life;
};

void dispatch_call(std::unique_ptr<PendingCall> p);

constexpr const char* GIVEN_UP_TEXT = "the page gave up the call";

// Ties a new call to the page of its window and to the engine's request.
std::shared_ptr<CallLife> track_call(WindowInner& window, WebKitURISchemeRequest* request) {
    auto life = std::make_shared<CallLife>();
    std::erase_if(window.calls, [](const std::weak_ptr<CallLife>& c) { return c.expired(); });
    window.calls.push_back(life);
    g_object_weak_ref(
        G_OBJECT(request),
        [](gpointer data, GObject*) {
            std::unique_ptr<std::shared_ptr<CallLife>> held(static_cast<std::shared_ptr<CallLife>*>(data));
            // The request is being finalized: no answer may reach for it from here on.
            (*held)->request_gone = true;
            (*held)->end(GIVEN_UP_TEXT);
        },
        new std::shared_ptr<CallLife>(life));
    return life;
}

// A message as a JSON string. Messages can quote what a page sent (a command key is percent-decoded from
// the address, so it can be any bytes): bytes that are not UTF-8 become U+FFFD instead of an exception.
std::string json_text(const std::string& message) {
    return nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void fail_request(WebKitURISchemeRequest* req, const std::string& origin, const std::string& message) {
    finish(req, 400, "application/json", json_text(message), origin == "null" ? "" : origin);
}

// The end of a part of an upload: a part with more to follow is acknowledged; the last one makes the call.
void part_complete(std::unique_ptr<PendingCall> p) {
    auto body = p->part->end();
    p->part.reset();
    if (!body.ok()) {
        fail_request(p->req->get().get(), p->origin, body.error());
        return;
    }
    if (!*body) {
        finish(p->req->get().get(), 200, "application/json", "null", p->origin == "null" ? "" : p->origin);
        return;
    }
    p->body_file = std::move(*body);
    dispatch_call(std::move(p));
}

// The end of a body: a part of an upload goes on with its upload; anything else is a call.
void body_complete(std::unique_ptr<PendingCall> p) {
    if (p->json_bound != 0) {
        // Only the array form of bytes may be larger than named arguments.
        const bool bytes = p->byte_array && is_json_array(std::string_view(p->body.data(), p->filled));
        if (p->filled > (bytes ? p->json_bound : MAX_JSON_BODY)) {
            fail_request(p->req->get().get(), p->origin, JSON_TOO_LARGE_TEXT);
            return;
        }
    }
    if (p->filled >= p->limit) {
        fail_request(p->req->get().get(), p->origin, "the call's body is longer than announced");
        return;
    }
    // A body that is not the length the call announced is not the bytes the page meant to send.
    if (p->announced && p->filled < *p->announced) {
        fail_request(p->req->get().get(), p->origin, "the call's body is shorter than announced");
        return;
    }
    if (p->part) {
        part_complete(std::move(p));
        return;
    }
    p->body.resize(p->filled);  // shrinking keeps the buffer: no copy
    dispatch_call(std::move(p));
}

void read_more(std::unique_ptr<PendingCall> p);

// The body is read straight into the one buffer that becomes the call's payload: no chunk objects, no
// growth copies when the page said how long it is. A large file crosses with one copy of its bytes here.
constexpr size_t READ_CHUNK = 1 << 20;
// Where a body of unannounced length starts: JSON calls are small, and a buffer of a whole chunk would be
// zero-filled and mapped afresh on every call.
constexpr size_t FIRST_READ = 16 << 10;

// Makes room for the next read. Within the reserved capacity this only widens the string; past it the
// string grows geometrically.
void widen(PendingCall& p) {
    if (p.body.size() != p.filled) return;
    size_t step = p.sized ? READ_CHUNK : std::clamp(p.filled, FIRST_READ, READ_CHUNK);
    p.body.resize(std::min(p.filled + step, p.limit));
}

// Hands the bytes read so far of a part on to its upload's file, emptying the buffer for the next ones.
Status spill(PendingCall& p) {
    Status st = p.part->write(p.body.data(), p.filled);
    p.limit -= p.filled;
    p.filled = 0;
    return st;
}

// Takes in `n` more bytes; true when the body is complete (and handed on) or has failed.
bool take(std::unique_ptr<PendingCall>& p, size_t n) {
    p->filled += n;
    const bool end = n == 0 || p->filled >= p->limit;
    if (p->part && p->filled > 0 && p->filled < p->limit && (end || p->filled == p->body.size())) {
        if (Status st = spill(*p); !st.ok()) {
            fail_request(p->req->get().get(), p->origin, st.error());
            return true;
        }
    }
    if (!end) return false;
    p->stream.reset();
    body_complete(std::move(p));
    return true;
}

void fail_read(std::unique_ptr<PendingCall> p, const GError* error) {
    finish_error(p->req->get().get(), G_IO_ERROR, G_IO_ERROR_FAILED, glib::error_text(error, "read failed"));
}

void on_read(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<PendingCall> p(static_cast<PendingCall*>(data));
    glib::Error error;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, error.out());
    if (n < 0) {
        fail_read(std::move(p), error.get());
        return;
    }
    if (!take(p, static_cast<size_t>(n))) read_more(std::move(p));
}

void read_more(std::unique_ptr<PendingCall> p) {
    if (p->life->gone) return;  // its page went: the rest of the body is for no one (an upload goes too)
    GInputStream* s = p->stream.get();
    // What the stream already holds is taken at once, so a small call is answered in the turn of the loop
    // it arrived in; at most a chunk per turn, so a large body does not hold up the windows.
    auto* pollable =
        G_IS_POLLABLE_INPUT_STREAM(s) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(s))
            ? G_POLLABLE_INPUT_STREAM(s)
            : nullptr;
    for (size_t this_turn = 0; pollable && this_turn < READ_CHUNK;) {
        // Bytes of a body of unannounced length go through a small buffer on the stack and are appended,
        // so a JSON call's few bytes cost no large zero-filled allocation. Room made already (for an
        // announced length, or for a read that had to wait) is read into directly.
        char small[4096];
        const bool direct = p->sized || p->body.size() > p->filled;
        if (direct) widen(*p);
        char* into = direct ? p->body.data() + p->filled : small;
        const size_t room =
            direct ? p->body.size() - p->filled : std::min(sizeof small, p->limit - p->filled);
        glib::Error error;
        gssize n = g_pollable_input_stream_read_nonblocking(pollable, into, room, nullptr, error.out());
        if (n < 0) {
            if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
                fail_read(std::move(p), error.get());
                return;
            }
            break;
        }
        if (!direct) p->body.append(small, static_cast<size_t>(n));
        if (take(p, static_cast<size_t>(n))) return;
        this_turn += static_cast<size_t>(n);
    }
    widen(*p);
    char* into = p->body.data() + p->filled;
    const size_t room = p->body.size() - p->filled;
    g_input_stream_read_async(s, into, room, G_PRIORITY_DEFAULT, nullptr, on_read, p.release());
}

// Room reserved ahead for a body whose length is announced; a longer one grows as bytes arrive.
constexpr std::uint64_t MAX_RESERVED = std::uint64_t(1) << 31;

std::optional<std::uint64_t> size_header(const std::map<std::string, std::string>& headers,
                                         const char* name) {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return parse_body_size(it->second);
}

// Reserves room for the announced length; the pages stay untouched until bytes arrive.
void reserve_for(std::string& body, std::uint64_t n) {
    if (n > MAX_RESERVED) return;
    try {
        body.reserve(static_cast<size_t>(n));
    } catch (const std::exception&) {
        // Too much to reserve: the buffer grows as bytes arrive instead.
    }
}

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
    std::string origin;
    auto o = headers.find("origin");
    if (o != headers.end()) {
        origin = o->second;
    } else {
        // WebKit sends Origin on every cross-origin and every non-GET request; without it the call can
        // only come from a page of our own origin, which we confirm from the web view.
        std::string page = origin_of_uri(view ? webkit_web_view_get_uri(view) : nullptr);
        origin = page == "app://localhost" ? page : "null";
    }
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

    auto p = std::make_unique<PendingCall>();
    p->app = app;
    p->req = req;
    p->life = track_call(*window, request);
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
            fail_request(request, p->origin, granted.error());
            return;
        }
    }
    auto part = read_part_headers(p->headers);
    if (!part.ok()) {
        fail_request(request, p->origin, part.error());
        return;
    }
    if (*part && (*part)->abort) {
        Status aborted = abort_upload(**part, {p->window_label, p->command, p->origin});
        if (!aborted.ok()) {
            fail_request(request, p->origin, aborted.error());
            return;
        }
        finish(request, 200, "application/json", "null", allow_origin);
        return;
    }
    if (*part) {
        auto joined = begin_part(**part, {p->window_label, p->command, p->origin},
                                 spool_folders(app->context.config.identifier));
        if (!joined.ok()) {
            fail_request(request, p->origin, joined.error());
            return;
        }
        p->part = std::move(*joined);
        // One byte more than announced, so that a longer part shows.
        p->limit = static_cast<size_t>(p->part->length()) + 1;
        p->sized = true;
    } else {
        if (!is_raw_body(p->headers)) {
            // A page's JSON is read only up to its bound, and refused before it is parsed: one byte more
            // than the bound shows that it is larger.
            const auto& commands = app->context.byte_array_commands;
            p->byte_array = std::find(commands.begin(), commands.end(), p->command) != commands.end();
            p->json_bound = p->byte_array ? MAX_BYTE_ARRAY_BODY : MAX_JSON_BODY;
            p->limit = p->json_bound + 1;
        }
        if (auto announced = size_header(p->headers, LENGTH_HEADER)) {
            // One byte more, so that the read that finds the end needs no growth and a longer body shows.
            p->sized = true;
            p->announced = announced;
            if (*announced < SIZE_MAX) p->limit = std::min(p->limit, static_cast<size_t>(*announced) + 1);
            reserve_for(p->body, p->limit);
        }
    }
    if (!body) {
        body_complete(std::move(p));
        return;
    }
    p->stream = std::move(body);
    read_more(std::move(p));
}

// Hands a call whose payload is read to its command.
void route(PendingCall& p, Result<Payload> payload) {
    auto app_inner = p.app.lock();
    if (!app_inner) return;
    if (p.life->gone) return;  // its page went while its body came in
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
    auto req = p.req;
    auto life = p.life;
    // The answer holds the call's tie to its page, so that a page that goes still finds it.
    call.responder = std::make_shared<Responder>([req, life, allow_origin](bool ok, std::string body) {
        auto r = req;
        (void)gui::dispatch([r, life, ok, body = std::move(body), allow_origin]() mutable {
            if (life->request_gone) return;
            finish(r->get().get(), ok ? 200 : 400, "application/json", std::move(body), allow_origin);
        });
    });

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

void CallLife::end(const std::string& message) {
    gone = true;
    // Kept until its hooks have run: they may drop the last other holder.
    if (auto r = responder.lock()) r->end(message);
}

void end_page_calls(WindowInner& window, const std::string& message) {
    auto calls = std::exchange(window.calls, {});
    for (auto& c : calls)
        if (auto life = c.lock()) life->end(message);
}

std::optional<std::uint64_t> parse_body_size(std::string_view value) {
    constexpr std::uint64_t largest = std::uint64_t(1) << 53;
    if (value.empty() || value.size() > 16 || value.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > largest) return std::nullopt;
    return n;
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
