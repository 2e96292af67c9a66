#include "crashes/scrub.h"

#include <gtest/gtest.h>

namespace corvane::crashes::scrub {
namespace {

TEST(ScrubPath, ReplacesEveryUserNameOfAHomeFolder) {
    const std::vector<std::string> homes = {"/root", "/srv/homes/zoe"};
    const std::pair<std::string, std::string> cases[] = {
        {"/Users/alice/src/main", "/Users/<user>/src/main"},
        {"ends in /Users/alice", "ends in /Users/<user>"},
        {"ends with /Users/", "ends with /Users/"},
        {"/Users//x", "/Users//x"},
        {"file:///Users/alice/x", "file:///Users/<user>/x"},
        {"a /Users/bob and /Users/carol", "a /Users/<user>/Users/<user>"},
        {"/users/alice", "/users/alice"},
        {"c:\\USERS\\bob\\x", "c:\\USERS\\<user>\\x"},
        {"C:\\Users\\", "C:\\Users\\"},
        {"\\Users\\bob", "\\Users\\bob"},
        {"/Users/Jos\xc3\xa9/x", "/Users/<user>/x"},
        {"C:\\Us\xc3\xa9rs\\bob", "C:\\Us\xc3\xa9rs\\bob"},
        {"/Users/\"quoted name\"/x", "/Users/<user>/x"},
        // Linux home folders
        {"/home/alice/.local/share/x", "/home/<user>/.local/share/x"},
        {"/home/", "/home/"},
        {"/root/.cache/x and /root", "/<user>/.cache/x and /<user>"},
        {"/rooted/x", "/rooted/x"},
        {"/srv/homes/zoe/models", "/srv/homes/<user>/models"},
        {"/srv/homes/zoey/models", "/srv/homes/zoey/models"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(scrub_path_str(input, homes), expected) << input;
}

TEST(ScrubPath, InvalidUtf8NeverSwallowsAPathThatFollows) {
    EXPECT_EQ(scrub_path_str("\xc3/Users/bob", {}), "\xc3/Users/<user>");
}

TEST(KeyIsForbidden, MatchesFragmentsIgnoringAsciiCase) {
    const std::pair<const char*, bool> cases[] = {
        {"Transcript_Length", true},
        {"dictation_ms", true},
        {"AUDIO", true},
        {"raw_text", true},
        {"cleaned_up", true},
        {"HotWords", true},
        {"snippet_id", true},
        {"license_key", true},
        {"tier", false},
        {"engine", false},
        {"", false},
        {"audi", false},
    };
    for (const auto& [key, forbidden] : cases) EXPECT_EQ(key_is_forbidden(key), forbidden) << key;
}

TEST(ScrubEvent, RemovesIdentityAndDictatedContentAndMasksPaths) {
    Event event;
    event.server_name = "laptop";
    event.user = util::Json{{"id", "1"}};
    event.request = util::Json{{"url", "x"}};
    event.breadcrumbs.push_back(util::Json{{"message", "b"}});
    event.message = "at /Users/alice/x";
    event.logentry = LogEntry{"open /Users/alice/{}", {util::Json("/Users/alice/f"), util::Json(3)}};
    Frame frame;
    frame.filename = "/Users/alice/a.cpp";
    frame.abs_path = "/Users/alice/a.cpp";
    frame.module = "/Users/alice/lib.so";
    frame.function = "/Users/alice/kept";
    event.stacktrace = Stacktrace{{frame}};
    Exception exception;
    exception.type = "E";
    exception.value = "value /Users/alice/kept";
    exception.stacktrace = Stacktrace{{frame}};
    exception.raw_stacktrace = Stacktrace{{frame}};
    event.exception.push_back(exception);
    Thread thread;
    thread.name = "/Users/alice/kept";
    thread.stacktrace = Stacktrace{{frame}};
    event.threads.push_back(thread);
    event.tags = {{"Transcript_Length", "4"},
                  {"dictation_ms", "9"},
                  {"AUDIO", "x"},
                  {"tier", "A"},
                  {"engine", "whisper//Users/alice/m.bin"}};
    event.extra = {{"path", util::Json("/Users/alice/p")},
                   {"nested", util::Json{{"p", "/Users/alice/p"}}},
                   {"hotword_count", util::Json(2)}};

    const Event out = scrub_event(event);
    EXPECT_FALSE(out.server_name || out.user || out.request);
    EXPECT_TRUE(out.breadcrumbs.empty());
    EXPECT_EQ(out.message, "at /Users/<user>/x");
    EXPECT_EQ(out.logentry->message, "open /Users/<user>/{}");
    EXPECT_EQ(out.logentry->params[0], "/Users/<user>/f");
    EXPECT_EQ(out.logentry->params[1], 3);
    for (const Stacktrace* trace : {&*out.stacktrace, &*out.exception[0].stacktrace, &*out.exception[0].raw_stacktrace,
                                    &*out.threads[0].stacktrace}) {
        const Frame& f = trace->frames[0];
        EXPECT_EQ(f.filename, "/Users/<user>/a.cpp");
        EXPECT_EQ(f.abs_path, "/Users/<user>/a.cpp");
        EXPECT_EQ(f.module, "/Users/<user>/lib.so");
        EXPECT_EQ(f.function, "/Users/alice/kept");
    }
    EXPECT_EQ(out.exception[0].value, "value /Users/alice/kept");
    EXPECT_EQ(out.threads[0].name, "/Users/alice/kept");
    EXPECT_EQ(out.tags, (std::map<std::string, std::string>{{"engine", "whisper//Users/<user>/m.bin"}, {"tier", "A"}}));
    EXPECT_EQ(out.extra.size(), 2u);
    EXPECT_EQ(out.extra.at("path"), "/Users/<user>/p");
    EXPECT_EQ(out.extra.at("nested"), (util::Json{{"p", "/Users/alice/p"}}));
}

TEST(ScrubEvent, BareEventOnlyLosesIdentityFields) {
    Event event;
    event.server_name = "host";
    event.user = util::Json::object();
    event.release = "corvane@0.1.0";
    const Event out = scrub_event(event);
    EXPECT_FALSE(out.server_name || out.user);
    EXPECT_EQ(to_json(out).dump(), [&] {
        Event expected = event;
        expected.server_name.reset();
        expected.user.reset();
        return to_json(expected).dump();
    }());
}

}  // namespace
}  // namespace corvane::crashes::scrub
