#include "shell/base/utf8.hpp"

namespace shell {
namespace {

// The sequence that starts at `i`: how many bytes it takes and whether they form a whole, valid
// character. An ill-formed one takes its maximal valid prefix, or the one byte when there is none.
struct Sequence {
    size_t length;
    bool valid;
};

Sequence sequence_at(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return {1, true};
    // Length of the sequence and the range its second byte must lie in (Unicode table 3-7).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) return {1, false};
    size_t k = 1;
    while (k < len && i + k < s.size()) {
        const unsigned char c = byte(i + k);
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (c < min || c > max) break;
        ++k;
    }
    return {k, k == len};
}

// The code point of a valid sequence.
char32_t code_point(std::string_view s, size_t i, size_t length) {
    static constexpr unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = static_cast<unsigned char>(s[i]) & LEAD_MASK[length];
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
    static const std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Sequence seq = sequence_at(s, i);
        if (seq.valid)
            out.append(s.substr(i, seq.length));
        else
            out.append(REPLACEMENT);
        i += seq.length;
    }
    return out;
}

bool is_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const Sequence seq = sequence_at(s, i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::u32string decode_utf8_lossy(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Sequence seq = sequence_at(s, i);
        out += seq.valid ? code_point(s, i, seq.length) : char32_t{0xFFFD};
        i += seq.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace shell
