#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/semver/semver.hpp"

namespace {

using shell::Version;

Version v(const char* text) {
    auto r = Version::parse(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Version{};
}

TEST(Semver, ParsesPartsAndRoundTrips) {
    const Version a = v("2026.1001.553");
    EXPECT_EQ(a.major, 2026u);
    EXPECT_EQ(a.minor, 1001u);
    EXPECT_EQ(a.patch, 553u);
    EXPECT_TRUE(a.pre.empty());
    EXPECT_TRUE(a.build.empty());

    const Version b = v("1.0.0-alpha.1+exp.sha.5114f85");
    EXPECT_EQ(b.pre, (std::vector<std::string>{"alpha", "1"}));
    EXPECT_EQ(b.build, (std::vector<std::string>{"exp", "sha", "5114f85"}));

    for (const char* text : {"0.0.0", "1.2.3-x-y-z.--", "1.0.0+001", "1.0.0-0.3.7", "1.0.0-rc-1+build-2",
                             "18446744073709551615.0.0"}) {
        EXPECT_EQ(v(text).to_string(), text);
    }
}

TEST(Semver, RejectsMalformedText) {
    for (const char* text : {"",
                             "v1.0.0",
                             "1",
                             "1.0",
                             "1.0.0.0",
                             "01.0.0",
                             "1.02.0",
                             "1.0.03",
                             "1.0.0-",
                             "1.0.0+",
                             "1.0.0-01",
                             "1.0.0-alpha..1",
                             "1.0.0-al_pha",
                             "1.0.0+a..b",
                             " 1.0.0",
                             "1.0.0 ",
                             "1.-1.0",
                             "a.b.c",
                             "18446744073709551616.0.0",
                             "1..0"}) {
        EXPECT_FALSE(Version::parse(text).ok()) << '"' << text << '"';
    }
    EXPECT_EQ(Version::parse("01.0.0").error(), "leading zero in major version number");
}

TEST(Semver, PrecedenceFollowsTheSemVerExamples) {
    // Each is lower than the next.
    const std::vector<const char*> ladder = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                             "1.0.0-beta",   "1.0.0-beta.2",  "1.0.0-beta.11",
                                             "1.0.0-rc.1",   "1.0.0",         "2.0.0",
                                             "2.1.0",        "2.1.1",         "2026.1001.553",
                                             "2026.1001.554"};
    for (std::size_t i = 0; i < ladder.size(); ++i) {
        for (std::size_t j = 0; j < ladder.size(); ++j) {
            const auto expected = i < j   ? std::weak_ordering::less
                                  : i > j ? std::weak_ordering::greater
                                          : std::weak_ordering::equivalent;
            EXPECT_TRUE((v(ladder[i]) <=> v(ladder[j])) == expected) << ladder[i] << " vs " << ladder[j];
        }
    }
}

TEST(Semver, BuildPartsOrderLast) {
    // Each is lower than the next.
    const std::vector<const char*> ladder = {"1.0.0-rc.1+zzz", "1.0.0",     "1.0.0+01",
                                             "1.0.0+1",        "1.0.0+2",   "1.0.0+10",
                                             "1.0.0+10.a",     "1.0.0+exp", "1.0.0+exp.sha.5114f85",
                                             "1.0.1-alpha+9"};
    for (std::size_t i = 0; i + 1 < ladder.size(); ++i)
        EXPECT_LT(v(ladder[i]), v(ladder[i + 1])) << ladder[i] << " vs " << ladder[i + 1];
    EXPECT_TRUE((v("1.0.0+exp.7") <=> v("1.0.0+exp.7")) == 0);
    // Numeric identifiers beyond 64 bits still compare by value.
    EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000"));
    EXPECT_LT(v("1.0.0+99999999999999999999"), v("1.0.0+000100000000000000000000"));
}

}  // namespace
