#pragma once

#include "fakes/fake_main_loop.h"
#include "inject.h"
#include "platform/linux/x11_services.h"

#include <memory>

namespace corvane::testing {

// Text delivery composed as start-up composes it from the X session's parts; key actions go
// through a main loop of their own.
struct XDelivery {
    XDelivery() {
        auto x11 = platform::linux_x11::x11_services();
        inject::Services services;
        services.open_clipboard = x11.open_clipboard;
        services.make_synth = x11.make_synth;
        services.desktop = x11.desktop;
        services.lock = &lock;
        services.dispatch = &dispatch;
        dispatch.set(loop.dispatch());
        injector = std::make_unique<inject::Injector>(std::move(services));
    }

    FakeMainLoop loop;
    inject::InjectLock lock;
    util::OnceCell<inject::MainDispatch> dispatch;
    std::unique_ptr<inject::Injector> injector;
};

}  // namespace corvane::testing
