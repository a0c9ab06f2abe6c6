#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shell/base/panic.hpp"
#include "shell/updater/spawn.hpp"
#include "shell/updater/testing/install_fixture.hpp"

namespace {

using namespace shell::testing;

// ---- Debian and RPM packages ---------------------------------------------------------------------

const std::string kDeb =
    std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");
const std::string kRpm = std::string("\xED\xAB\xEE\xDB\x03\x00", 6) + std::string(120, 'r');

class SystemPackageInstall : public Install {
protected:
    // Which runs the sudo stand-in wants a password for. WithAThief: always, and before it runs the helper,
    // a process of the user's that it starts holds the password's FIFO open to read it (and to write, so
    // that it is never at the FIFO's end), logging what it reads to "stolen"; an empty password is refused.
    enum class Password { Always, Never, NotForTheTool, WithAThief };

    // A stand-in that logs its name and arguments (a path argument as "<dir>/" and its file name, with the
    // file's content saved beside the log), prints `output` and exits with `status`. The sudo stand-in
    // behaves as a sudo that keeps no timestamp. When `password` wants one for the command (the tool, dpkg
    // or rpm, is its first word), -A runs $SUDO_ASKPASS and takes a line of its output as the password,
    // logged to "sudo.password"; a `status` other than 0 refuses it, after which it asks once more, as
    // sudo does, and logs that answer too; when it wants none, it tries to read the password's FIFO instead.
    // With -A it then runs the command in its place; plain sudo, which has no terminal here, only exits
    // with `status`. The dpkg and rpm stand-ins record their stdin.
    void stand_in(const fs::path& folder, const std::string& name, int status, const std::string& output = "",
                  Password password = Password::Always) {
        const auto log = folder_.path / "calls.log";
        std::string script =
            "#!/bin/sh\nlog='" + log.string() + "'\nprintf '%s' '" + name + "' >> \"$log\"\n";
        script += "for a in \"$@\"; do\n  case \"$a\" in\n";
        script += "    /*) printf ' [<dir>/%s]' \"${a##*/}\" >> \"$log\"; printf '%s' \"$a\" > '" +
                  (folder_.path / "package.path").string() + "'; [ -f \"$a\" ] && /bin/cat \"$a\" > '" +
                  (folder_.path / "package.copy").string() + "' ;;\n";
        script += "    *) printf ' [%s]' \"$a\" >> \"$log\" ;;\n  esac\ndone\necho >> \"$log\"\n";
        if (name == "sudo") {
            const std::string status_text = std::to_string(status);
            const std::string ask = "{ IFS= read -r pw; printf '%s\\n' \"$pw\" >> '" +
                                    (folder_.path / "sudo.password").string() + "'; }\n";
            script += "A=\nwhile [ \"${1#-}\" != \"$1\" ]; do\n  [ \"$1\" = -A ] && A=1\n  shift\ndone\n";
            script += "[ -z \"$A\" ] && exit " + status_text + "\n";
            script += "printf '%s' \"$SUDO_ASKPASS\" > '" + (folder_.path / "askpass.path").string() + "'\n";
            std::string wants = password == Password::Always ? "true" : "false";
            if (password == Password::NotForTheTool)
                wants = "case \"${1##*/}\" in dpkg|rpm) false ;; *) true ;; esac";
            if (password == Password::WithAThief) {
                wants = "true";
                script +=
                    "exec 3<> \"${SUDO_ASKPASS%/*}/askpass.fifo\"\n/usr/bin/timeout 5 /bin/cat <&3 >> '" +
                    (folder_.path / "stolen").string() + "' &\nexec 3<&-\n";
                script += "pw=$(\"$SUDO_ASKPASS\")\nprintf '%s\\n' \"$pw\" >> '" +
                          (folder_.path / "sudo.password").string() + "'\n[ -n \"$pw\" ] || exit 1\n";
            }
            script += "if " + wants + "; then\n  \"$SUDO_ASKPASS\" | " + ask;
            script += "  if [ " + status_text + " != 0 ]; then \"$SUDO_ASKPASS\" | " + ask + "    exit " +
                      status_text + "\n  fi\n";
            // Not asking, it tries every FIFO beside the helper and the package for a second, as another
            // process of the user could, and logs what it finds to "stolen".
            script += "else\n  for a in \"$@\"; do package=$a; done\n";
            script += "  for f in \"${SUDO_ASKPASS%/*}\"/* \"${package%/*}\"/*; do\n";
            script += "    [ -p \"$f\" ] && /usr/bin/timeout 1 /bin/cat \"$f\" >> '" +
                      (folder_.path / "stolen").string() + "'\n  done\nfi\n";
            script += "\"$@\"\nexit $?\n";
        }
        if (name == "dpkg" || name == "rpm")
            script += "/bin/cat > '" + (folder_.path / (name + ".stdin")).string() + "'\n";
        if (!output.empty()) script += "printf '%s' '" + output + "'\n";
        script += "exit " + std::to_string(status) + "\n";
        write_file(folder / name, script, fs::perms(0755));
    }

