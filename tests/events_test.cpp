/*
 * Checks the event payload builders and emitter helper of events.h by writing their JSON with
 * util::to_compact: pipeline events become a kind and payload object, audio levels become the
 * shortest float text or null, event names are distinct, and an emitter that throws does not
 * escape emit_quietly.
 */
#include "events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "util/json.h"

namespace corvane::events {
namespace {

TEST(Events, PipelineEventIsWrittenByTheJsonWriter) {
    struct Case {
        const char* kind;
        std::string payload;
        const char* json;
    };
    // The payload is carried as a string, so quotes, backslashes and newlines are escaped; the
    // invalid byte in the third case is written as the bytes shown instead of failing.
    const Case cases[] = {
        {"state", "\"idle\"", R"({"kind":"state","payload":"\"idle\""})"},
        {"transcript", "a \\ b\nc", R"({"kind":"transcript","payload":"a \\ b\nc"})"},
        {"error", std::string("bad \xff byte"), "{\"kind\":\"error\",\"payload\":\"bad \xef\xbf\xbd byte\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::to_compact(pipeline_event_payload(c.kind, c.payload)), c.json) << c.kind;
    }
}

// Whole values keep a ".0" suffix, and NaN or infinity, which JSON cannot hold, become null.
TEST(Events, AudioLevelIsTheShortestFloatOrNull) {
    EXPECT_EQ(util::to_compact(audio_level_payload(0.1f)), "0.1");
    EXPECT_EQ(util::to_compact(audio_level_payload(0.4f)), "0.4");
    EXPECT_EQ(util::to_compact(audio_level_payload(0.0f)), "0.0");
    EXPECT_EQ(util::to_compact(audio_level_payload(std::nanf(""))), "null");
    EXPECT_EQ(util::to_compact(audio_level_payload(std::numeric_limits<float>::infinity())), "null");
}

TEST(Events, NamesAreDistinctAndAFailingEmitterIsIgnored) {
    // A set drops duplicates, so equal sizes prove every name in ALL_EVENTS is distinct.
    const std::set<std::string_view> names(ALL_EVENTS.begin(), ALL_EVENTS.end());
    EXPECT_EQ(names.size(), ALL_EVENTS.size());

    struct Throwing final : Emitter {
        void emit(std::string_view, const util::Json&) override { throw std::runtime_error("window gone"); }
    } throwing;
    emit_quietly(throwing, ASR_READY, util::Json("tiny"));  // returns normally
}

}  // namespace
}  // namespace corvane::events
