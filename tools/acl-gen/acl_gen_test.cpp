// Runs the generator on small fixtures: mistakes in the permission data must stop the build, and a good
// fixture must expand the command rule and resolve grants.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test gets a scratch directory named after the process id; TearDown deletes it, so no
// fixture or generated file outlives the test.
class AclGen : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("acl-gen-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return dir_ / name;
    }
    // Exit status of the generator on one manifest and one capability.
    int run(const std::string& manifest, const std::string& capability) {
        // Every call overwrites m.json and c.json, so each run sees only its own manifest and
        // capability. The argument order is OUT.cpp, namespace "ns", capability, manifest, and
        // stderr is discarded.
        const fs::path m = write("m.json", manifest), c = write("c.json", capability);
        const std::string cmd = std::string(ACL_GEN) + " " + (dir_ / "out.cpp").string() + " ns " +
                                c.string() + " " + m.string() + " 2>/dev/null";
        const int status = std::system(cmd.c_str());
        // A generator that did not exit normally reports -1, which still counts as a refusal in
        // the nonzero checks.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output() {
        std::ifstream in(dir_ / "out.cpp");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

// With no grants, any refusal in the first loop comes from the manifest alone.
const std::string kNoGrants = R"({"grants": []})";

TEST_F(AclGen, RefusesBrokenData) {
    const char* manifests[] = {
        R"({"key": "k", "default": ["allow-missing"], "commands": ["a"]})",  // member names nothing
        R"({"key": "k", "commands": ["a", "a"]})",                           // command twice
        R"({"key": "k", "commands": ["a"], "permissions": [{"identifier": "allow-a"}]})",  // clash, no
                                                                                           // "replaces"
        R"({"key": "k", "permissions": [{"identifier": "x", "replaces": true}]})",         // replaces nothing
        R"({"key": "k", "comands": ["a"]})",                                               // misspelt key
        R"({"key": "k", "sets": [{"identifier": "s", "permissions": ["other:default"]}]})",  // unknown
                                                                                             // manifest
        R"({"key": "k", "commands": [)",                                                     // not JSON
    };
    // For example, ["a", "a"] fails because the second "a" generates allow-a again, and an
    // explicit allow-a without "replaces" clashes with the generated one.
    for (const char* m : manifests) EXPECT_NE(run(m, kNoGrants), 0) << m;

    const std::string ok = R"({"key": "k", "default": ["allow-a"], "commands": ["a"]})";
    // Only allow-a and deny-a exist, so the grant's k:allow-b is an unknown permission.
    EXPECT_NE(run(ok, R"({"grants": [{"windows": ["main"], "local": true, "permissions": ["k:allow-b"]}]})"),
              0);
    // With neither "local" nor "remote", the grant's origin group is empty.
    EXPECT_NE(run(ok, R"({"grants": [{"windows": ["main"], "permissions": ["k:default"]}]})"),
              0);  // no origin
}

TEST_F(AclGen, ExpandsRuleAndResolvesGrants) {
    // The key "core:thing" loses its "core:" prefix in command keys, and do_it becomes
    // allow-do-it, which matches the default set member.
    ASSERT_EQ(run(R"({"key": "core:thing", "default": ["allow-do-it"], "commands": ["do_it"]})",
                  R"({"grants": [{"windows": ["main"], "local": true, "remote": ["http://127.0.0.1:*/*"],
                                  "permissions": ["core:thing:default"]}]})"),
              0);
    const std::string out = output();
    EXPECT_NE(out.find(R"("allow-do-it")"), std::string::npos);
    EXPECT_NE(out.find(R"("deny-do-it")"), std::string::npos);
    // The command key keeps the underscore; only permission identifiers use hyphens.
    EXPECT_NE(out.find(R"("plugin:thing|do_it")"), std::string::npos);
    EXPECT_NE(out.find(R"("http://127.0.0.1:*/*")"), std::string::npos);
    EXPECT_NE(out.find("namespace ns {"), std::string::npos);
}

}  // namespace
