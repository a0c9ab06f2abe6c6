// Stands in for the new version of the program in the restart test: an executable that, once marked as
// an AppImage by the test, records the arguments it was started with beside itself.
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return 1;
    std::ofstream out(self.parent_path() / "restarted-args");
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    return out ? 0 : 1;
}
