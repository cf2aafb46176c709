// Takes a name on the session bus before the application does, as any program may: registered as an
// application of that name, it takes the later launches' requests to show a window and shows none. Prints
// "holding" once the name is its own and runs until it is stopped.
// Usage: name-squatter NAME
#include <cstdio>
#include <gio/gio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: name-squatter NAME\n", stderr);
        return 2;
    }
    GApplication* squatter = g_application_new(argv[1], G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(squatter, "activate", G_CALLBACK(+[](GApplication*, gpointer) {
                         std::puts("activated");
                         std::fflush(stdout);
                     }),
                     nullptr);
    GError* error = nullptr;
    if (!g_application_register(squatter, nullptr, &error) || g_application_get_is_remote(squatter)) {
        std::fprintf(stderr, "the name %s is not ours: %s\n", argv[1],
                     error != nullptr ? error->message : "another program holds it");
        return 1;
    }
    g_application_hold(squatter);
    std::puts("holding");
    std::fflush(stdout);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
