// The URL parser's state machine, serialization and origins. The parser works on a URL record with
// separate components and serializes it once at the end; the resulting Url keeps only the serialization
// and the offsets of the components.
#include "shell/url/url.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "shell/url/host.hpp"

namespace shell {

using namespace url_detail;

namespace {

// Sentinel read at p == n, one past the last code point, so every state gets a chance to finish
// its component. The value lies above the Unicode range.
constexpr char32_t kEof = 0xFFFFFFFF;

// The URL record the state machine fills in. `host` tells no host (nullopt) apart from an empty
// host (""). `port` stays nullopt when no port was given or it equals the scheme's default.
// Exactly one of `opaque` and `path` is used, chosen by `opaque_path`.
struct Record {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    bool opaque_path = false;
    std::string opaque;             // the path when opaque_path
    std::vector<std::string> path;  // the segments otherwise
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Used to drop a port equal to the default while parsing, for port_or_known_default and for
// origins. "file" is special but has no default, so it returns nullopt.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// "C:" or "C|" (normalized: only "C:").
bool is_windows_drive_letter(std::string_view s, bool normalized = false) {
    // The byte is cast to unsigned char so a byte above 0x7F cannot sign-extend. With normalized
    // set, "C|" fails and only "C:" passes.
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || (!normalized && s[1] == '|'));
}

// Whether the code points from `p` on start with a drive letter followed by the end or a delimiter.
bool starts_with_windows_drive_letter(const std::u32string& in, size_t p) {
    // Caller positions never pass the end of `in`, so the subtraction cannot wrap. For example,
    // "C:/x" and "C:" match at 0, but "C:x" does not, because the third code point is no
    // delimiter.
    if (in.size() - p < 2) return false;
    if (!is_ascii_alpha(in[p]) || (in[p + 1] != ':' && in[p + 1] != '|')) return false;
    if (in.size() - p == 2) return true;
    char32_t c = in[p + 2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ASCII-only case-insensitive equality, so "%2E" and "%2e" both count as an encoded dot.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Segments reach these checks already percent-encoded, so both literal dots and their "%2e"
// spellings in any case are recognised.
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

void shorten_path(Record& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) return;
    if (!url.path.empty()) url.path.pop_back();
}

// Writes '/' before every segment, so ["a", ""] gives "/a/" and an empty path gives "".
std::string serialize_path(const Record& url) {
    if (url.opaque_path) return url.opaque;
    std::string out;
    for (const auto& segment : url.path) {
        out += '/';
        out += segment;
    }
    return out;
}

// Rebuilds a record from a parsed Url so it can serve as the base of a relative parse. The base
// Url itself is only read.
Record record_of(const Url& url) {
    Record r;
    r.scheme = std::string(url.scheme());
    r.username = std::string(url.username());
    r.password = std::string(url.password());
    r.host = url.host();
    r.port = url.port();
    r.opaque_path = url.has_opaque_path();
    std::string path = url.pathname();
    // A non-opaque path that is not empty begins with '/', so splitting starts at index 1. For
    // example, "/a/b/" yields "a", "b" and "" (the trailing slash survives as an empty segment).
    if (r.opaque_path) {
        r.opaque = std::move(path);
    } else if (!path.empty()) {
        size_t start = 1;
        while (true) {
            size_t slash = path.find('/', start);
            if (slash == std::string::npos) {
                r.path.push_back(path.substr(start));
                break;
            }
            r.path.push_back(path.substr(start, slash - start));
            start = slash + 1;
        }
    }
    r.query = url.query();
    r.fragment = url.fragment();
    return r;
}

// One state per step of the basic URL parser. Each state reads one code point per loop turn.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Strips leading and trailing code points up to U+0020 (C0 controls and space), then drops every
// tab, LF and CR inside. For example, "  a\tb \n" becomes "ab".
std::u32string preprocess(std::string_view input) {
    std::u32string decoded = decode_utf8_lossy(input);
    size_t begin = 0, end = decoded.size();
    while (begin < end && decoded[begin] <= 0x20) ++begin;
    while (end > begin && decoded[end - 1] <= 0x20) --end;
    std::u32string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        char32_t c = decoded[i];
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// Setting `--p` makes the next state re-read the current code point, because the loop then
// increments p again. Since kEof can be re-read this way, several states may each see the end in
// turn before the loop stops.
Result<Record> run_parser(std::string_view raw, const Url* base_url) {
    const std::u32string in = preprocess(raw);
    std::optional<Record> base_record;
    if (base_url) base_record = record_of(*base_url);
    const Record* base = base_record ? &*base_record : nullptr;

    Record url;
    State state = State::SchemeStart;
    // Collects the scheme-less components (authority, host, port, file host) as raw code points.
    // Host parsing needs them undecoded.
    std::u32string buffer;    // code points of the component being read
    std::string path_buffer;  // the current path segment, already percent-encoded
    // `inside_brackets` keeps the colons of an IPv6 literal from starting a port. The other two
    // flags persist across several '@' signs in one authority.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    // Looks at the code point after p. It is false when p is the last one.
    auto remaining_starts_with = [&](std::ptrdiff_t p, char32_t c) { return p + 1 < n && in[p + 1] == c; };

    for (std::ptrdiff_t p = 0;; ++p) {
        const char32_t c = p < n ? in[p] : kEof;
        // Recomputed every turn because the scheme is filled in or replaced as parsing proceeds.
        const bool special = is_special_scheme(url.scheme);
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    url.scheme += static_cast<char>(ascii_lower(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    // Re-reads the first code point without a scheme. An input such as "/x" goes
                    // to NoScheme this way.
                    --p;
                }
                break;

            case State::Scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    url.scheme += static_cast<char>(ascii_lower(c));
                } else if (c == ':') {
                    // A special scheme equal to the base's scheme may still be relative. For
                    // example, "http:foo" against an http base resolves against that base.
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (is_special_scheme(url.scheme) && base && base->scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (is_special_scheme(url.scheme)) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with(p, '/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // Not a scheme after all: start over without one.
                    url.scheme.clear();
                    state = State::NoScheme;
                    // The loop's increment turns -1 into 0, so the whole input is re-read in
                    // NoScheme. For example, "a b" ends its scheme at the space and is then parsed
                    // as relative.
                    p = -1;
                }
                break;

            case State::NoScheme:
                if (!base) return err(kRelativeWithoutBase);
                // With an opaque base, only a fragment-only input like "#x" can resolve. It keeps
                // the base's scheme, path and query. The '#' is consumed here, so Fragment starts
                // with the code point after it.
                if (base->opaque_path && c != '#') return err(kCannotBeABaseBase);
                if (base->opaque_path) {
                    url.scheme = base->scheme;
                    url.opaque_path = true;
                    url.opaque = base->opaque;
                    url.query = base->query;
                    url.fragment = "";
                    state = State::Fragment;
                } else {
                    state = base->scheme != "file" ? State::Relative : State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                // "//" after a matching special scheme starts a new authority. Anything else
                // resolves against the base path.
                if (c == '/' && remaining_starts_with(p, '/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                url.scheme = base->scheme;
                if (c == '/' || (is_special_scheme(url.scheme) && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        shorten_path(url);
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                // `special` already reflects the base scheme copied in Relative. A single slash
                // not followed by another keeps the base's authority and starts an absolute path.
                if (special && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::Path;
                    --p;
                }
                break;

            // Consumes "//" when present. Otherwise the code point is re-read by the next state,
            // which swallows any run of slashes and backslashes.
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts_with(p, '/')) {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t cp : buffer) {
                        // Only the first ':' separates username from password; any later ':' is
                        // encoded into the password.
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, cp,
                                       EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return err(kEmptyHost);
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += c;
                }
                break;

            case State::Host:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return err(kEmptyHost);
                    auto host = parse_host(buffer, !special);
                    if (!host.ok()) return std::move(host).take_error();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // Leaves the delimiter for PathStart to read. Special schemes reject an empty
                    // host here; non-special ones pass the empty buffer to parse_host.
                    --p;
                    if (special && buffer.empty()) return err(kEmptyHost);
                    auto host = parse_host(buffer, !special);
                    if (!host.ok()) return std::move(host).take_error();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer += c;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        uint32_t port = 0;
                        // Checking after each digit stops the uint32_t from wrapping on long
                        // inputs. For example, "65536" fails on its last digit.
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            if (port > 65535) return err(kInvalidPort);
                        }
                        if (default_port(url.scheme) == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return err(kInvalidPort);
                }
                break;

            case State::File:
                url.scheme = "file";
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(in, static_cast<size_t>(p))) {
                            shorten_path(url);
                        } else {
                            url.path.clear();
                        }
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_windows_drive_letter(in, static_cast<size_t>(p)) &&
                            !base->path.empty() && is_windows_drive_letter(base->path[0], true)) {
                            url.path.push_back(base->path[0]);
                        }
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    std::string ascii;
                    // Both '|' and ':' are accepted here; Path normalizes the segment to ':' when
                    // it is pushed.
                    bool drive = buffer.size() == 2 && is_ascii_alpha(buffer[0]) &&
                                 (buffer[1] == ':' || buffer[1] == '|');
                    if (drive) {
                        // A drive letter is no host: it stays in the buffer as the first path segment.
                        path_buffer = {static_cast<char>(buffer[0]), static_cast<char>(buffer[1])};
                        buffer.clear();
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host.ok()) return std::move(host).take_error();
                        // "localhost" is stored as the empty host.
                        url.host = *host == "localhost" ? std::string() : std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += c;
                }
                break;

            case State::PathStart:
                // For special schemes, exactly one leading slash or backslash is consumed; further
                // ones become empty segments.
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path: {
                const bool slash = c == '/' || (special && c == '\\');
                if (c == kEof || slash || c == '?' || c == '#') {
                    // ".." pops the previous segment. When it is not followed by a slash, an empty
                    // segment is pushed, so "/a/b/.." ends as "/a/" rather than "/a". At the root,
                    // the pop has nothing to remove.
                    if (is_double_dot(path_buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(path_buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        // Only the first segment of a file URL is normalized from "C|" to "C:".
                        if (url.scheme == "file" && url.path.empty() &&
                            is_windows_drive_letter(path_buffer)) {
                            path_buffer[1] = ':';
                        }
                        url.path.push_back(std::move(path_buffer));
                    }
                    path_buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    append_encoded(path_buffer, c, EncodeSet::Path);
                }
                break;
            }

            case State::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    // An opaque path is encoded with the narrowest set and never split into
                    // segments.
                    append_encoded(url.opaque, c, EncodeSet::C0Control);
                }
                break;

            case State::Query:
                // The output encoding is always UTF-8, so each code point can be encoded as it comes.
                if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Special and non-special schemes differ in which characters of the query get
                    // encoded.
                    append_encoded(*url.query, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case State::Fragment:
                if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::Fragment);
                break;
        }
        // Stops only once p has reached the end, so states that rewind with `--p` at the end still
        // get their turn at kEof.
        if (p >= n) break;
    }
    return url;
}

}  // namespace

// Lays a record out as its serialization and records where each component lies.
struct UrlBuilder {
    // Records each component's offsets while appending it. Clamping in `pos` keeps every offset
    // below npos, the marker for an absent query or fragment. A serialization that long is
    // rejected at the end anyway.
    static Result<Url> build(Record& r) {
        Url u;
        std::string& h = u.href_;
        auto pos = [&h] { return static_cast<uint32_t>(std::min<size_t>(h.size(), Url::npos - 1)); };
        h = r.scheme;
        u.scheme_end_ = pos();
        h += ':';
        // Without a host, the userinfo slices are empty ranges just after the colon, so username()
        // and password() return "".
        u.user_begin_ = u.user_end_ = u.pass_begin_ = u.pass_end_ = pos();
        if (r.host) {
            h += "//";
            u.user_begin_ = u.user_end_ = u.pass_begin_ = u.pass_end_ = pos();
            // Credentials are written only if one is non-empty. The ':' appears only with a
            // non-empty password, so username "u" with no password serializes as "u@".
            if (!r.username.empty() || !r.password.empty()) {
                h += r.username;
                u.user_end_ = u.pass_begin_ = u.pass_end_ = pos();
                if (!r.password.empty()) {
                    h += ':';
                    u.pass_begin_ = pos();
                    h += r.password;
                    u.pass_end_ = pos();
                }
                h += '@';
            }
            u.host_begin_ = pos();
            h += *r.host;
            u.host_end_ = pos();
            // The port lies outside the component slices, which is why it is kept separately in
            // port_.
            if (r.port) h += ':' + std::to_string(*r.port);
        } else {
            u.host_begin_ = u.host_end_ = pos();
            // Without a host, a path starting with an empty segment would read as an authority.
            if (!r.opaque_path && r.path.size() > 1 && r.path[0].empty()) h += "/.";
        }
        u.path_begin_ = pos();
        h += serialize_path(r);
        if (r.query) {
            u.query_begin_ = pos();
            h += '?';
            h += *r.query;
        }
        if (r.fragment) {
            u.fragment_begin_ = pos();
            h += '#';
            h += *r.fragment;
        }
        if (h.size() >= Url::npos) return err(kOverflow);
        u.port_ = r.port;
        u.has_host_ = r.host.has_value();
        u.opaque_path_ = r.opaque_path;
        return u;
    }
};

Result<Url> Url::parse(std::string_view input, const Url* base) {
    // Rejecting inputs of npos bytes or more up front keeps the uint32_t offsets meaningful.
    if (input.size() >= npos) return err(kOverflow);
    auto record = run_parser(input, base);
    if (!record.ok()) return std::move(record).take_error();
    return UrlBuilder::build(*record);
}

uint32_t Url::path_end() const {
    // The path runs up to the '?', else the '#', else the end.
    if (query_begin_ != npos) return query_begin_;
    if (fragment_begin_ != npos) return fragment_begin_;
    return static_cast<uint32_t>(href_.size());
}

std::optional<std::string> Url::host() const {
    // Separates "no host" (nullopt) from an empty host (""); hostname() alone cannot tell them
    // apart.
    if (!has_host_) return std::nullopt;
    return hostname();
}

std::optional<uint16_t> Url::port_or_known_default() const {
    if (port_) return port_;
    return default_port(scheme());
}

std::optional<std::string> Url::query() const {
    if (query_begin_ == npos) return std::nullopt;
    uint32_t end = fragment_begin_ != npos ? fragment_begin_ : static_cast<uint32_t>(href_.size());
    return std::string(slice(query_begin_ + 1, end));
}

std::optional<std::string> Url::fragment() const {
    if (fragment_begin_ == npos) return std::nullopt;
    return href_.substr(fragment_begin_ + 1);
}

std::string Url::search() const {
    auto q = query();
    // An empty query gives "" rather than "?", as does a missing one.
    return q && !q->empty() ? "?" + *q : std::string();
}

std::string Url::hash() const {
    auto f = fragment();
    return f && !f->empty() ? "#" + *f : std::string();
}

bool Url::is_special() const { return is_special_scheme(scheme()); }

Origin Url::origin() const {
    std::string_view s = scheme();
    if (s == "blob") {
        // A blob URL's origin is that of the URL it wraps, when that is a web URL.
        auto inner = Url::parse(pathname());
        if (inner.ok() && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return Origin::opaque();
    }
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
        // port_ already has the default port removed by the parser.
        return Origin::tuple(std::string(s), hostname(), port_);
    }
    return Origin::opaque();
}

Origin Origin::opaque() { return Origin(); }

Origin Origin::tuple(std::string scheme, std::string host, std::optional<uint16_t> port) {
    Origin o;
    o.opaque_ = false;
    o.scheme_ = std::move(scheme);
    o.host_ = std::move(host);
    // A port equal to the scheme's default is the same origin as no port at all.
    o.port_ = port && default_port(o.scheme_) == *port ? std::nullopt : port;
    return o;
}

std::string Origin::serialize() const {
    if (opaque_) return "null";
    std::string out = scheme_ + "://" + host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
}

bool Origin::same_origin(const Origin& other) const {
    // Because operator== calls this, an opaque origin compares unequal even to itself.
    if (opaque_ || other.opaque_) return false;
    return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
}

}  // namespace shell