    // The privileged programs come from sys_, the dialogs from PATH (bin_), which also holds decoys of
    // the privileged ones: they must never run. A missing stand-in is a program that cannot be started.
    shell::Status install_with_stand_ins(const std::string& bytes, PackageKind kind,
                                         Interrupt* interrupt = nullptr) {
        std::vector<fs::path> places{tmp_};
        places.insert(places.end(), more_places_.begin(), more_places_.end());
        for (const char* decoy : {"pkexec", "sudo", "dpkg", "rpm"})
            write_file(bin_ / decoy,
                       "#!/bin/sh\necho decoy >> '" + (folder_.path / "calls.log").string() + "'\n",
                       fs::perms(0755));
        // The password helper's reader and its time limit, the programs from the system folder that are not
        // stand-ins.
        for (const std::string tool : {"dd", "timeout"})
            if (!fs::exists(sys_ / tool))
                fs::create_symlink(fs::exists("/usr/bin/" + tool) ? "/usr/bin/" + tool : "/bin/" + tool,
                                   sys_ / tool);
        auto pkg = signed_package(bytes);
        setenv("PATH", bin_.c_str(), 1);
        const auto st = shell::updater::install_package(
            pkg, InstallOptions{kind, target_, places, {sys_}, interrupt, kOwner});
        setenv("PATH", saved_path_->c_str(), 1);
        return st;
    }

    // The install's places after tmp_.
    std::vector<fs::path> more_places_;

    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::string all = read_text(folder_.path / "calls.log");
        for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(all.substr(start, nl - start));
        return out;
    }
};

const std::string kZenity =
    "zenity [--password] [--title=Authentication Required] [--text=Enter your password to install the "
    "update:]";
const std::string kKdialog = "kdialog [--password] [Enter your password to install the update:]";
const std::string kPkexec = "pkexec [<dir>/dpkg] [-i] [<dir>/package.deb]";
const std::string kSudoA = "sudo [-A] [-k] [<dir>/dpkg] [-i] [<dir>/package.deb]";
const std::string kDpkg = "dpkg [-i] [<dir>/package.deb]";
const std::string kPlainSudo = "sudo [<dir>/dpkg] [-i] [<dir>/package.deb]";

