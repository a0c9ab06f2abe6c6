#include "src/commands/save_download.hpp"

#include <glib.h>

#include "shell/base/glib.hpp"
#include "shell/base/utf8.hpp"
#include "shell/components/dialog.hpp"
#include "shell/core/args.hpp"
#include "shell/paths/save_file.hpp"

namespace vintrel {
namespace {

constexpr const char* FALLBACK_NAME = "download.bin";

}  // namespace

std::string suggested_name(const std::map<std::string, std::string>& headers) {
    auto it = headers.find("x-filename");
    if (it == headers.end()) return FALLBACK_NAME;
    const std::string& value = it->second;
    for (unsigned char c : value)
        if (c != 0x09 && (c < 0x20 || c > 0x7e)) return FALLBACK_NAME;
    if (value.empty()) return value;
    // The dialog resolves a name that holds folders against the folder it shows, so "../x" would save
    // outside it (with no question, for a new file) and "/tmp/x" anywhere: the page names a file, never
    // where it goes.
    std::string last = value.substr(value.rfind('/') + 1);
    if (last.empty() || last == "." || last == "..") return FALLBACK_NAME;
    // The dialog also reads a name that begins with "~" as a home folder ("~root" would save as "/~root",
    // beside root's home): that "~" becomes "_", so the name stays a name in the folder shown.
    if (last[0] == '~') last[0] = '_';
    return last;
}

shell::Result<std::string> file_bytes(std::variant<nlohmann::json, std::string>&& payload) {
    if (payload.index() == 1) return std::move(std::get<1>(payload));
    const nlohmann::json& j = std::get<0>(payload);
    if (!j.is_array()) return shell::err(shell::args::invalid_type(j, "a sequence"));
    std::string out;
    out.reserve(j.size());
    for (const auto& e : j) {
        if (e.is_number_unsigned()) {
            const auto v = e.get<std::uint64_t>();
            if (v > 255) return shell::err(shell::args::invalid_value(e, "u8"));
            out += static_cast<char>(v);
        } else if (e.is_number_integer()) {
            const auto v = e.get<std::int64_t>();
            if (v < 0 || v > 255) return shell::err(shell::args::invalid_value(e, "u8"));
            out += static_cast<char>(v);
        } else {
            return shell::err(shell::args::invalid_type(e, "u8"));
        }
    }
    return out;
}

shell::Result<std::string> url_to_path(std::string_view url) {
    const shell::Error invalid = shell::err("URL is not a valid path");
    // Only a file: URI names a local file: another scheme without a host (trash:///clip.mp4) names
    // something else. GLib's reading also refuses an escaped NUL, which would cut the path short, and an
    // escaped "/".
    const std::string text(url);
    if (text.find('\0') != std::string::npos) return invalid;
    char* host = nullptr;
    shell::glib::Chars path(g_filename_from_uri(text.c_str(), &host, nullptr));
    const shell::glib::Chars hostname(host);
    if (!path) return invalid;
    if (hostname && std::string_view(hostname.get()) != "localhost") return invalid;
    return std::string(path.get());
}

void save_download(const shell::App& app, shell::CommandCall& call) {
    auto responder = call.responder;
    const std::string name = suggested_name(call.headers);
    // A large body arrives in a file; the rest in memory.
    std::shared_ptr<shell::BodyFile> held;
    shell::Result<std::string> bytes = std::string();
    if (auto* file = std::get_if<std::shared_ptr<shell::BodyFile>>(&call.payload)) {
        held = std::move(*file);
    } else if (auto* raw = std::get_if<std::string>(&call.payload)) {
        bytes = std::move(*raw);
    } else {
        bytes = file_bytes(std::move(std::get<nlohmann::json>(call.payload)));
    }
    call.payload = std::string();
    if (!bytes.ok()) {
        responder->reject(bytes.error());
        return;
    }
    auto dialogs = app.state<shell::components::DialogService>();
    if (!dialogs) {
        responder->reject("the dialog service is not available");
        return;
    }
    auto answer = dialogs->save_file(name, responder);
    // A call whose page went meanwhile saves nothing: the page was told the call failed, or nothing.
    if (responder->ended()) return;
    if (!answer.ok()) {
        responder->reject(answer.error());
        return;
    }
    using Kind = shell::components::SaveFileAnswer::Kind;
    std::string path;
    switch (answer->kind) {
        case Kind::Cancelled:
            responder->resolve(nullptr);
            return;
        case Kind::Path:
            path = std::move(answer->value);
            break;
        case Kind::Url: {
            auto local = url_to_path(answer->value);
            if (!local.ok()) {
                responder->reject(local.error());
                return;
            }
            path = std::move(*local);
        }
    }
    shell::Status written = held ? held->save_as(path) : shell::save_file(path, *bytes);
    // Released before the answer travels: the file held goes with its last descriptor.
    held.reset();
    std::string().swap(*bytes);
    if (!written.ok()) {
        responder->reject(written.error());
        return;
    }
    responder->resolve(shell::lossy_utf8(path));
}

}  // namespace vintrel
