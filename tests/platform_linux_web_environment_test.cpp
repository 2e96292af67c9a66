// Whether the pages run in WebKit's sandbox: the probe against real and failing sandboxes, and
// the decision from the probe and the environment.
#include "platform/linux/web_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace corvane::platform::web_environment;

// The real bubblewrap is probed only where it is installed. The two failing programs check that
// the error names what stopped it: a nonzero exit status, or a program that cannot be run, with
// the system's error text.
TEST(WebSandbox, TheProbeSaysWhatStoppedTheSandbox) {
    if (std::filesystem::exists(kBubblewrap)) {
        EXPECT_TRUE(probe_sandbox()) << probe_sandbox().error().outer();
    }
    const auto refused = probe_sandbox("/bin/false");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outer(), "bubblewrap ended with status 1");
    const auto missing = probe_sandbox("/nonexistent/bwrap");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outer(), "cannot run /nonexistent/bwrap: No such file or directory");
}

// In these cases the probe runs unless the setting is "1": with "1" the pages run unsandboxed with
// a note naming the variable, and no probe happens. With no setting or with "0", a failing probe
// turns the sandbox off and the note quotes the probe's error. A passing probe leaves the sandbox
// on with no note.
TEST(WebSandbox, ThePagesRunWithoutTheSandboxOnlyWhereItCannotStartOrWhoeverStartedUsSaidSo) {
    struct Case {
        const char* name;
        std::optional<std::string> setting;
        corvane::util::Result<void> probe;
        bool sandboxed;
        bool turn_off;
        bool probed;
        std::string note;
    };
    const std::string failed = "bwrap: Failed to make / slave: Invalid argument";
    const std::vector<Case> cases = {
        {"the sandbox starts", std::nullopt, corvane::util::ok(), true, false, true, ""},
        {"the sandbox cannot start", std::nullopt, corvane::util::Error(failed), false, true, true,
         "WebKit's sandbox cannot start here (" + failed + "): the settings window and the indicator run without it"},
        {"asked for, but it cannot start", "0", corvane::util::Error(failed), false, true, true,
         "WebKit's sandbox cannot start here (" + failed + "): the settings window and the indicator run without it"},
        {"turned off by whoever started us", "1", corvane::util::ok(), false, false, false,
         "the pages run without WebKit's sandbox: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool probed = false;
        // The probe is handed over as a function, so the test can tell from `probed` whether
        // decide_sandbox ran it at all.
        const SandboxDecision decision = decide_sandbox(c.setting, [&] {
            probed = true;
            return c.probe;
        });
        EXPECT_EQ(decision.sandboxed, c.sandboxed);
        EXPECT_EQ(decision.turn_off, c.turn_off);
        EXPECT_EQ(probed, c.probed);
        EXPECT_EQ(decision.note.value_or(""), c.note);
    }
}

}  // namespace