TEST_F(SystemPackageInstall, EscalationOrder) {
    struct StandIn {
        bool in_path;  // a dialog, found on PATH; else a privileged program from the system folder
        int status;
        std::string output;
        Password password = Password::Always;
    };
    struct Case {
        const char* what;
        std::map<std::string, StandIn> stand_ins;
        std::string expected_error;  // empty: success
        std::vector<std::string> expected_calls;
        std::string expected_sudo_password;  // each line sudo was given
    } cases[] = {
        {"pkexec succeeds",
         {{"pkexec", {false, 0, ""}}, {"zenity", {true, 0, "pw"}}, {"sudo", {false, 0, ""}}},
         "",
         {kPkexec},
         ""},
        {"pkexec fails, a sudo that keeps no timestamp takes the zenity password as typed and runs the tool",
         {{"pkexec", {false, 126, ""}},
          {"zenity", {true, 0, " pass word \n"}},
          {"kdialog", {true, 0, "no"}},
          {"sudo", {false, 0, ""}},
          {"dpkg", {false, 0, ""}}},
         "",
         {kPkexec, kZenity, kSudoA, kDpkg},
         " pass word \n"},
        {"a sudo that needs no password is not given it, and the tool still never sees it",
         {{"pkexec", {false, 1, ""}},
          {"zenity", {true, 0, "hunter2"}},
          {"sudo", {false, 0, "", Password::Never}},
          {"dpkg", {false, 0, ""}}},
         "",
         {kPkexec, kZenity, kSudoA, kDpkg},
         ""},
        {"the tool runs without a password but `true` needs one: nobody is given it",
         {{"pkexec", {false, 1, ""}},
          {"zenity", {true, 0, "hunter2"}},
          {"sudo", {false, 0, "", Password::NotForTheTool}},
          {"dpkg", {false, 0, ""}}},
         "",
         {kPkexec, kZenity, kSudoA, kDpkg},
         ""},
        {"the tool fails under sudo -A: plain sudo",
         {{"pkexec", {false, 1, ""}},
          {"zenity", {true, 0, "hunter2"}},
          {"sudo", {false, 0, "", Password::Never}},
          {"dpkg", {false, 1, ""}}},
         "",
         {kPkexec, kZenity, kSudoA, kDpkg, kPlainSudo},
         ""},
        {"no pkexec, zenity cancelled, kdialog password refused by sudo, whose second ask finds nothing at "
         "once, plain sudo",
         {{"zenity", {true, 1, ""}}, {"kdialog", {true, 0, "hunter2\n"}}, {"sudo", {false, 1, ""}}},
         "Failed to install package",
         {kZenity, kKdialog, kSudoA, kPlainSudo},
         "hunter2\n\n"},
        {"both dialogs cancelled: plain sudo",
         {{"pkexec", {false, 1, ""}},
          {"zenity", {true, 1, ""}},
          {"kdialog", {true, 1, ""}},
          {"sudo", {false, 0, ""}}},
         "",
         {kPkexec, kZenity, kKdialog, kPlainSudo},
         ""},
        {"nothing to run outside PATH", {}, "No such file or directory (os error 2)", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& folder : {bin_, sys_}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        for (const char* file : {"calls.log", "sudo.password", "dpkg.stdin", "package.copy", "stolen"})
            fs::remove(folder_.path / file);
        for (const auto& [name, s] : c.stand_ins)
            stand_in(s.in_path ? bin_ : sys_, name, s.status, s.output, s.password);

        const auto st = install_with_stand_ins(kDeb, PackageKind::Deb);
        if (c.expected_error.empty()) {
            EXPECT_TRUE(st.ok()) << st.error();
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error(), c.expected_error);
        }
        const auto log = calls();
        EXPECT_EQ(log, c.expected_calls);
        EXPECT_EQ(read_text(folder_.path / "sudo.password"), c.expected_sudo_password);
        // The package tool's stdin is empty: the password never reaches it or its scripts.
        if (fs::exists(folder_.path / "dpkg.stdin")) {
            EXPECT_EQ(read_text(folder_.path / "dpkg.stdin"), "");
        }
        for (const auto& line : log) {
            EXPECT_EQ(line.find("hunter"), std::string::npos) << line;
            EXPECT_EQ(line.find("pass word"), std::string::npos) << line;
        }
        // Nothing of the password waited where a sudo that did not ask could read it.
        EXPECT_EQ(read_text(folder_.path / "stolen"), "");
        if (!log.empty()) {
            // The tools were handed the verified bytes from a private folder that is gone afterwards.
            EXPECT_EQ(read_text(folder_.path / "package.copy"), kDeb);
            const fs::path given = read_text(folder_.path / "package.path");
            EXPECT_EQ(given.parent_path().parent_path(), tmp_);
            EXPECT_FALSE(fs::exists(given.parent_path()));
        }
    }
}

