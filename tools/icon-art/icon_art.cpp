// Draws the Vintrel icon: a camera lens with a record dot on a dark rounded square. Run by hand when
// the artwork changes; its PNGs are committed in icons/.
//
//   icon-art OUTDIR      writes OUTDIR/32x32.png, 128x128.png and 128x128@2x.png
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

void rgb(cairo_t* cr, unsigned hex, double alpha = 1.0) {
    cairo_set_source_rgba(cr, ((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0, (hex & 0xff) / 255.0,
                          alpha);
}

void rounded_square(cairo_t* cr, double x, double y, double side, double radius) {
    const double r = radius, e = x + side, b = y + side;
    cairo_new_sub_path(cr);
    cairo_arc(cr, e - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, e - r, b - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, b - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

bool draw(int size, const std::string& path) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double s = size, c = s / 2;

    // Background: the start page's dark tones, slightly lighter at the top.
    rounded_square(cr, 0, 0, s, s * 0.22);
    cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, s);
    cairo_pattern_add_color_stop_rgb(bg, 0, 0x22 / 255.0, 0x28 / 255.0, 0x34 / 255.0);
    cairo_pattern_add_color_stop_rgb(bg, 1, 0x0f / 255.0, 0x11 / 255.0, 0x15 / 255.0);
    cairo_set_source(cr, bg);
    cairo_fill(cr);
    cairo_pattern_destroy(bg);

    // Lens barrel: an accent ring around a dark glass.
    cairo_arc(cr, c, c, s * 0.34, 0, 2 * M_PI);
    rgb(cr, 0x4f8cff);
    cairo_fill(cr);
    cairo_arc(cr, c, c, s * 0.255, 0, 2 * M_PI);
    rgb(cr, 0x0b0d11);
    cairo_fill(cr);

    // Record dot in the middle of the glass.
    cairo_arc(cr, c, c, s * 0.14, 0, 2 * M_PI);
    rgb(cr, 0xef5350);
    cairo_fill(cr);

    // A small glint on the glass, only where there are pixels enough to show it.
    if (size >= 64) {
        cairo_arc(cr, c - s * 0.12, c - s * 0.12, s * 0.035, 0, 2 * M_PI);
        rgb(cr, 0xffffff, 0.55);
        cairo_fill(cr);
    }

    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (!ok) std::fprintf(stderr, "icon-art: cannot write %s\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: icon-art OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const bool ok =
        draw(32, dir + "/32x32.png") && draw(128, dir + "/128x128.png") && draw(256, dir + "/128x128@2x.png");
    return ok ? 0 : 1;
}
