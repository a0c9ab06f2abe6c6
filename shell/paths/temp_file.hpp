// The temporary file that becomes a saved file's new content: made in a folder, filled and put on the
// disk, named, and discarded on any failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "shell/base/result.hpp"

namespace shell::saving {

// A file in a folder that becomes the new content. Where the file system has them it is unnamed
// (O_TMPFILE) until it is complete and on the disk, so a program killed meanwhile leaves nothing behind.
struct Temp {
    int fd = -1;
    std::string name;  // empty while unnamed
};

// 0 or the error of the close: a file system that reports a failed write only there (NFS, a full quota)
// must not have the save pass. Linux frees the descriptor even when interrupted.
int close_checked(int fd);

// A temporary file for `name` in the folder `dir`, created with `mode` (less the umask, or as the
// folder's default ACL says): 0 or the error. Readable too, as the source of a clone must be.
int make_temp(int dir, const std::string& name, mode_t mode, Temp& temp);

// Gives an unnamed temporary file its hidden name in the folder, just before it is renamed.
int name_temp(int dir, const std::string& name, Temp& temp);

// Gives the complete temporary file the new file's name, never over a file, link or folder that took
// the name meanwhile: 0, or the error (EEXIST, or ENOENT for a folder that went).
int name_new(int dir, const std::string& name, Temp& temp);

// Closes the temporary file and removes its name, if it still has one.
void discard(int dir, Temp& temp);

// Puts the bytes on the disk. A descriptor of something that keeps no bytes (a FIFO, a device that
// cannot sync) has nothing to sync.
int sync_data(int fd);

// Fills the temporary file with the new content and puts it on the disk: nothing of it has a name the
// user sees yet. With `reserve`, its length is reserved first (fallocate), where the file system can.
Status fill_temp(const Temp& temp, std::uint64_t size, const std::function<Status(int)>& fill, bool reserve);

}  // namespace shell::saving
