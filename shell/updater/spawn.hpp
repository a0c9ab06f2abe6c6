// Running the privileged package tools and the password dialogs: argument vectors only (never a shell),
// programs given by path or found on PATH, no descriptor of ours leaking into the child.
//
// Written on posix_spawnp rather than GLib's spawn helpers because the password has to stay in memory we
// own and can wipe: the dialog's output is read straight into a SecretBuffer, with no copy in a library's
// buffers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "shell/base/result.hpp"
#include "shell/updater/interrupt.hpp"

namespace shell::updater::detail {

// A fixed-size buffer for a secret, outside the normal heap (libsodium's guarded allocation) and zeroed
// when it is released.
class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t capacity);
    ~SecretBuffer();
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    char* data() { return data_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    void set_size(std::size_t n) { size_ = n; }
    std::span<const char> view() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// What the caller learns of, or asks for, a child.
struct ChildWatch {
    // The child runs in a process group of its own, which the exit ends (a password dialog).
    Interrupt* ends_with_exit = nullptr;
    // Told the child's id once it runs.
    std::function<void(pid_t)> started;
    // Called every few milliseconds while the child runs, until it returns false.
    std::function<bool(pid_t)> while_running;
};

// Each returns true when the program ran and exited with status 0, false when it ran and failed (or
// was killed), and an error text when it could not be started or awaited. Standard input and output are
// inherited unless stated.
enum class Stdin { Inherit, Null };
// `env` ("NAME=value" each) is set in the child's environment only, over this process's own.
Result<bool> run_program(const std::vector<std::string>& argv, Stdin in = Stdin::Inherit,
                         const ChildWatch& watch = {}, const std::vector<std::string>& env = {});

// Standard output goes into `out` (up to its capacity; anything past that is read and discarded).
Result<bool> run_program_capture(const std::vector<std::string>& argv, SecretBuffer& out,
                                 const ChildWatch& watch = {});

}  // namespace shell::updater::detail
