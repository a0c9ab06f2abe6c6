#include "shell/updater/proc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

namespace {

using namespace shell::updater::detail;

// The password hand-over looks at sudo's children every few milliseconds, and any of them may end between
// the open of its /proc file and the read, which then fails (ESRCH): that is a process no longer there,
// never an exception out of the install.
TEST(Proc, AProcessThatEndsBetweenTheOpenAndTheReadIsNoLongerThere) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string self = command_line(::getpid());
    EXPECT_FALSE(self.empty());
    EXPECT_EQ(command_line(child), self);  // a fork runs the same command line
    ASSERT_TRUE(process_stat(child));
    EXPECT_EQ(process_stat(child)->parent, ::getpid());

    const std::string cmdline = "/proc/" + std::to_string(child) + "/cmdline";
    const int fd = ::open(cmdline.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);  // reaped: /proc has nothing more of it

    EXPECT_EQ(read_open_proc_file(fd), std::nullopt);
    ::close(fd);
    EXPECT_EQ(command_line(child), "");
    EXPECT_FALSE(process_stat(child));
    EXPECT_TRUE(children_of(child).empty());
}

}  // namespace
