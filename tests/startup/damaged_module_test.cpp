// The executable with a module beside it that is damaged or is no module for it: every start ends with
// status 101 and one line that names the module and what is wrong with it, never by a signal from the
// loader or in a wait for ever.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "tests/testing/desktop.hpp"

using namespace vintrel::testing;

namespace {

// Writes `bytes` over the file at `offset`.
void patch(const fs::path& file, std::streamoff offset, const std::string& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.flush();
    ASSERT_TRUE(f.good()) << file;
}

std::string half_word(unsigned v) {  // an ELF half word in this machine's byte order
    const Elf64_Half h = static_cast<Elf64_Half>(v);
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

TEST(DamagedModule, EndsWith101AndALineNamingTheModule) {
    // The module as a package ships it, stripped: the build's own carries its debugging data at the end,
    // past everything the loader maps, so a cut would not reach the mapped part.
    TempDir dir;
    const fs::path good = dir.path() / "stripped.so";
    const Ran strip = run_to_end(
        "/usr/bin/strip", {"-o", good.string(), (vintrel_binary().parent_path() / "libvintrel.so").string()},
        {"PATH=/usr/bin:/bin"}, dir.path());
    ASSERT_TRUE(exited_with(strip.status, 0)) << strip.output;
    const auto size = fs::file_size(good);
    Elf64_Ehdr header{};
    std::ifstream(good, std::ios::binary).read(reinterpret_cast<char*>(&header), sizeof header);
    const unsigned foreign_machine = header.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;

    const auto cut_to = [&](unsigned percent) {
        return [&, percent](const fs::path& module) {
            fs::copy_file(good, module);
            fs::resize_file(module, size * percent / 100);
        };
    };
    const auto patched = [&](std::streamoff offset, std::string bytes) {
        return [&, offset, bytes](const fs::path& module) {
            fs::copy_file(good, module);
            patch(module, offset, bytes);
        };
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* said;  // after the module's path
    };
    const Case cases[] = {
        {"cut to 1 %", cut_to(1), " is damaged: it is shorter than it says ("},
        {"cut to 10 %", cut_to(10), " is damaged: it is shorter than it says ("},
        {"cut to 25 %", cut_to(25), " is damaged: it is shorter than it says ("},
        {"cut to 50 %", cut_to(50), " is damaged: it is shorter than it says ("},
        {"cut to 75 %", cut_to(75), " is damaged: it is shorter than it says ("},
        {"cut inside its header",
         [&](const fs::path& m) {
             std::ofstream(m, std::ios::binary).write(reinterpret_cast<char*>(&header), 40);
         },
         " is damaged: it is shorter than its ELF header (40 of 64 bytes)"},
        {"a FIFO", [](const fs::path& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0644), 0); },
         " is not a regular file but a FIFO"},
        {"a folder", [](const fs::path& m) { fs::create_directory(m); },
         " is not a regular file but a folder"},
        {"empty", [](const fs::path& m) { std::ofstream{m}; }, " is damaged: it is empty"},
        {"a text file", [](const fs::path& m) { std::ofstream{m} << "not a library\n"; },
         " is damaged: it is not an ELF file"},
        {"32-bit", patched(EI_CLASS, std::string(1, ELFCLASS32)),
         " is built for another kind of machine: it is 32-bit, this program is 64-bit"},
        {"for another machine", patched(offsetof(Elf64_Ehdr, e_machine), half_word(foreign_machine)),
         " is built for another kind of machine (ELF machine "},
        {"an executable", patched(offsetof(Elf64_Ehdr, e_type), half_word(ET_EXEC)),
         " is not a shared library (ELF type 2)"},
        {"missing", [](const fs::path&) {}, ": cannot open shared object file: No such file or directory"},
    };

    // A copy of the executable's folder, in a path with a blank and a letter beyond ASCII.
    const fs::path folder = dir.path() / "Vintrel ä";
    fs::create_directory(folder);
    fs::copy_file(vintrel_binary(), folder / "Vintrel");
    const fs::path module = folder / "libvintrel.so";
    // No display: a module that loads after all ends at once, and not with this line.
    const std::vector<std::string> env{"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(module);
        c.make(module);
        Process p = start_process(folder / "Vintrel", {}, env, dir.path());
        const auto status = p.wait(std::chrono::seconds(30));
        if (!status) {
            ADD_FAILURE() << "still running after 30 s\n" << p.output();
            continue;
        }
        EXPECT_TRUE(exited_with(status, 101)) << "wait status " << *status << "\n" << p.output();
        const std::string line = p.output();
        EXPECT_TRUE(line.starts_with("Vintrel: ")) << line;
        EXPECT_NE(line.find(module.string() + c.said), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "not one line:\n" << line;
    }
}

}  // namespace
