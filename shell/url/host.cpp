// Host parsing: IPv6 literals, opaque hosts of non-special schemes, domains (through IDNA) and the
// IPv4 forms that browsers accept (decimal, octal and hex parts, fewer than four parts).
#include "shell/url/host.hpp"

#include "shell/url/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace shell::url_detail {

namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers pass only characters that passed is_ascii_hex; the last return covers 'A' to 'F'.
int hex_value(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return static_cast<int>(c - 'A' + 10);
}

// Rejected in opaque hosts directly, and in domains through is_forbidden_domain_code_point.
bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Domains additionally refuse every C0 control, '%' and DEL.
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv6 ------------------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::u32string_view in) {
    // Eight 16-bit pieces, zero-initialised, so the gap left by "::" already holds zeros when the
    // pieces after it are moved to the end.
    std::array<uint16_t, 8> address{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    // Reads past the end return the sentinel, so lookahead such as at(p + 1) never indexes out of
    // range; kEof holds the same value.
    auto at = [&](size_t i) -> char32_t { return i < in.size() ? in[i] : char32_t(0xFFFFFFFF); };
    constexpr char32_t kEof = 0xFFFFFFFF;
    const Error fail = err(kInvalidIpv6);

    // A leading colon must be "::". The piece index then moves to 1 and compress records where the
    // zero run sits.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return fail;
        // A colon at the start of a piece means "::" in the middle; only one compression is
        // allowed.
        if (at(p) == ':') {
            if (compress) return fail;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        // At most four hex digits. A fifth is neither '.', ':' nor the end, so it fails at the
        // check below.
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // The digits just read were the start of a dotted IPv4 part, so p rewinds to reparse them
        // as decimal.
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return fail;
            p -= length;
            // The IPv4 part needs two free pieces, so it may start no later than piece 6.
            if (piece > 6) return fail;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    // Every number after the first must follow a '.', and there are at most four
                    // numbers.
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail;
                    }
                }
                if (!is_ascii_digit(at(p))) return fail;
                while (is_ascii_digit(at(p))) {
                    unsigned number = at(p) - '0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return fail;
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return fail;
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail;
            // The inner loop ran to the end of the input, so nothing may follow the IPv4 part.
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A trailing single colon, as in "1:2:", fails.
            if (at(p) == kEof) return fail;
        } else if (at(p) != kEof) {
            return fail;
        }
        address[piece] = static_cast<uint16_t>(value);
        ++piece;
    }
    // Moves the pieces written after compress to the end, from the back. Example "::1": compress =
    // 1 and piece = 2, so one swap puts the 1 into address[7] and zero into address[1].
    if (compress) {
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail;
    }

    // Serialize: the first longest run of two or more zero pieces becomes "::".
    std::optional<size_t> best;
    // Starting at 1 means only runs of two or more zeros compress. The strict '>' keeps the first
    // of several equal runs.
    size_t best_len = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    static constexpr char kHex[] = "0123456789abcdef";
    bool ignore0 = false;
    // Once "::" is written, ignore0 skips the rest of that zero run. A run starting mid-address
    // writes a single ':' because the previous piece already added its own.
    for (size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (best && *best == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        uint16_t v = address[i];
        bool started = false;
        // Prints the piece without leading zeros. shift == 0 ensures a zero piece still prints
        // "0"; 0x0102 prints "102".
        for (int shift = 12; shift >= 0; shift -= 4) {
            int digit = (v >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// --- IPv4 ------------------------------------------------------------------------------------------

// One dot-separated part: decimal, "0x" hex or "0" octal. nullopt when it is not a number.
// Values beyond 2^32 are clamped: the caller only needs to know they are too large.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
    // An empty part is not a number; parse_ipv4 then fails, and ends_in_a_number returns false.
    if (in.empty()) return std::nullopt;
    unsigned radix = 10;
    // "0x" alone leaves no digits and yields 0. A lone "0" stays decimal, since octal needs at
    // least two characters.
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    for (char ch : in) {
        unsigned d;
        if (ch >= '0' && ch <= '9') {
            d = static_cast<unsigned>(ch - '0');
        } else if (radix == 16 && is_ascii_hex(static_cast<unsigned char>(ch))) {
            d = static_cast<unsigned>(hex_value(static_cast<unsigned char>(ch)));
        } else {
            return std::nullopt;
        }
        // Rejects digits outside the radix, such as '8' in an octal part; letters pass only in
        // radix 16.
        if (d >= radix) return std::nullopt;
        value = value * radix + d;
        // Clamping to 2^32 + 1 keeps value * 16 far below 2^64. Any clamped value still fails both
        // range checks in parse_ipv4.
        if (value > (uint64_t{1} << 32)) value = (uint64_t{1} << 32) + 1;
    }
    return value;
}

// Always returns at least one part. Consecutive dots give empty parts, and a trailing dot gives an
// empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing empty label is ignored. A string that splits into a single empty part, i.e. an
    // empty string, is not a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // A last label made only of decimal digits counts as numeric even when too large, so
    // parse_ipv4 rejects the host instead of it passing as a domain.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view in) {
    auto parts = split_dots(in);
    // One trailing dot is allowed, as in "1.2.3.4.".
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return err(kInvalidIpv4);
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return err(kInvalidIpv4);
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return err(kInvalidIpv4);
    }
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return err(kInvalidIpv4);
    uint64_t ipv4 = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// --- Domains ---------------------------------------------------------------------------------------

bool is_ascii(std::string_view s) {
    for (unsigned char ch : s) {
        if (ch >= 0x80) return false;
    }
    return true;
}

void ascii_lower(std::string& s) {
    for (char& ch : s) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
}

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
           (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

// UTS #46 ToASCII with the standard's options (non-transitional, no hyphen or STD3 checks, no DNS
// length limits). libidn2 also enforces hyphen rules and IDNA2008's narrower repertoire, so only labels
// that need IDNA processing (non-ASCII ones and "xn--" ones, which must decode validly) are handed to it;
// plain ASCII labels are lower-cased here, which is all the standard does to them.
Result<std::string> domain_to_ascii(std::string domain) {
    // The full-width and ideographic full stops map to '.', so they separate labels too.
    std::vector<std::string> labels;
    std::string current;
    for (char32_t c : decode_utf8_lossy(domain)) {
        if (c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
            labels.push_back(std::move(current));
            current.clear();
        } else {
            append_utf8(current, c);
        }
    }
    labels.push_back(std::move(current));

    std::string out;
    for (size_t i = 0; i < labels.size(); ++i) {
        std::string& label = labels[i];
        if (i > 0) out += '.';
        // Plain ASCII labels skip libidn2 entirely and are only lower-cased.
        if (is_ascii(label) && !starts_with_ace_prefix(label)) {
            ascii_lower(label);
            out += label;
            continue;
        }
        // ASCII "xn--" labels are lower-cased before libidn2 checks that they decode validly.
        if (is_ascii(label)) ascii_lower(label);
        char* converted = nullptr;
        int rc = idn2_to_ascii_8z(label.c_str(), &converted, IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK) {
            idn2_free(converted);
            return err(kIdnaError);
        }
        out += converted;
        idn2_free(converted);
    }
    // An empty conversion result is reported as an empty host, not as an IDNA error.
    if (out.empty()) return err(kEmptyHost);
    return out;
}

}  // namespace

// Bracketed input is IPv6. Opaque hosts only reject forbidden code points and percent-encode
// controls and non-ASCII. Domains are percent-decoded, checked, converted through IDNA, checked
// again, and parsed as IPv4 when the last label is numeric.
Result<std::string> parse_host(std::u32string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        // "[]" reaches parse_ipv6 as empty input and fails there, because zero pieces were read
        // without "::".
        if (input.back() != ']') return err(kInvalidIpv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (opaque) {
        std::string out;
        for (char32_t c : input) {
            if (is_forbidden_host_code_point(c)) return err(kInvalidDomainChar);
            append_encoded(out, c, EncodeSet::C0Control);
        }
        return out;
    }
    // Checked only after the opaque branch, so an empty opaque host is returned as empty text.
    if (input.empty()) return err(kEmptyHost);

    std::string utf8;
    for (char32_t c : input) append_utf8(utf8, c);
    std::string decoded = percent_decode(utf8);
    // The UTF-8 round trip replaces invalid sequences that percent-decoding may have produced.
    std::u32string domain = decode_utf8_lossy(decoded);
    // A single leading U+FEFF is dropped before any check.
    if (!domain.empty() && domain.front() == 0xFEFF) domain.erase(0, 1);

    // ASCII code points pass through IDNA unchanged apart from case, so a forbidden one means failure
    // whatever IDNA would say; reporting it first gives the more precise text.
    for (char32_t c : domain) {
        if (c < 0x80 && is_forbidden_domain_code_point(c)) return err(kInvalidDomainChar);
    }
    std::string domain_utf8;
    for (char32_t c : domain) append_utf8(domain_utf8, c);
    auto ascii = domain_to_ascii(std::move(domain_utf8));
    if (!ascii.ok()) return ascii;
    // The IDNA output is checked again: any byte at or above 0x80, or any forbidden domain code
    // point, fails.
    for (unsigned char ch : *ascii) {
        if (ch >= 0x80 || is_forbidden_domain_code_point(ch)) return err(kInvalidDomainChar);
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// --- Encoding helpers ------------------------------------------------------------------------------

bool in_encode_set(char32_t c, EncodeSet set) {
    // Controls, DEL and every non-ASCII code point are encoded in every set. SpecialQuery and Path
    // extend Query, and Userinfo extends Path.
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return in_encode_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
                   c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    // Reached only for a value outside the listed sets; such a code point is encoded.
    return true;
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
    // Code points left unencoded are in 0x20 to 0x7E, so the narrowing cast keeps them intact.
    if (!in_encode_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    // Each UTF-8 byte becomes %XX with uppercase hex, so U+00E9 is written as "%C3%A9".
    for (unsigned char b : bytes) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
}

}  // namespace shell::url_detail

namespace shell {

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // A '%' not followed by two hex digits is copied as is, so "%4" stays "%4" and "%41"
        // becomes "A". Decoded bytes need not form valid UTF-8; parse_host decodes them lossily
        // afterwards.
        if (in[i] == '%' && i + 2 < in.size() &&
            url_detail::is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
            url_detail::is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(url_detail::hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                     url_detail::hex_value(static_cast<unsigned char>(in[i + 2])));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

}  // namespace shell
