// Build-time tool: writes the application icon as PNG files into a hicolor icon theme folder,
// OUTPUT/hicolor/<size>x<size>/apps/<name>.png, for installing. Usage: icon-export OUTPUT NAME
#include "window_icons.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: icon-export OUTPUT NAME\n", stderr);
        return 2;
    }
    for (int size : tolvane::shell::kIconSizes) {
        std::string side = std::to_string(size);
        std::filesystem::path folder =
            std::filesystem::path(argv[1]) / "hicolor" / (side + "x" + side) / "apps";
        std::filesystem::create_directories(folder);
        std::filesystem::path file = folder / (std::string(argv[2]) + ".png");
        GdkPixbuf* pixbuf = tolvane::shell::pixbuf_from(tolvane::app::draw_application_icon(size));
        GError* error = nullptr;
        bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) {
            std::fprintf(stderr, "icon-export: cannot write %s: %s\n", file.c_str(), error->message);
            g_clear_error(&error);
            return 1;
        }
    }
    return 0;
}
