#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "pipeline.h"
#include "platform/shell.h"
#include "util/guarded.h"

// The tray icon and its menu: a status line, the dictation language, translate mode, the
// settings window, pause/resume and quit.
namespace corvane::tray {

inline constexpr const char* TRAY_ID = "corvane-tray";
inline constexpr const char* STATUS_ID = "status";
inline constexpr const char* TRANSLATE_ID = "translate";
inline constexpr const char* SETTINGS_ID = "settings";
inline constexpr const char* PAUSE_ID = "pause";
inline constexpr const char* QUIT_ID = "quit";
inline constexpr std::string_view LANGUAGE_PREFIX = "lang:";

inline constexpr const char* STARTING_TEXT = "Corvane \u2014 starting\u2026";
inline constexpr const char* PAUSE_TEXT = "Pause dictation";
inline constexpr const char* RESUME_TEXT = "Resume dictation";

// The status line's word for each pipeline state, in PipelineState order.
inline constexpr std::array<std::string_view, 4> TRAY_STATE_LABELS{"Idle", "\u25CF Recording", "\u25CF Command",
                                                                   "Processing\u2026"};

// The menu's item ids, registered with the shell once the tray exists. The lock orders the
// computation of a refresh; changes are applied to the menu after it is released.
struct TrayState {
    struct Items {
        std::vector<std::string> language_codes;  // LANGUAGES order; item id "lang:" + code
    };
    util::Guarded<Items> items;
};

// The menu as start-up builds it from the live settings.
std::vector<platform::MenuItemSpec> menu_spec(const config::Settings& settings);
// The 44 × 34 grey-and-alpha PNG of five rounded bars, black on transparent.
std::vector<std::uint8_t> icon_png();

// Builds the icon and menu and registers `TrayState`. Needs `Managed`. Main thread. Any
// failure of the shell ends start-up with that error.
util::Result<void> build(const platform::AppHandle& app);

// Whether the speech engine can take a dictation now, as the status line tells it.
enum class SpeechEngine : std::uint8_t { Ready, Loading, NotDownloaded, Damaged, FailedToLoad };

// The status line's word for an idle pipeline whose engine is not ready.
inline constexpr std::array<std::string_view, 5> SPEECH_ENGINE_WORDS{"Idle", "Loading\u2026", "Not downloaded",
                                                                     "Damaged", "Failed to load"};

// The state of the speech engine of `shared`: its slot, and when the slot is empty the model on
// disk. Never waits for a running transcription. Any thread.
SpeechEngine speech_engine(pipeline::Shared& shared);

// The status line: "<engine label> [<language>]< → EN> — <state word>". An idle pipeline whose
// speech engine is not ready names why instead of "Idle".
std::string status_text(const config::Settings& settings, bool translate, pipeline::PipelineState state,
                        SpeechEngine engine = SpeechEngine::Ready);

// Handles a click on the item `id`. Main thread. (The handler `build` installs runs it inside a
// catch boundary.)
void on_menu_event(const platform::AppHandle& app, const std::string& id);

// Rewrites the status line, the translate check mark and the languages' check marks and
// enabled states from the live settings on the main thread; called elsewhere it dispatches itself there and returns at
// once. The caller holds no settings, pipeline-state or tray lock. Nothing happens before the tray exists. Menu
// failures are ignored.
void update_status(platform::Shell& app);

// Shows the settings window "main" and focuses it; nothing when there is no such window. Main
// thread.
void show_settings(platform::Shell& app);

}  // namespace corvane::tray