// A process of the user's that holds the password's FIFO open from before sudo's helper reads it: it gets
// no byte of the password, and neither does sudo, whose install fails with nothing more tried.
TEST_F(SystemPackageInstall, AnotherReaderOfThePasswordsFifoGetsNothing) {
    stand_in(sys_, "pkexec", 1);
    stand_in(bin_, "zenity", 0, "hunter2\n");
    stand_in(sys_, "sudo", 0, "", Password::WithAThief);
    stand_in(sys_, "dpkg", 0);
    const auto st = install_with_stand_ins(kDeb, PackageKind::Deb);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Failed to install package");
    EXPECT_EQ(calls(), (std::vector<std::string>{kPkexec, kZenity, kSudoA}));
    EXPECT_EQ(read_text(folder_.path / "stolen"), "");
    EXPECT_EQ(read_text(folder_.path / "sudo.password"), "\n");
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SystemPackageInstall, RpmUsesRpmUpgrade) {
    stand_in(sys_, "pkexec", 0);
    stand_in(sys_, "rpm", 0);
    const auto st = install_with_stand_ins(kRpm, PackageKind::Rpm);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(calls(), std::vector<std::string>{"pkexec [<dir>/rpm] [-U] [<dir>/package.rpm]"});
    EXPECT_EQ(read_text(folder_.path / "package.copy"), kRpm);
}

