/*
 * Checks, row by row, how effective_model picks the Whisper model from the settings, the translate
 * flag and the downloaded models, and whether it adds a warning.
 */
#include "translate.h"

#include <gtest/gtest.h>

namespace corvane::translate {
namespace {

TEST(EffectiveModel, ChoosesTheWhisperModelForTranslation) {
    struct Case {
        const char* what;
        std::string whisper_model;
        std::map<std::string, std::string> per_language;
        std::string language;
        bool translate;
        std::vector<std::string> downloaded;
        std::string model;
        bool warned;
    };
    // Each row gives a label, whisper_model, the per-language map, the language, translate, the
    // downloaded models, and the expected model and warning. The rows show that only
    // large-v3-turbo is replaced when translating: medium is taken over small and tiny, and small
    // or base over tiny. With none of them downloaded, turbo stays and the warning is set. The
    // per-language entry for the current language takes the place of whisper_model before this
    // choice.
    const Case cases[] = {
        {"translate off keeps the setting", "large-v3-turbo", {}, "auto", false, {}, "large-v3-turbo", false},
        {"small beats tiny", "large-v3-turbo", {}, "auto", true, {"tiny", "small"}, "small", false},
        {"medium wins wherever it stands",
         "large-v3-turbo",
         {},
         "auto",
         true,
         {"tiny", "small", "medium"},
         "medium",
         false},
        {"base before tiny", "large-v3-turbo", {}, "auto", true, {"tiny", "base"}, "base", false},
        {"none downloaded: warning, turbo anyway",
         "large-v3-turbo",
         {},
         "auto",
         true,
         {"large-v3-turbo"},
         "large-v3-turbo",
         true},
        {"another model is used unchanged", "medium", {}, "auto", true, {}, "medium", false},
        {"the per-language model decides", "large-v3-turbo", {{"de", "base"}}, "de", true, {"small"}, "base", false},
        {"per-language turbo is replaced too",
         "tiny",
         {{"de", "large-v3-turbo"}},
         "de",
         true,
         {"small"},
         "small",
         false},
    };
    // SCOPED_TRACE puts the row's label on any failure inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config::Settings settings;
        settings.whisper_model = c.whisper_model;
        settings.per_language_model = c.per_language;
        settings.language = c.language;
        const EffectiveModel chosen = effective_model(settings, c.translate, c.downloaded);
        EXPECT_EQ(chosen.model, c.model);
        // The warning is compared word for word, so any change to its text must be made here too.
        if (c.warned) {
            EXPECT_EQ(chosen.warning,
                      "Translation needs Whisper small or medium — download one in Settings → Engines & Models");
        } else {
            EXPECT_EQ(chosen.warning, std::nullopt);
        }
    }
}

}  // namespace
}  // namespace corvane::translate
