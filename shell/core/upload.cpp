#include "shell/core/upload.hpp"

#include <glib.h>

#include <iterator>

#include "shell/core/bridge.hpp"
#include "shell/paths/paths.hpp"

namespace shell {

constexpr const char* UPLOAD_HEADER = "x-shell-upload";
constexpr const char* UPLOAD_TOTAL_HEADER = "x-shell-upload-total";
constexpr const char* UPLOAD_OFFSET_HEADER = "x-shell-upload-offset";
constexpr const char* UPLOAD_MORE_HEADER = "x-shell-upload-more";
constexpr const char* UPLOAD_ABORT_HEADER = "x-shell-upload-abort";
constexpr const char* LENGTH_HEADER = "x-shell-body-length";

// An upload whose next part does not come within this time is dropped: a page that stopped sending
// (it hung, or its script was stopped) must not keep the file and its place in the table. Only a part
// that brings bytes counts: empty parts cannot keep an upload open.
constexpr gint64 UPLOAD_IDLE_LIMIT_US = 60 * G_USEC_PER_SEC;
// What unfinished uploads may hold in memory together, when no disk folder could take them.
constexpr std::uint64_t MAX_UNFINISHED_IN_MEMORY = std::uint64_t(1) << 30;
// Separate pieces a body may be in while its parts arrive. The page API sends parts in order, a few at a
// time, so the pieces that have arrived join up and only a handful are ever apart; the bound keeps a page
// that scatters small parts from growing the table without end.
constexpr std::size_t MAX_SEPARATE_RANGES = 64;
// The longest upload id a page may choose.
constexpr std::size_t MAX_UPLOAD_ID = 64;

constexpr const char* OVERLAP_TEXT = "the upload part overlaps one already received";
constexpr const char* SHORT_TEXT = "the call's body is shorter than announced";
constexpr const char* UNKNOWN_TEXT = "unknown upload";

Status PartRanges::claim(std::uint64_t offset, std::uint64_t length) {
    if (offset > total_ || length > total_ - offset)
        return err("the upload part lies outside the call's body");
    if (length == 0) return {};
    const std::uint64_t end = offset + length;
    auto next = ranges_.lower_bound(offset);
    if (next != ranges_.end() && next->first < end) return err(OVERLAP_TEXT);
    if (next != ranges_.begin() && std::prev(next)->second.end > offset) return err(OVERLAP_TEXT);
    if (ranges_.size() >= MAX_SEPARATE_RANGES) return err("the upload's parts are in too many pieces");
    ranges_.emplace(offset, Range{end, false});
    ++in_flight_;
    return {};
}

void PartRanges::arrived(std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    auto it = ranges_.find(offset);
    if (it == ranges_.end() || it->second.arrived || it->second.end != offset + length) return;
    it->second.arrived = true;
    --in_flight_;
    // Arrived pieces that touch become one, so a body sent in order stays one piece.
    if (auto next = std::next(it);
        next != ranges_.end() && next->second.arrived && next->first == it->second.end) {
        it->second.end = next->second.end;
        ranges_.erase(next);
    }
    if (it != ranges_.begin()) {
        auto prev = std::prev(it);
        if (prev->second.arrived && prev->second.end == it->first) {
            prev->second.end = it->second.end;
            ranges_.erase(it);
        }
    }
}

bool PartRanges::complete() const {
    if (in_flight_ != 0) return false;
    if (total_ == 0) return ranges_.empty();
    return ranges_.size() == 1 && ranges_.begin()->first == 0 && ranges_.begin()->second.end == total_;
}

Result<std::optional<PartHeaders>> read_part_headers(const std::map<std::string, std::string>& headers) {
    auto id = headers.find(UPLOAD_HEADER);
    if (id == headers.end()) {
        // The rest of the set without the id belongs to no upload: a request the page API did not make.
        for (const char* name : {UPLOAD_TOTAL_HEADER, UPLOAD_OFFSET_HEADER, UPLOAD_MORE_HEADER})
            if (headers.count(name)) return err("malformed upload part");
        if (headers.count(UPLOAD_ABORT_HEADER)) return err("malformed upload part");
        return std::optional<PartHeaders>();
    }
    if (auto abort = headers.find(UPLOAD_ABORT_HEADER); abort != headers.end()) {
        if (abort->second != "1" || id->second.empty() || id->second.size() > MAX_UPLOAD_ID)
            return err("malformed upload part");
        PartHeaders part;
        part.id = id->second;
        part.abort = true;
        return std::optional<PartHeaders>(std::move(part));
    }
    auto number = [&](const char* name) -> std::optional<std::uint64_t> {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return parse_body_size(it->second);
    };
    auto total = number(UPLOAD_TOTAL_HEADER);
    auto offset = number(UPLOAD_OFFSET_HEADER);
    auto length = number(LENGTH_HEADER);
    auto more = headers.find(UPLOAD_MORE_HEADER);
    if (id->second.empty() || id->second.size() > MAX_UPLOAD_ID || !total || !offset || !length ||
        (more != headers.end() && more->second != "1"))
        return err("malformed upload part");
    PartHeaders part;
    part.id = id->second;
    part.total = *total;
    part.offset = *offset;
    part.length = *length;
    part.more = more != headers.end();
    return std::optional<PartHeaders>(std::move(part));
}

// An upload between and during its parts. Its bytes go to a file as they arrive, so the program's memory
// holds only the parts in flight.
struct Upload {
    std::string key;
    UploadCaller caller;
    std::shared_ptr<BodyFile> file;
    PartRanges ranges;
    gint64 last_seen = 0;  // monotonic microseconds
    bool dropped = false;  // no longer in the table: its parts fail
};

namespace {

using Table = std::map<std::string, std::shared_ptr<Upload>>;

Table& uploads() {
    static Table all;
    return all;
}

void drop_upload(Table::iterator it) {
    it->second->dropped = true;
    uploads().erase(it);  // the file goes with the last part that still holds it
}

void drop_upload(Upload& u) {
    if (u.dropped) return;
    auto it = uploads().find(u.key);
    if (it != uploads().end() && it->second.get() == &u) drop_upload(it);
    u.dropped = true;
}

guint sweep_source = 0;

// Whether the upload's page stopped sending it: no part on its way and none with bytes for the idle
// limit.
bool abandoned(const Upload& u, gint64 now) {
    return u.ranges.in_flight() == 0 && now - u.last_seen > UPLOAD_IDLE_LIMIT_US;
}

gboolean sweep_idle_uploads(gpointer) {
    const gint64 now = g_get_monotonic_time();
    auto& all = uploads();
    for (auto it = all.begin(); it != all.end();) {
        auto next = std::next(it);
        if (abandoned(*it->second, now)) drop_upload(it);
        it = next;
    }
    if (!all.empty()) return G_SOURCE_CONTINUE;
    sweep_source = 0;
    return G_SOURCE_REMOVE;
}

void watch_idle_uploads() {
    if (sweep_source == 0) sweep_source = g_timeout_add_seconds(5, sweep_idle_uploads, nullptr);
}

bool same_page(const UploadCaller& a, const UploadCaller& b) {
    return a.window_label == b.window_label && a.origin == b.origin;
}

// Whether one more upload of `caller` fits. Only an upload its page abandoned is given up to make room
// (the sweep would drop it anyway): one that is live may be waiting between two parts for its turn in the
// page (frames of one origin share the page's places, and each frame's page API sees only its own calls),
// and giving it up would fail a save the page is still sending.
bool make_room_for(const UploadCaller& caller) {
    auto& all = uploads();
    const gint64 now = g_get_monotonic_time();
    size_t of_page = 0;
    for (auto it = all.begin(); it != all.end();) {
        auto next = std::next(it);
        if (abandoned(*it->second, now))
            drop_upload(it);
        else if (same_page(it->second->caller, caller))
            ++of_page;
        it = next;
    }
    return of_page < MAX_UNFINISHED_PER_PAGE && all.size() < MAX_UNFINISHED_UPLOADS;
}

// Opens an upload at its first part: a new file, within the bounds on unfinished uploads.
Result<std::shared_ptr<Upload>> open_upload(std::string key, const PartHeaders& part,
                                            const UploadCaller& caller,
                                            const std::vector<std::filesystem::path>& spool_folders) {
    auto& all = uploads();
    PartRanges ranges(part.total);
    if (Status st = ranges.claim(part.offset, part.length); !st.ok()) return std::move(st).take_error();
    if (!make_room_for(caller)) return err("too many unfinished uploads");
    std::uint64_t in_memory = 0;
    for (auto& [_, u] : all)
        if (u->file->in_memory()) in_memory += u->ranges.total();
    auto file = BodyFile::create(spool_folders, part.total);
    if (!file.ok()) return std::move(file).take_error();
    if ((*file)->in_memory() && in_memory != 0 && in_memory + part.total > MAX_UNFINISHED_IN_MEMORY)
        return err("too many unfinished uploads");
    auto u = std::make_shared<Upload>(Upload{std::move(key), caller, std::move(*file), std::move(ranges)});
    all[u->key] = u;
    watch_idle_uploads();
    return u;
}

}  // namespace

UploadPart::~UploadPart() {
    if (!ended_) drop_upload(*upload_);
}

Status UploadPart::write(const char* data, std::size_t n) {
    if (upload_->dropped) return err(UNKNOWN_TEXT);
    if (n > length_ - written_) return err("the call's body is longer than announced");
    Status st = upload_->file->write_at(offset_ + written_, data, n);
    written_ += n;
    return st;
}

Result<std::shared_ptr<BodyFile>> UploadPart::end() {
    ended_ = true;
    Upload& u = *upload_;
    if (length_ != 0) u.last_seen = g_get_monotonic_time();
    if (u.dropped) return err(UNKNOWN_TEXT);
    if (written_ != length_) {
        drop_upload(u);
        return err(SHORT_TEXT);
    }
    u.ranges.arrived(offset_, length_);
    if (more_) return std::shared_ptr<BodyFile>();
    drop_upload(u);  // the last part ends the upload, whole or not
    if (!u.ranges.complete()) return err(SHORT_TEXT);
    u.file->set_size(u.ranges.total());
    return u.file;
}

Result<std::unique_ptr<UploadPart>> begin_part(const PartHeaders& part, const UploadCaller& caller,
                                               const std::vector<std::filesystem::path>& spool_folders) {
    std::string key = caller.window_label + "\n" + part.id;
    auto& all = uploads();
    auto it = all.find(key);
    std::shared_ptr<Upload> u;
    if (part.offset == 0) {
        // A first part for an upload already open would write over its bytes.
        if (it != all.end()) {
            drop_upload(it);
            return err(OVERLAP_TEXT);
        }
        auto opened = open_upload(std::move(key), part, caller, spool_folders);
        if (!opened.ok()) return std::move(opened).take_error();
        u = std::move(*opened);
    } else {
        if (it == all.end()) return err(UNKNOWN_TEXT);
        u = it->second;
        if (u->caller.command != caller.command || u->caller.origin != caller.origin ||
            u->ranges.total() != part.total)
            return err("the upload part does not continue its upload");
        if (Status st = u->ranges.claim(part.offset, part.length); !st.ok()) {
            drop_upload(it);
            return std::move(st).take_error();
        }
    }
    if (part.offset == 0 || part.length != 0) u->last_seen = g_get_monotonic_time();
    return std::make_unique<UploadPart>(std::move(u), part.offset, part.length, part.more);
}

Status abort_upload(const PartHeaders& part, const UploadCaller& caller) {
    auto& all = uploads();
    auto it = all.find(caller.window_label + "\n" + part.id);
    if (it == all.end()) return {};  // already ended: its last part was refused, or it was dropped
    if (it->second->caller.command != caller.command || it->second->caller.origin != caller.origin)
        return err("the upload part does not continue its upload");
    drop_upload(it);
    return {};
}

std::vector<std::filesystem::path> spool_folders(std::string_view identifier) {
    std::vector<std::filesystem::path> out;
    if (auto cache = paths::cache_dir(identifier); cache.ok()) out.push_back(*cache / "uploads");
    if (auto data = paths::data_dir(identifier); data.ok()) out.push_back(*data / "uploads");
    return out;
}

std::size_t unfinished_uploads() { return uploads().size(); }

void drop_uploads_of(const std::string& window_label) {
    auto& all = uploads();
    for (auto it = all.begin(); it != all.end();) {
        auto next = std::next(it);
        if (it->second->caller.window_label == window_label) drop_upload(it);
        it = next;
    }
}

}  // namespace shell
