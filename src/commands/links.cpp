#include "src/commands/links.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "shell/base/os_error.hpp"
#include "shell/url/url.hpp"
#include "src/commands/opener.hpp"

namespace vintrel {
namespace {

constexpr const char* NOT_FOUND = "the recording file was not found on this computer";

shell::Result<std::string> canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return shell::os_error(errno);
    std::string out = resolved;
    std::free(resolved);
    return out;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Whole components: /data/rec2/x is not inside /data/rec.
bool lies_within(std::string_view path, std::string_view root) {
    const auto p = components(path);
    const auto r = components(root);
    if (r.size() > p.size()) return false;
    for (size_t i = 0; i < r.size(); ++i)
        if (p[i] != r[i]) return false;
    return true;
}

}  // namespace

shell::Status open_url(const std::string& url) {
    auto parsed = shell::Url::parse(url);
    if (!parsed.ok()) return std::move(parsed).take_error();
    const std::string_view scheme = parsed->scheme();
    if (scheme != "http" && scheme != "https" && scheme != "mailto")
        return shell::err("not a web or mail link: " + url);
    return start_opener(parsed->href());
}

shell::Result<std::string> resolve_recording(const std::string& root, const std::string& rel) {
    if (root.empty() || root.front() != '/')
        return shell::err("the recordings folder is not an absolute path");
    auto canon_root = canonical(root);
    if (!canon_root.ok()) return shell::err("recordings folder: " + canon_root.error());

    std::string candidate = *canon_root;
    for (std::string_view piece : components(rel)) {
        if (candidate.back() != '/') candidate += '/';
        candidate += piece;
    }
    auto file = canonical(candidate);
    if (!file.ok()) return shell::err(NOT_FOUND);
    struct stat st {};
    if (!lies_within(*file, *canon_root) || ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return shell::err(NOT_FOUND);
    return std::move(*file);
}

shell::Status reveal_file(const std::string& root, const std::string& rel) {
    auto file = resolve_recording(root, rel);
    if (!file.ok()) return std::move(file).take_error();
    const size_t slash = file->rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : file->substr(0, slash);
    return start_opener(folder);
}

}  // namespace vintrel
