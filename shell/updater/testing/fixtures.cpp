#include "shell/updater/testing/fixtures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace shell::testing {

TempFolder::TempFolder() {
    std::string templ = (fs::path(::testing::TempDir()) / "updater-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = templ;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, std::string_view content, fs::perms perms) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    fs::permissions(path, perms);
}

std::string base64(std::string_view raw) {
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

MinisignKey::MinisignKey(const fs::path& dir) : dir_(dir), pub_(dir / "key.pub"), sec_(dir / "key.sec") {
    fs::create_directories(dir);
    if (run({VINTREL_MINISIGN, "-G", "-W", "-p", pub_.string(), "-s", sec_.string()}) != 0)
        throw std::runtime_error("minisign -G failed");
    pub_b64_ = base64(read_text(pub_));
}

std::string MinisignKey::sign(std::string_view data, bool legacy, const std::string& trusted_comment) const {
    const auto file = dir_ / "payload";
    const auto sig = dir_ / "payload.minisig";
    write_file(file, data);
    std::vector<std::string> argv{VINTREL_MINISIGN, "-S", "-s",         sec_.string(), "-m",
                                  file.string(),    "-x", sig.string(), "-t",          trusted_comment};
    if (legacy) argv.push_back("-l");
    if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
    return base64(read_text(sig));
}

}  // namespace shell::testing
