// Where a file written at a name lands when the name is a symbolic link: in the folder of the file the
// links lead to, under that file's own name, also where that file does not exist yet.
#pragma once

#include <string>

#include "shell/base/result.hpp"

namespace shell {

struct Landing {
    int folder = -1;  // opened as a path (O_PATH); the caller closes it
    std::string name;
};

// The folder and name where a file written at `name` in the folder `dir` lands: `name` itself where it
// is no symbolic link (or nothing), else where its links lead, followed as the kernel would, under its
// rules for links (a link planted in a shared sticky folder is refused with "Permission denied (os error
// 13)"). A link to nothing lands where it points, relative to the folder it lies in. Errors are the
// operating system's texts ("Too many levels of symbolic links (os error 40)" beyond 40 links, "Is a
// directory (os error 21)" for a link whose text ends in no name).
Result<Landing> link_landing(int dir, const std::string& name);

}  // namespace shell
