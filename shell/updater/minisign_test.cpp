#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "shell/updater/minisign.hpp"
#include "shell/updater/package.hpp"
#include "shell/updater/testing/fixtures.hpp"

namespace {

using namespace shell::testing;
using shell::updater::verify_minisign;

std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                      nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(len);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Decodes a base64 minisign file, lets `edit` change its lines, and encodes it again.
template <class F>
std::string edit_file(const std::string& b64, F edit) {
    auto lines = lines_of(unbase64(b64));
    edit(lines);
    return base64(join(lines));
}

// Replaces the two algorithm bytes at the start of a base64 key or signature line.
std::string with_algorithm(const std::string& line, const char* alg) {
    auto raw = unbase64(line);
    raw[0] = alg[0];
    raw[1] = alg[1];
    return base64(raw);
}

class Minisign : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        ours_ = new MinisignKey(folder_->path / "ours");
        theirs_ = new MinisignKey(folder_->path / "theirs");
    }
    static void TearDownTestSuite() {
        delete ours_;
        delete theirs_;
        delete folder_;
    }
    static inline TempFolder* folder_ = nullptr;
    static inline MinisignKey* ours_ = nullptr;
    static inline MinisignKey* theirs_ = nullptr;
    const std::string package_ = "package bytes of version 2\n";
};

TEST_F(Minisign, SignaturesOfTheMinisignTool) {
    const std::string changed = "package bytes of version 3\n";
    const auto prehashed = ours_->sign(package_);
    const auto legacy = ours_->sign(package_, /*legacy=*/true);
    const auto tampered_comment =
        edit_file(prehashed, [](auto& l) { l[2] = "trusted comment: timestamp:2 file:evil"; });
    const std::string kFailed = "The signature verification failed";
    struct Case {
        const char* what;
        std::string data, signature, expected;  // empty: valid
    } cases[] = {
        {"prehashed", package_, prehashed, ""},
        {"legacy", package_, legacy, ""},
        {"signed by another key", package_, theirs_->sign(package_),
         "The signature was created with a different key than the one provided"},
        {"prehashed, changed after signing", changed, prehashed, kFailed},
        {"legacy, changed after signing", changed, legacy, kFailed},
        {"trusted comment changed", package_, tampered_comment, kFailed},
        {"empty package", "", prehashed, kFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto st = verify_minisign(bytes_of(c.data), c.signature, ours_->public_key_base64());
        if (c.expected.empty()) {
            EXPECT_TRUE(st.ok()) << st.error();
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error(), c.expected);
        }
    }
}

TEST_F(Minisign, UnreadableKeysAndSignatures) {
    const auto sig = ours_->sign(package_);
    const auto key = ours_->public_key_base64();
    const std::string kEncoding = "Invalid encoding in minisign data";
    struct Case {
        const char* what;
        std::string signature, key, expected;
    } cases[] = {
        {"key text is not base64", sig, "RWR*", "Invalid symbol '*', offset 3."},
        {"signature text has broken padding", sig.substr(0, sig.size() - 1), key,
         "Invalid base64 length or padding."},
        {"signature has three lines", edit_file(sig, [](auto& l) { l.pop_back(); }), key, kEncoding},
        {"signature line too short", edit_file(sig, [](auto& l) { l[1].resize(20); }), key, kEncoding},
        {"trusted comment prefix missing", edit_file(sig, [](auto& l) { l[2] = "comment: x"; }), key,
         kEncoding},
        {"global signature not base64", edit_file(sig, [](auto& l) { l[3][5] = '!'; }), key, kEncoding},
        {"signature algorithm unknown", edit_file(sig, [](auto& l) { l[1] = with_algorithm(l[1], "Xy"); }),
         key, "This signature algorithm is not supported by this implementation"},
        {"key algorithm unknown", sig, edit_file(key, [](auto& l) { l[1] = with_algorithm(l[1], "ED"); }),
         "Unexpected signature algorithm"},
        {"key without its comment line", sig, edit_file(key, [](auto& l) { l.erase(l.begin()); }), kEncoding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto st = verify_minisign(bytes_of(package_), c.signature, c.key);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.expected);
    }
}

TEST_F(Minisign, NonUtf8SignatureIsReportedWithItsText) {
    const auto not_text = base64("\xff\xfe untrusted comment");
    const auto st = verify_minisign(bytes_of(package_), not_text, ours_->public_key_base64());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "The signature \"" + not_text + "\" could not be decoded: it is not UTF-8 text");
}

TEST_F(Minisign, CarriageReturnLineEndsAreAccepted) {
    const auto crlf = edit_file(ours_->sign(package_), [](auto& l) {
        for (auto& line : l) line += "\r";
    });
    EXPECT_TRUE(verify_minisign(bytes_of(package_), crlf, ours_->public_key_base64()).ok());
}

TEST_F(Minisign, VerifiedPackageHoldsTheSignedBytes) {
    auto pkg = shell::updater::verify_package(std::string(package_), ours_->sign(package_),
                                              ours_->public_key_base64());
    ASSERT_TRUE(pkg.ok()) << pkg.error();
    EXPECT_EQ(std::string(pkg->bytes().begin(), pkg->bytes().end()), package_);

    auto wrong = shell::updater::verify_package(std::string("other"), ours_->sign(package_),
                                                ours_->public_key_base64());
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "The signature verification failed");
}

TEST(PackageSize, CapIsInclusive) {
    using shell::updater::MAX_PACKAGE_BYTES;
    EXPECT_TRUE(shell::updater::check_package_size(MAX_PACKAGE_BYTES).ok());
    const auto over = shell::updater::check_package_size(MAX_PACKAGE_BYTES + 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(),
              "the update package is too large: 1073741825 bytes, the limit is 1073741824 bytes");
}

}  // namespace
