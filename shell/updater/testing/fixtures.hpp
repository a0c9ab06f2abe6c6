// Fixtures shared by the updater tests: temporary folders, files, and minisign keys made at test time
// with the minisign command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace shell::testing {

namespace fs = std::filesystem;

// A fresh folder under the test temporary directory, removed afterwards.
struct TempFolder {
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    fs::path path;
};

std::vector<std::uint8_t> bytes_of(std::string_view text);
std::string read_text(const fs::path& path);
void write_file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644));
std::string base64(std::string_view raw);

// Runs a program found on PATH (or by path) and returns its exit status.
int run(const std::vector<std::string>& argv);

// The running test program's own path, for tests that run one of their cases again in a child.
std::string self_exe();

// A key pair made with `minisign -G`.
class MinisignKey {
public:
    explicit MinisignKey(const fs::path& dir);
    // base64 of the whole public key file, as the updater configuration holds it
    const std::string& public_key_base64() const { return pub_b64_; }
    // base64 of the whole .minisig file for `data`; prehashed unless `legacy`
    std::string sign(std::string_view data, bool legacy = false,
                     const std::string& trusted_comment = "timestamp:1 file:pkg") const;

private:
    fs::path dir_, pub_, sec_;
    std::string pub_b64_;
};

}  // namespace shell::testing
