// How a file that cannot be renamed over can be overwritten in place, or why not: decided once, before
// any byte of the save is written.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "shell/paths/temp_file.hpp"

namespace shell::saving {

// Why a file is written in place rather than replaced by a renamed new file.
enum class InPlaceBecause {
    OtherNames,      // further hard links would keep the old bytes
    FolderLocked,    // no new file can be made in its folder
    IdentityLocked,  // a new file could not take its owner, group, mode, attributes or flags
};

struct OverwritePlan {
    enum class How {
        Reserve,  // the file system keeps blocks in place: its new length is reserved, else grown to
        Clone,    // the new bytes go whole into `temp`, then are cloned over the old ones
        Refuse,   // no safe way: `refusal` says why, in the user's words
        Fail,     // asking failed: `error`
    };
    How how = How::Refuse;
    std::string refusal;
    int error = 0;
    Temp temp;          // for a clone: empty, with the file's inode flags
    int temp_dir = -1;  // the folder `temp` lies in
    bool own_dir = false;

    OverwritePlan() = default;
    OverwritePlan(const OverwritePlan&) = delete;
    OverwritePlan& operator=(const OverwritePlan&) = delete;
    ~OverwritePlan();
};

// Decides how the regular file `fd` (as `st` found it; open for reading at least), named `name` in the
// folder `dir`, is overwritten in place. A clone's temporary file goes in the file's folder, else in
// `spare` where that is a writable folder on the same mount (the program's own spool folder).
void plan_overwrite(int fd, const struct stat& st, int dir, const std::string& name, InPlaceBecause why,
                    const std::filesystem::path& spare, OverwritePlan& plan);

// The refusal's text for a file written in place because of `why`.
std::string refusal_text(InPlaceBecause why);

}  // namespace shell::saving
