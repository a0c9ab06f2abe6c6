// A large request body kept in a file rather than in the program's memory. The file has no name while it
// is being filled, so nothing is left behind when the body is dropped, the call fails or the program
// ends, however it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/base/result.hpp"

namespace shell {

class BodyFile {
public:
    // An unnamed file in the first of `folders` (created as needed) that is on a disk and has `room`
    // bytes free; a folder on a RAM-backed file system is passed over. When a disk folder was found but
    // none had room, the system's "No space left on device"; when no disk folder serves at all, an
    // anonymous file in memory.
    static Result<std::shared_ptr<BodyFile>> create(const std::vector<std::filesystem::path>& folders,
                                                    std::uint64_t room = 0);

    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    // Writes the bytes at `offset`, all of them.
    Status write_at(std::uint64_t offset, const char* data, std::size_t n) const;

    // The bytes the body holds: the caller fixes it once all of them are written.
    std::uint64_t size() const { return size_; }
    void set_size(std::uint64_t n) { size_ = n; }

    // All the bytes, read into memory: for a command that needs them there after all.
    Result<std::string> read_all() const;

    // True when the body lives in memory (no disk folder could take it).
    bool in_memory() const { return in_memory_; }
    int fd() const { return fd_; }

    // Makes the body the file at `path`, as shell::save_file does (an existing file keeps its owner,
    // group, mode, links and extended attributes); the kernel copies the bytes. Errors are the operating
    // system's texts.
    Status save_as(const std::string& path) const;

private:
    BodyFile(int fd, bool in_memory) : fd_(fd), in_memory_(in_memory) {}
    Status copy_into(int out) const;

    int fd_;
    bool in_memory_;
    std::uint64_t size_ = 0;
};

}  // namespace shell
