#include "shell/paths/overwrite_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shell/paths/file_identity.hpp"
#include "shell/paths/overwrite_room.hpp"

namespace shell::saving {
namespace {

// A temporary file for a clone over the file `fd`: in its folder `dir`, or in `spare` where the folder
// cannot be written and `spare` lies on the file's mount. 0, or the error of the file's folder.
int make_clone_temp(int fd, int dir, const std::string& name, const std::filesystem::path& spare,
                    OverwritePlan& plan) {
    const int e = make_temp(dir, name, 0600, plan.temp);
    if (e == 0) {
        plan.temp_dir = dir;
        return 0;
    }
    if ((e != EACCES && e != EPERM && e != EROFS) || spare.empty()) return e;
    const int folder = ::open(spare.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return e;
    const std::uint64_t mount = mount_id(fd);
    if (mount == 0 || mount != mount_id(folder) || make_temp(folder, name, 0600, plan.temp) != 0) {
        ::close(folder);
        return e;
    }
    plan.temp_dir = folder;
    plan.own_dir = true;
    return 0;
}

}  // namespace

OverwritePlan::~OverwritePlan() {
    if (temp_dir >= 0) discard(temp_dir, temp);
    if (own_dir) ::close(temp_dir);
}

std::string refusal_text(InPlaceBecause why) {
    switch (why) {
        case InPlaceBecause::OtherNames:
            return "The file has other names (hard links) and cannot be replaced safely on this file "
                   "system; save it under another name";
        case InPlaceBecause::FolderLocked:
            return "The file's folder cannot be written, and the file cannot be replaced safely on this "
                   "file system; save it under another name";
        case InPlaceBecause::IdentityLocked:
            break;
    }
    return "A new file cannot keep this file's owner, mode or attributes, and the file cannot be replaced "
           "safely on this file system; save it under another name";
}

// Where blocks stay in place the room is held in the file itself. Elsewhere only a clone moves the new
// bytes in without new blocks: it needs an empty temporary file on the same mount and a file system
// that clones between two files there, both known before a byte is written.
void plan_overwrite(int fd, const struct stat& st, int dir, const std::string& name, InPlaceBecause why,
                    const std::filesystem::path& spare, OverwritePlan& plan) {
    if (keeping_of(fd, st) == Keeping::InPlace) {
        plan.how = OverwritePlan::How::Reserve;
        return;
    }
    const int e = make_clone_temp(fd, dir, name, spare, plan);
    if (e != 0 && e != EACCES && e != EPERM && e != EROFS) {
        plan.how = OverwritePlan::How::Fail;
        plan.error = e;
        return;
    }
    if (e == 0) {
        // The same inode flags: a file kept without copy-on-write shares blocks only with another such.
        unsigned flags = 0;
        if (read_flags(fd, flags) == 0) (void)carry_flags(plan.temp.fd, flags & CARRIED_FLAGS);
        if (clones_in(plan.temp_dir, plan.temp.fd)) {
            plan.how = OverwritePlan::How::Clone;
            return;
        }
    } else if (why == InPlaceBecause::IdentityLocked) {
        why = InPlaceBecause::FolderLocked;
    }
    plan.how = OverwritePlan::How::Refuse;
    plan.refusal = refusal_text(why);
}

}  // namespace shell::saving