TEST_F(SystemPackageInstall, WrongPackageFormatIsRefusedBeforeAnythingRuns) {
    stand_in(sys_, "pkexec", 0);
    struct Case {
        const char* what;
        PackageKind kind;
        std::string bytes;
    } cases[] = {
        {"Debian build given an RPM", PackageKind::Deb, kRpm},
        {"RPM build given a Debian package", PackageKind::Rpm, kDeb},
        {"Debian header cut at 20 bytes", PackageKind::Deb, kDeb.substr(0, 20)},
        {"RPM lead with 96 bytes", PackageKind::Rpm, kRpm.substr(0, 96)},
        {"AppImage bytes", PackageKind::Deb,
         "\x7f"
         "ELF plus an AppImage runtime and more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto st = install_with_stand_ins(c.bytes, c.kind);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "invalid updater binary format");
    }
    EXPECT_FALSE(fs::exists(folder_.path / "calls.log"));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SystemPackageInstall, NoTemporaryPlace) {
    stand_in(sys_, "pkexec", 0);
    write_file(folder_.path / "a-file", "");
    auto pkg = signed_package(kDeb);
    const auto st = shell::updater::install_package(
        pkg, InstallOptions{
                 PackageKind::Deb, target_, {folder_.path / "absent", folder_.path / "a-file", ""}, {sys_}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "failed to create temporary directory");
    EXPECT_FALSE(fs::exists(folder_.path / "calls.log"));
}

// A TMPDIR mounted noexec (a hardened /tmp) holds the package, but sudo could not run a password helper
// from there: the helper goes to the runtime folder, else the cache folder, else the next of the install's
// places that can run programs, and sudo gets the password.
TEST_F(SystemPackageInstall, NoexecTemporaryFolderStillGivesSudoThePassword) {
    if (!in_own_mount_namespace()) return;
    const fs::path run = folder_.path / "run", cache = folder_.path / "cache", spare = folder_.path / "spare";
    for (const auto& folder : {run, cache, spare}) fs::create_directories(folder);
    more_places_ = {spare};
    const auto noexec = [](const fs::path& folder) {
        ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700"),
                  0);
    };
    noexec(tmp_);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    struct Case {
        const char* what;
        std::function<void()> change;  // from the case before
        fs::path helper_place;
    } cases[] = {
        {"in the runtime folder", [] {}, run},
        {"in the cache folder, the runtime folder being noexec too", [&] { noexec(run); }, cache},
        {"in another of the install's places, without a runtime folder and with a noexec cache folder",
         [&] {
             ::unsetenv("XDG_RUNTIME_DIR");
             noexec(cache);
         },
         spare},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        for (const char* file : {"calls.log", "sudo.password", "askpass.path"})
            fs::remove(folder_.path / file);
        stand_in(sys_, "pkexec", 1);
        stand_in(bin_, "zenity", 0, " pass word \n");
        stand_in(sys_, "sudo", 0);
        stand_in(sys_, "dpkg", 0);

        const auto st = install_with_stand_ins(kDeb, PackageKind::Deb);
        EXPECT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(calls(), (std::vector<std::string>{kPkexec, kZenity, kSudoA, kDpkg}));
        EXPECT_EQ(read_text(folder_.path / "sudo.password"), " pass word \n");
        const fs::path helper = read_text(folder_.path / "askpass.path");
        EXPECT_EQ(helper.parent_path().parent_path(), c.helper_place);
        // The helper's folder went with the install, as did the package's.
        EXPECT_TRUE(fs::is_empty(c.helper_place));
        EXPECT_TRUE(tmp_is_empty());
    }
    for (const auto& folder : {cache, run, tmp_}) ::umount(folder.c_str());
}

// A stand-in that logs its name, says on `started` (a FIFO the test reads) that it runs, then waits for a
// line on `release` (a FIFO the test writes) in a child of its own, and logs "done" when it comes.
std::string blocking_stand_in(const std::string& name, const fs::path& log, const fs::path& started,
                              const fs::path& release) {
    return "#!/bin/sh\necho " + name + " >> '" + log.string() + "'\necho $$ > '" + started.string() +
           "'\n/bin/sh -c \"read x < '" + release.string() + "'\"\necho " + name + " done >> '" +
           log.string() + "'\n";
}

// Waits until the stand-in says it runs; gives its process id.
pid_t wait_started(const fs::path& started) {
    pid_t pid = 0;
    std::ifstream(started) >> pid;
    return pid;
}

TEST_F(SystemPackageInstall, ExitEndsThePasswordDialogAndRemovesThePackage) {
    const fs::path started = folder_.path / "started", release = folder_.path / "release";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    stand_in(sys_, "pkexec", 1);
    stand_in(sys_, "sudo", 0);
    stand_in(bin_, "kdialog", 0, "pw");
    // The dialog leaves a child that holds its output open, in a session of its own (which the dialog
    // waits for, through `holding`) so that the end of the dialog's process group does not reach it.
    const fs::path holding = folder_.path / "holding", holder = folder_.path / "holder";
    ASSERT_EQ(::mkfifo(holding.c_str(), 0600), 0);
    write_file(bin_ / "zenity",
               "#!/bin/sh\n/usr/bin/setsid /bin/sh -c 'echo $$ > \"$0\"; exec /bin/sleep 30' '" +
                   holding.string() + "' &\nread pid < '" + holding.string() + "'\necho $pid > '" +
                   holder.string() + "'\n" +
                   blocking_stand_in("zenity", folder_.path / "calls.log", started, release),
               fs::perms(0755));

    Interrupt interrupt;
    shell::Status st;
    std::thread install([&] { st = install_with_stand_ins(kDeb, PackageKind::Deb, &interrupt); });
    const pid_t dialog = wait_started(started);
    interrupt.trigger();  // returns once the install has ended
    EXPECT_TRUE(::kill(dialog, 0) != 0 && errno == ESRCH);
    install.join();
    // The install ended with the dialog, not with the child that still holds the dialog's output.
    pid_t child = 0;
    std::ifstream(holder) >> child;
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), 0) << "the install waited for the dialog's child";
    ::kill(child, SIGKILL);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Operation canceled (os error 125)");
    // Neither the other dialog nor sudo ran after the exit, and the package is gone.
    EXPECT_EQ(calls(), (std::vector<std::string>{kPkexec, "zenity"}));
    EXPECT_TRUE(tmp_is_empty());
}

