// Build-time tool: writes a PNG picture scaled to a square of the given size, the way the tray scales the
// program's icon (gdk-pixbuf, hyper interpolation), so the installed icons look like the tray's.
//
//   icon-scale IN.png SIZE OUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/base/glib.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: icon-scale IN.png SIZE OUT.png\n");
        return 2;
    }
    const int size = std::atoi(argv[2]);
    if (size <= 0) {
        std::fprintf(stderr, "icon-scale: %s is no size\n", argv[2]);
        return 2;
    }
    shell::glib::Error error;
    shell::glib::Object<GdkPixbuf> image(gdk_pixbuf_new_from_file(argv[1], error.out()));
    if (!image) {
        std::fprintf(stderr, "icon-scale: cannot load %s: %s\n", argv[1],
                     error.text("unknown error").c_str());
        return 1;
    }
    shell::glib::Object<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(image.get(), size, size, GDK_INTERP_HYPER));
    const std::string tmp = std::string(argv[3]) + ".tmp";
    shell::glib::Error save_error;
    if (!scaled || !gdk_pixbuf_save(scaled.get(), tmp.c_str(), "png", save_error.out(), nullptr)) {
        std::fprintf(stderr, "icon-scale: cannot write %s: %s\n", tmp.c_str(),
                     save_error.text("cannot scale").c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, argv[3], ec);
    if (ec) {
        std::fprintf(stderr, "icon-scale: cannot write %s: %s\n", argv[3], ec.message().c_str());
        return 1;
    }
    return 0;
}
