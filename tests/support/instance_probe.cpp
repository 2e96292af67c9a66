// Claims the one instance like corvane does and says how it went, on its first line: "primary
// <how>", "secondary <how> asked" (the running instance took the request for its window),
// "secondary <how> unanswered" or "undecided"; a launch that is not the primary then prints the
// line corvane would print and ends, with status 0 only when its request was taken. The primary
// runs a GLib main loop and prints "activated" for every request it takes, until it is killed.
// Arguments: the application id, the data folder, and optionally how long a later launch waits
// for an answer, in milliseconds.
#include "platform/linux/single_instance.h"

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    using corvane::platform::linux_session::SingleInstance;
    SingleInstance::Options options;
    if (argc == 4) options.answer_limit = std::chrono::milliseconds(std::stoi(argv[3]));
    auto instance = SingleInstance::claim(argv[1], argv[2], options);
    switch (instance->role()) {
        case SingleInstance::Role::Primary:
            std::printf("primary %s\n", instance->mechanism().c_str());
            break;
        case SingleInstance::Role::Secondary:
            std::printf("secondary %s %s\n%s\n", instance->mechanism().c_str(),
                        instance->delivered() ? "asked" : "unanswered", instance->account().c_str());
            return instance->delivered() ? 0 : 1;
        case SingleInstance::Role::Undecided:
            std::printf("undecided\n%s\n", instance->account().c_str());
            return 1;
    }
    std::fflush(stdout);
    instance->on_activate([] {
        std::printf("activated\n");
        std::fflush(stdout);
    });
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
