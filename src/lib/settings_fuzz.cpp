// Fuzz target for the settings reader: no input may crash it, and whatever it accepts must survive a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/lib/settings.hpp"

// Parses the input, writes the record with write_settings, then parses that text again. It aborts
// when the reread fails or differs, which makes the fuzzer report the input. Only the record is
// compared: write_settings writes no other members, so they take no part in the check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto settings = vintrel::parse_settings(bytes)) {
        std::string text;
        vintrel::write_settings(*settings, text);
        const auto again = vintrel::parse_settings(text);
        if (!again || !(*again == *settings)) {
            std::fprintf(stderr, "written settings do not read back: %s\n", text.c_str());
            std::abort();
        }
    }
    return 0;
}

#ifdef VINTREL_FUZZ_DRIVER
// Without libFuzzer: a deterministic mutation loop over a seed set of valid and invalid files.
#include <random>
#include <vector>

namespace {

std::vector<std::string> seeds() {
    std::vector<std::string> out = {
        "{\n  \"port\": 0,\n  \"keep_awake\": true\n}",
        "{\"port\":9000,\"x\":{\"a\":[1,2.5e-3,{},null],\"b\":\"\\u00e9\\ud800\"},\"keep_awake\":false}",
        "[8383,true]",
        "[]",
        "{}",
        "{\"\\u0070ort\":65535}",
        "{\"port\":01}",
        "{\"port\":9000,\"port\":9000}",
        "{\"x\":\"\xff\xfe\",\"keep_awake\":true}",
        "{\"\xc3\xa9\":[true,false,null,-0.5E+10]}",
        "\xef\xbb\xbf{}",
        " \t\r\n",
        "",
    };
    // 5000 nested brackets inside a skipped value. This exercises the reader's explicit stack at a
    // depth that recursion would not reach.
    out.push_back("{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"port\":1}");
    return out;
}

constexpr char kAlphabetBytes[] =
    "{}[]\":,\\/-+.eE0123456789 \t\r\nabfnrtuxlsport_keep\x00\x1f\x7f\x80\xbf\xc2\xed\xf4\xff";
// sizeof minus one drops the terminating NUL. The explicit length keeps the embedded NUL, where a
// view built from the pointer alone would stop.
constexpr std::string_view kAlphabet(kAlphabetBytes, sizeof kAlphabetBytes - 1);

std::string mutate(std::string s, const std::vector<std::string>& pool, std::mt19937& rng) {
    // Returns a value in [0, n). For n == 0 it returns 0 instead of taking a remainder by zero.
    auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : std::size_t(rng() % n); };
    const int steps = 1 + int(rng() % 4);
    for (int k = 0; k < steps; ++k) {
        const char byte = kAlphabet[pick(kAlphabet.size())];
        switch (rng() % 6) {
            case 0:
                if (!s.empty()) s[pick(s.size())] = byte;
                break;
            case 1:
                // The position can equal s.size(), so a byte may also be appended.
                s.insert(s.begin() + long(pick(s.size() + 1)), byte);
                break;
            case 2:
                // Removes 1 to 4 bytes. erase clamps the count at the end of the string.
                if (!s.empty()) s.erase(pick(s.size()), 1 + pick(4));
                break;
            case 3:
                if (!s.empty()) s.resize(pick(s.size()));
                break;
            case 4: {  // splice another seed in
                const std::string& other = pool[pick(pool.size())];
                // Inserts the tail of another seed from a random offset. An offset equal to its
                // size inserts nothing.
                s.insert(pick(s.size() + 1), other.substr(pick(other.size() + 1)));
                break;
            }
            default:
                if (!s.empty()) {  // repeat a chunk
                    const std::size_t at = pick(s.size());
                    // Duplicates 1 to 8 bytes in place. substr clamps the length at the end of the
                    // string.
                    s.insert(at, s.substr(at, 1 + pick(8)));
                }
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults to 300000 runs. An argument that is not a number gives 0 runs, so only the seeds
    // are tried.
    const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300000;
    const auto pool = seeds();
    // A fixed seed makes every run of the driver repeat the same inputs.
    std::mt19937 rng(20240611u);
    for (const auto& seed : pool) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    }
    for (long n = 0; n < runs; ++n) {
        // Build on earlier mutants now and then, so that changes accumulate.
        static std::string last;
        // On every third run, once an earlier mutant exists, that mutant is mutated further.
        const std::string& base = (n % 3 == 0 && !last.empty()) ? last : pool[rng() % pool.size()];
        std::string input = mutate(base, pool, rng);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        // Only inputs under 8192 bytes are kept as the next base. This bounds the growth that
        // splicing and repeating would otherwise compound.
        if (input.size() < 8192) last = std::move(input);
    }
    std::printf("%ld inputs, no failure\n", runs);
    return 0;
}
#endif
