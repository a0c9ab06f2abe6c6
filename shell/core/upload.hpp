// Large raw bodies that a page sends in several requests, its parts (see page_api.js): the table of
// unfinished uploads, the rules by which they are dropped, the checks every part passes before its bytes
// are written, and the folder where the bytes wait. The bridge hands each part here and gets back either
// an acknowledgement or, with the last part, the whole body. GUI thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/result.hpp"
#include "shell/core/body_file.hpp"

namespace shell {

// At most this many unfinished uploads at once, over all windows: each holds a file and a descriptor.
inline constexpr size_t MAX_UNFINISHED_UPLOADS = 8;
// At most this many of them from one page (a window and an origin), so that a page cannot hold every
// place. A page at its share is refused another until one of its uploads ends; an upload is never given
// up to make room unless its page abandoned it. The page API opens no more than this many at once from a
// frame and keeps its further calls waiting for a place.
inline constexpr size_t MAX_UNFINISHED_PER_PAGE = MAX_UNFINISHED_UPLOADS / 2;

// Which ranges of a body of known size the parts have claimed, and which of those have arrived. A part
// claims its range before any of its bytes is written, so one that would overwrite another part's bytes or
// write past the end is refused while the bytes already there are whole.
class PartRanges {
public:
    explicit PartRanges(std::uint64_t total) : total_(total) {}

    // Claims [offset, offset + length) for a part on its way. Refused when it reaches past the total, when
    // it overlaps a range already claimed, or when the body would be in too many separate pieces.
    Status claim(std::uint64_t offset, std::uint64_t length);
    // The part that claimed [offset, offset + length) has arrived whole.
    void arrived(std::uint64_t offset, std::uint64_t length);

    // True when no claimed part is still on its way and the arrived ones cover exactly [0, total).
    bool complete() const;
    // Claimed parts whose bytes have not all arrived.
    std::size_t in_flight() const { return in_flight_; }
    std::uint64_t total() const { return total_; }

private:
    struct Range {
        std::uint64_t end;
        bool arrived;
    };
    std::map<std::uint64_t, Range> ranges_;  // by start; never overlapping, empty ones never kept
    std::uint64_t total_;
    std::size_t in_flight_ = 0;
};

// The bridge's own headers of an upload part, as the page API script sends them.
struct PartHeaders {
    std::string id;
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool more = false;   // parts follow; without it this part completes the upload
    bool abort = false;  // the page gave up the upload: it ends now, with its file
};

// Reads an upload part's headers (names in lower case). Nothing when the call is not a part; an error
// when some of them are missing, malformed, or carried without the upload's id. An abort carries the
// upload's id alone.
Result<std::optional<PartHeaders>> read_part_headers(const std::map<std::string, std::string>& headers);

// Where a part comes from: a later part must come from where the upload's first part came.
struct UploadCaller {
    std::string window_label;
    std::string command;
    std::string origin;
};

struct Upload;

// One part on its way in. A part let go before end() drops its upload: a body that lost a part can
// never be whole.
class UploadPart {
public:
    UploadPart(std::shared_ptr<Upload> upload, std::uint64_t offset, std::uint64_t length, bool more)
        : upload_(std::move(upload)), offset_(offset), length_(length), more_(more) {}
    ~UploadPart();
    UploadPart(const UploadPart&) = delete;
    UploadPart& operator=(const UploadPart&) = delete;

    // Bytes the part announced.
    std::uint64_t length() const { return length_; }
    // Writes the part's next bytes where they belong in the body; never past the part's own range.
    Status write(const char* data, std::size_t n);
    // All of the part's bytes have been read. A part with more to follow gives null: the upload waits
    // for the rest. The last part gives the whole body, once the parts cover exactly what the first one
    // announced. Anything else is an error, and the upload is dropped with its file.
    Result<std::shared_ptr<BodyFile>> end();

private:
    std::shared_ptr<Upload> upload_;
    std::uint64_t offset_;
    std::uint64_t length_;
    bool more_;
    std::uint64_t written_ = 0;
    bool ended_ = false;
};

// Joins a part to its upload. A part at offset 0 opens the upload, its file in the first of
// `spool_folders` with room for the announced total; a later part continues the upload that the same
// window opened for the same command from the same origin, and may arrive in any order.
Result<std::unique_ptr<UploadPart>> begin_part(const PartHeaders& part, const UploadCaller& caller,
                                               const std::vector<std::filesystem::path>& spool_folders);

// Ends the upload that `part` aborts, if it is still open: a page whose call failed midway (its buffer
// went away) gives its upload back at once. Refused when the upload belongs to another command or origin.
Status abort_upload(const PartHeaders& part, const UploadCaller& caller);

// The folders where an upload's file may wait, in the order they are tried: on the home folder's file
// system, never in memory.
std::vector<std::filesystem::path> spool_folders(std::string_view identifier);

// Unfinished uploads, for tests: how many there are right now.
std::size_t unfinished_uploads();

// Drops the unfinished uploads a window's page was sending: its page is going away.
void drop_uploads_of(const std::string& window_label);

}  // namespace shell
