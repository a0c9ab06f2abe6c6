// Reading a page call's body: the call while its body comes in, the bounds it is read within, the parts of
// an upload spilled to their file as they arrive, and the turns of the loop it is read in. Shared between
// the core's own sources; never included outside shell/core.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/acl/acl.hpp"
#include "shell/base/glib.hpp"
#include "shell/base/result.hpp"
#include "shell/core/body_file.hpp"
#include "shell/core/call_life.hpp"
#include "shell/core/upload.hpp"

namespace shell {

struct AppInner;

// A call from its arrival until its body is read and it is handed on.
struct PendingCall {
    std::weak_ptr<AppInner> app;
    std::shared_ptr<RequestRef> req;
    std::string command;
    std::map<std::string, std::string> headers;
    std::string origin;
    bool local = false;
    acl::Origin acl_origin;
    std::string window_label;
    std::string body;  // capacity reserved ahead; the first `filled` bytes are read
    size_t filled = 0;
    size_t limit = SIZE_MAX;                 // more bytes than this fail the call
    std::optional<std::uint64_t> announced;  // the length the call announced for its body
    bool sized = false;                      // room for the announced length is reserved in `body`
    glib::Object<GInputStream> stream;       // released as soon as the body is read
    // A part of an upload: its bytes pass through `body` on their way to the upload's file. Letting it
    // go unended drops the upload.
    std::unique_ptr<UploadPart> part;
    std::shared_ptr<BodyFile> body_file;  // the whole body of a completed upload
    size_t json_bound = 0;                // a JSON body: the most bytes it may have; more are not read
    bool byte_array = false;  // a JSON body of a command that takes bytes: an array is read as its bytes
    std::shared_ptr<CallLife> life;
    // Where the call goes once its body is read (a part with more to follow is acknowledged instead).
    void (*read)(std::unique_ptr<PendingCall>) = nullptr;
};

// Whether the body is raw bytes rather than JSON arguments.
bool is_raw_body(const std::map<std::string, std::string>& headers);

// Sets the bounds the body is read within, from its headers: a part of an upload joins its upload (files
// for it go in `spool_folders`), a JSON body gets its bound (`takes_bytes`: the command also takes a JSON
// array of byte values), an announced length is reserved. An error refuses the call.
Status plan_body(PendingCall& p, bool takes_bytes, const std::vector<std::filesystem::path>& spool_folders);

// Reads the body from the stream (none: an empty body) and hands the call on to `p->read`, or refuses it.
void read_body(std::unique_ptr<PendingCall> p, glib::Object<GInputStream> stream);

}  // namespace shell
