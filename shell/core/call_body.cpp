#include "shell/core/call_body.hpp"

#include <algorithm>

#include "shell/core/json_body.hpp"

namespace shell {
namespace {

constexpr const char* LENGTH_HEADER = "x-shell-body-length";

// Refuses the call with a text; a call whose request the engine let go of meanwhile is lost instead, so
// that the page learns that rather than what followed from it (an upload that lost a part).
void refuse(PendingCall& p, const std::string& text) {
    if (!p.req->held()) {
        p.life->lost();
        return;
    }
    p.req->fail(p.origin, p.life->refusal(text));
}

// The end of a part of an upload: a part with more to follow is acknowledged; the last one makes the call.
void part_complete(std::unique_ptr<PendingCall> p) {
    auto body = p->part->end();
    p->part.reset();
    if (!body.ok()) {
        refuse(*p, body.error());
        return;
    }
    if (!*body) {
        p->req->finish(200, "application/json", "null", allow_origin_of(p->origin));
        return;
    }
    p->body_file = std::move(*body);
    p->read(std::move(p));
}

// The end of a body: a part of an upload goes on with its upload; anything else is a call.
void body_complete(std::unique_ptr<PendingCall> p) {
    // A call that ended while its body came in goes no further (a part lost this way drops its upload,
    // which can never be whole); a request the engine still holds is answered, so that it is not kept.
    if (!p->life->wanted()) {
        p->req->fail(p->origin, p->life->end_text);
        return;
    }
    if (p->json_bound != 0) {
        // Only the array form of bytes may be larger than named arguments.
        const bool bytes = p->byte_array && is_json_array(std::string_view(p->body.data(), p->filled));
        if (p->filled > (bytes ? p->json_bound : MAX_JSON_BODY)) {
            refuse(*p, JSON_TOO_LARGE_TEXT);
            return;
        }
    }
    if (p->filled >= p->limit) {
        refuse(*p, "the call's body is longer than announced");
        return;
    }
    // A body that is not the length the call announced is not the bytes the page meant to send.
    if (p->announced && p->filled < *p->announced) {
        refuse(*p, "the call's body is shorter than announced");
        return;
    }
    if (p->part) {
        part_complete(std::move(p));
        return;
    }
    p->body.resize(p->filled);  // shrinking keeps the buffer: no copy
    p->read(std::move(p));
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
            refuse(*p, st.error());
            return true;
        }
    }
    if (!end) return false;
    p->stream.reset();
    body_complete(std::move(p));
    return true;
}

void fail_read(std::unique_ptr<PendingCall> p, const GError* error) {
    if (!p->req->held()) {
        p->life->lost();  // the engine let go of the request under the read: the call is lost, not refused
        return;
    }
    p->req->fail_error(glib::error_text(error, "read failed"));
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
    if (!p->life->wanted()) {
        // Its page went, or the engine let go of its request: the rest of the body is for no one (an
        // upload goes too). A request the engine still holds is answered, so that it is not kept.
        p->req->fail(p->origin, p->life->end_text);
        return;
    }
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

}  // namespace

bool is_raw_body(const std::map<std::string, std::string>& headers) {
    auto ct = headers.find("content-type");
    return ct != headers.end() && ct->second.rfind("application/octet-stream", 0) == 0;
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

Status plan_body(PendingCall& p, bool takes_bytes, const std::vector<std::filesystem::path>& spool_folders) {
    auto part = read_part_headers(p.headers);
    if (!part.ok()) return std::move(part).take_error();
    if (*part) {
        auto joined = begin_part(**part, {p.window_label, p.command, p.origin}, spool_folders);
        if (!joined.ok()) return std::move(joined).take_error();
        p.part = std::move(*joined);
        // One byte more than announced, so that a longer part shows.
        p.limit = static_cast<size_t>(p.part->length()) + 1;
        p.sized = true;
        return {};
    }
    if (!is_raw_body(p.headers)) {
        // A page's JSON is read only up to its bound, and refused before it is parsed: one byte more than
        // the bound shows that it is larger.
        p.byte_array = takes_bytes;
        p.json_bound = p.byte_array ? MAX_BYTE_ARRAY_BODY : MAX_JSON_BODY;
        p.limit = p.json_bound + 1;
    }
    if (auto announced = size_header(p.headers, LENGTH_HEADER)) {
        // One byte more, so that the read that finds the end needs no growth and a longer body shows.
        p.sized = true;
        p.announced = announced;
        if (*announced < SIZE_MAX) p.limit = std::min(p.limit, static_cast<size_t>(*announced) + 1);
        reserve_for(p.body, p.limit);
    }
    return {};
}

void read_body(std::unique_ptr<PendingCall> p, glib::Object<GInputStream> stream) {
    if (!stream) {
        body_complete(std::move(p));
        return;
    }
    p->stream = std::move(stream);
    read_more(std::move(p));
}

}  // namespace shell
