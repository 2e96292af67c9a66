// Claims the one instance like corvane does and says how it went: "primary <how>" or
// "secondary <how>". The primary then runs a GLib main loop and prints "activated" for every
// later launch that asks for its window, until it is killed.
#include "platform/linux/single_instance.h"

#include <glib.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    using corvane::platform::linux_session::SingleInstance;
    auto instance = SingleInstance::claim(argv[1], argv[2]);
    const bool primary = instance->role() == SingleInstance::Role::Primary;
    std::printf("%s %s\n", primary ? "primary" : "secondary", instance->mechanism().c_str());
    std::fflush(stdout);
    if (!primary) return 0;
    instance->on_activate([] {
        std::printf("activated\n");
        std::fflush(stdout);
    });
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