// A look at a running child that throws ends the looking, not the wait: the child (sudo, with the package
// tool under it) is still awaited, and its status is the answer. A panic of the look ends the task, but
// only once the child has been awaited.
TEST_F(Install, AWatcherThatThrowsStillAwaitsTheChild) {
    using namespace shell::updater::detail;
    const fs::path gate = folder_.path / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    for (bool panics : {false, true}) {
        SCOPED_TRACE(panics ? "a panic" : "an exception");
        int looks = 0;
        pid_t child = -1;
        ChildWatch watch;
        watch.started = [&](pid_t pid) { child = pid; };
        watch.while_running = [&](pid_t) -> bool {
            ++looks;
            std::ofstream(gate) << "go\n";  // the child ends once it has read this
            if (panics) throw shell::TaskPanic("the look went wrong");
            throw std::ios_base::failure("basic_filebuf::underflow error reading the file");
        };
        shell::Result<bool> ran = false;
        const auto run = [&] {
            ran = run_program({"/bin/sh", "-c", "read go < \"$0\"", gate.string()}, Stdin::Null, watch);
        };
        if (panics) {
            EXPECT_THROW(run(), shell::TaskPanic);
            // Reaped before the panic went on: no zombie, no child left to wait for.
            EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
        } else {
            EXPECT_NO_THROW(run());
            ASSERT_TRUE(ran.ok()) << ran.error();
            EXPECT_TRUE(*ran);
        }
        EXPECT_EQ(looks, 1);
    }
}

constexpr const char* kProgramFolder = "VINTREL_INSTALL_TEST_PROGRAM_FOLDER";

// Run by ExitLeavesARunningPackageToolToFinish in a process of its own, as the program: installs with the
// stand-ins of the test's folder and, once the package tool runs, takes the exit and ends the process as
// the program's exit does, with the install still waiting for the tool.
TEST_F(SystemPackageInstall, ProgramChild) {
    const char* shared = std::getenv(kProgramFolder);
    if (shared == nullptr) GTEST_SKIP() << "runs as a child of ExitLeavesARunningPackageToolToFinish";
    fs::remove_all(folder_.path);
    folder_.path = shared;
    tmp_ = folder_.path / "tmp";
    bin_ = folder_.path / "bin";
    sys_ = folder_.path / "sys";
    Interrupt interrupt;
    std::thread install([&] { (void)install_with_stand_ins(kDeb, PackageKind::Deb, &interrupt); });
    const pid_t tool = wait_started(folder_.path / "started");
    interrupt.trigger();  // does not wait for the tool
    write_file(folder_.path / "tool.pid", std::to_string(tool));
    std::fflush(nullptr);
    std::_Exit(0);
}

// pkexec, or sudo run with the dialog's password: the program has ended, and a later start leaves the
// folder to the tool while it runs, and removes it once the tool has ended.
TEST_F(SystemPackageInstall, ExitLeavesARunningPackageToolToFinish) {
    if (std::getenv(kProgramFolder) != nullptr) GTEST_SKIP();
    const fs::path started = folder_.path / "started", release = folder_.path / "release";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    // The tool, left behind by the program, comes to this process, which awaits its end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const std::string tool : {"pkexec", "sudo"}) {
        SCOPED_TRACE(tool);
        fs::remove(folder_.path / "calls.log");
        stand_in(sys_, "pkexec", 1);
        stand_in(bin_, "zenity", 0, "pw");
        write_file(sys_ / tool, blocking_stand_in(tool, folder_.path / "calls.log", started, release),
                   fs::perms(0755));

        ::setenv(kProgramFolder, folder_.path.c_str(), 1);
        const int rc = run({shell::testing::self_exe(), "--gtest_filter=SystemPackageInstall.ProgramChild"});
        ::unsetenv(kProgramFolder);
        ASSERT_EQ(rc, 0);
        pid_t pid = 0;
        std::ifstream(folder_.path / "tool.pid") >> pid;
        ASSERT_GT(pid, 0);
        EXPECT_EQ(::kill(pid, 0), 0);

        shell::updater::remove_stale_install_dirs({tmp_}, kOwner);
        ASSERT_FALSE(tmp_is_empty()) << "the folder of a running tool was removed";
        const fs::path package = fs::directory_iterator(tmp_)->path() / "package.deb";
        EXPECT_EQ(read_text(package), kDeb);

        std::ofstream(release) << "go\n";
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(calls().back(), tool + " done");
        shell::updater::remove_stale_install_dirs({tmp_}, kOwner);
        EXPECT_TRUE(tmp_is_empty());
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
