#include "permissions.h"

#include "fakes/fake_desktop.h"

#include <gtest/gtest.h>

namespace corvane::permissions {
namespace {

TEST(Permissions, StatusFollowsWhatTheDesktopAllows) {
    struct Case {
        const char* name;
        platform::Capability synthesis;
        platform::Capability listening;
        std::string json;
    };
    const Case cases[] = {
        {"everything available",
         {true, ""},
         {true, ""},
         R"({"microphone":"not_required","accessibility":"granted","input_monitoring":"granted","ready":true})"},
        {"wayland",
         {true, ""},
         {false, "this is a Wayland session"},
         R"({"microphone":"not_required","accessibility":"granted","input_monitoring":"denied","ready":false,)"
         R"("details":{"input_monitoring":"this is a Wayland session"}})"},
        {"no XTEST",
         {false, "no XTEST"},
         {true, ""},
         R"({"microphone":"not_required","accessibility":"denied","input_monitoring":"granted","ready":false,)"
         R"("details":{"accessibility":"no XTEST"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeDesktop desktop;
        desktop.set_capabilities(c.synthesis, c.listening);
        EXPECT_EQ(status(desktop).to_json().dump(), c.json);
    }
}

TEST(Permissions, RequestOpensOnlyTheNamedPane) {
    testing::FakeDesktop desktop;
    for (const char* which :
         {"input_monitoring", "accessibility", "microphone", "Microphone", "input-monitoring", ""}) {
        request(which, desktop);
    }
    EXPECT_EQ(desktop.panes(), (std::vector<std::string>{"Privacy_ListenEvent", "Privacy_Accessibility"}));
}

}  // namespace
}  // namespace corvane::permissions
