/*
 * Tests how the permission status is built from the desktop's two capabilities and a microphone
 * problem text, and which settings panes a request opens. Synthesis decides accessibility and
 * listening decides input_monitoring. The microphone is not_required unless a problem text is
 * given. In these cases, ready is true only when nothing is denied, and each denial's reason
 * appears under details keyed by its permission.
 */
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
        // An empty text means the microphone opened, which reports it as not_required.
        std::string microphone_problem = "";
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
        {"no sound server: the microphone cannot open, and dictation cannot work",
         {true, ""},
         {true, ""},
         R"({"microphone":"denied","accessibility":"granted","input_monitoring":"granted","ready":false,)"
         R"("details":{"microphone":"no microphone found — is the sound server running?"}})",
         "no microphone found — is the sound server running?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeDesktop desktop;
        desktop.set_capabilities(c.synthesis, c.listening);
        EXPECT_EQ(status(desktop, c.microphone_problem).to_json().dump(), c.json);
    }
}

// Only the exact names input_monitoring and accessibility open a pane, one per call in call order;
// microphone, other spellings and the empty name open nothing.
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
