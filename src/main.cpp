// The executable needs nothing but the C library, so it runs from the first moment. The program proper
// is a module it loads: bringing in the GUI toolkit, the web engine and the hundred-odd libraries under
// them takes the dynamic loader a good part of a second on a busy machine, and until the module's event
// loop watches them, SIGTERM (logout, kill), SIGINT (Ctrl+C) and SIGHUP (a closed terminal) end the
// process at once with status 0: there is no tray, window or server to undo yet, and a launch that waits
// for an ending instance (up to 40 s) must not outlive the user's wish to end it. A signal ignored at
// start (nohup) stays ignored.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The executable's own ELF header, which the linker maps at the start of the program: the module must be
// built for what it was built for.
extern "C" [[gnu::visibility("hidden")]] const ElfW(Ehdr) __ehdr_start;

namespace {

void end_at_once(int) { _exit(0); }  // async-signal-safe, and all that is left to do

void heed_exit_signals() {
    struct sigaction end {};
    end.sa_handler = end_at_once;
    sigemptyset(&end.sa_mask);
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int sig : signals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(sig, &end, nullptr);
    }
}

[[noreturn]] void fail(const char* what, const char* why) {
    fprintf(stderr, "Vintrel: %s: %s\n", what, why ? why : "unknown error");
    _exit(101);
}

// A module that is not what the executable can load: the line names it and says what is wrong.
[[noreturn]] void unusable(const char* module, const char* what) {
    fprintf(stderr, "Vintrel: the program's module %s %s\n", module, what);
    _exit(101);
}

const char* file_kind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return "a folder";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        default:
            return "no file";
    }
}

// Reads exactly `size` bytes at `offset`; false with errno set when the file ends first (EIO: it shrank
// since it was measured) or cannot be read.
bool read_at(int fd, void* out, size_t size, off_t offset) {
    auto* to = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t n = pread(fd, to, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        to += n, size -= static_cast<size_t>(n), offset += n;
    }
    return true;
}

// The end of a table of `count` entries of `entry` bytes at `offset`, or UINT64_MAX when that overflows.
uint64_t table_end(uint64_t offset, uint64_t count, uint64_t entry) {
    if (entry != 0 && count > (UINT64_MAX - offset) / entry) return UINT64_MAX;
    return offset + count * entry;
}

// What the dynamic loader cannot be trusted with, checked before it sees the module: it maps the file's
// segments as they are, so a file cut short (a disk that filled during an upgrade, a broken copy) ends the
// process with SIGBUS and no word once a page past the end is touched, and opening a FIFO waits for a
// writer for ever. Checked here: a regular file, opened without waiting, with an ELF header of this
// machine's kind for a shared object, and as long as every table and segment it says it holds. What is
// wrong beyond that (a damaged symbol table, a missing library) dlopen reports itself.
void check_module(const char* module) {
    const int fd = open(module, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;  // missing or unreadable: dlopen says so, naming the module
    char why[256];
    const auto unreadable = [&] {
        snprintf(why, sizeof why, "cannot be read: %s", strerror(errno));
        unusable(module, why);
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) unreadable();
    if (!S_ISREG(st.st_mode)) {
        snprintf(why, sizeof why, "is not a regular file but %s", file_kind(st.st_mode));
        unusable(module, why);
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size == 0) unusable(module, "is damaged: it is empty");

    const ElfW(Ehdr)& own = __ehdr_start;
    ElfW(Ehdr) header{};
    const size_t head = size < sizeof header ? static_cast<size_t>(size) : sizeof header;
    if (!read_at(fd, &header, head, 0)) unreadable();
    if (head < SELFMAG || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        unusable(module, "is damaged: it is not an ELF file");
    if (head > EI_CLASS && header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS]) {
        const auto bits = [](unsigned char elf_class) {
            return elf_class == ELFCLASS32   ? "32-bit"
                   : elf_class == ELFCLASS64 ? "64-bit"
                                             : "of an unknown ELF class";
        };
        snprintf(why, sizeof why, "is built for another kind of machine: it is %s, this program is %s",
                 bits(header.e_ident[EI_CLASS]), bits(own.e_ident[EI_CLASS]));
        unusable(module, why);
    }
    if (head > EI_DATA && header.e_ident[EI_DATA] != own.e_ident[EI_DATA])
        unusable(module, "is built for another kind of machine: its byte order is not this machine's");
    if (head < sizeof header) {
        snprintf(why, sizeof why, "is damaged: it is shorter than its ELF header (%llu of %zu bytes)",
                 static_cast<unsigned long long>(size), sizeof header);
        unusable(module, why);
    }
    if (header.e_machine != own.e_machine) {
        snprintf(why, sizeof why, "is built for another kind of machine (ELF machine %u, this one is %u)",
                 static_cast<unsigned>(header.e_machine), static_cast<unsigned>(own.e_machine));
        unusable(module, why);
    }
    if (header.e_type != ET_DYN) {
        snprintf(why, sizeof why, "is not a shared library (ELF type %u)",
                 static_cast<unsigned>(header.e_type));
        unusable(module, why);
    }
    if (header.e_phnum == 0 || header.e_phentsize != sizeof(ElfW(Phdr)))
        unusable(module, "is damaged: its program header table is not one this machine knows");

    // The extent the file says it has: its header tables, and every segment the loader maps from it.
    uint64_t extent = table_end(header.e_phoff, header.e_phnum, header.e_phentsize);
    if (header.e_shoff != 0) {
        const uint64_t sections = table_end(header.e_shoff, header.e_shnum, header.e_shentsize);
        if (sections > extent) extent = sections;
    }
    if (extent <= size) {
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            ElfW(Phdr) segment{};
            if (!read_at(fd, &segment, sizeof segment,
                         static_cast<off_t>(header.e_phoff + i * sizeof segment)))
                unreadable();
            if (segment.p_type != PT_LOAD) continue;
            const uint64_t end = table_end(segment.p_offset, 1, segment.p_filesz);
            if (end > extent) extent = end;
        }
    }
    if (extent > size) {
        if (extent == UINT64_MAX)
            snprintf(why, sizeof why, "is damaged: it says it is longer than any file can be");
        else
            snprintf(why, sizeof why, "is damaged: it is shorter than it says (%llu of %llu bytes)",
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(extent));
        unusable(module, why);
    }
    close(fd);
}

}  // namespace

int main() {
    heed_exit_signals();
    // The module lies beside the executable, wherever that was installed or started from.
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - sizeof VINTREL_MODULE);
    if (n <= 0) fail("cannot find the program's own folder", strerror(errno));
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (!slash) fail("cannot find the program's own folder", path);
    memcpy(slash + 1, VINTREL_MODULE, sizeof VINTREL_MODULE);
    check_module(path);
    // Loaded by its path, not through the descriptor checked (/proc/self/fd/N): the loader keeps the name
    // it was given, and debuggers, backtraces and the sanitizers' symbolizer open the module by that name.
    // A file swapped in between is an upgrade renaming a whole module over the old one.
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) fail("cannot load the program", dlerror());
    auto* run = reinterpret_cast<void (*)()>(dlsym(module, "vintrel_main"));
    if (!run) fail("cannot load the program", dlerror());
    run();
}
