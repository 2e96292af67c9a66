/*
 * Builds the tray icon and menu and keeps them in step with the app. build renders an uncompressed
 * PNG icon, builds the menu from a settings snapshot, installs a click handler holding a weak
 * reference to the shell, and only then registers TrayState. update_status does nothing until
 * TrayState exists; after that it recomputes the status line and the check marks on the main
 * thread. on_menu_event routes a clicked id to its action and then refreshes the status.
 */
#include "tray.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "actions.h"
#include "engines.h"
#include "models.h"
#include "util/log.h"
#include "util/thread.h"

namespace corvane::tray {

namespace {

constexpr const char* kTarget = "corvane_lib::tray";

using platform::MenuItemSpec;

MenuItemSpec item(std::string id, std::string text, bool enabled = true) {
    MenuItemSpec spec;
    spec.id = std::move(id);
    spec.text = std::move(text);
    spec.enabled = enabled;
    return spec;
}

MenuItemSpec separator() {
    MenuItemSpec spec;
    spec.kind = MenuItemSpec::Kind::Separator;
    return spec;
}

// Under the Parakeet engine only "en" stays enabled; under any other engine every language is
// enabled.
bool language_enabled(std::string_view code, bool parakeet) { return !parakeet || code == "en"; }

// ---- the icon: a PNG written without compression (stored deflate blocks)

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
    // Bitwise CRC with the register inverted before and after; the mask 0u - (crc & 1u) is all
    // ones when the low bit is set and zero otherwise, which replaces a branch.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the chunk type and data but not the length field, so it starts just after the
    // length.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, crc32(out.data() + start, out.size() - start));
}

std::vector<std::uint8_t> zlib_stored(const std::vector<std::uint8_t>& raw) {
    std::vector<std::uint8_t> out{0x78, 0x01};
    std::size_t pos = 0;
    // A do/while, so that empty input still yields one final block of length 0.
    do {
        // A stored block holds at most 65535 bytes, the largest value its 16-bit length field can
        // take; the icon's 34 rows of 1 + 44 × 2 = 89 bytes make 3026 bytes, so it fits in one
        // block.
        const std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
        const bool last = pos + n == raw.size();
        // The first header byte sets only the final-block bit and leaves block type 0 (stored);
        // the length follows little-endian, then its one's complement.
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(n & 0xFF));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(~n & 0xFF));
        out.push_back(static_cast<std::uint8_t>((~n >> 8) & 0xFF));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                   raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    } while (pos < raw.size());
    // zlib ends the stream with a checksum of the uncompressed bytes: two running sums modulo
    // 65521, packed high and low into one big-endian word.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_u32(out, (b << 16) | a);
    return out;
}

}  // namespace

std::vector<std::uint8_t> icon_png() {
    constexpr int kWidth = 44, kHeight = 34, kBar = 6, kGap = 3;
    constexpr std::array<int, 5> kHeights{12, 22, 32, 22, 12};
    // Centers the five bars: they span 5 × 6 + 4 × 3 = 42 pixels, so kLeft = (44 − 42) / 2 = 1.
    constexpr int kLeft = (kWidth - (5 * kBar + 4 * kGap)) / 2;
    std::vector<std::uint8_t> raw;  // per row: filter byte, then (grey, alpha) pairs
    for (int y = 0; y < kHeight; ++y) {
        raw.push_back(0);
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t alpha = 0;
            const int column = x - kLeft;
            // column / 9 picks the bar and column % 9 the position within it; positions 6 to 8 are
            // the gap, and a negative column (x = 0) stays transparent.
            const int bar = column / (kBar + kGap);
            if (column >= 0 && bar < 5 && column % (kBar + kGap) < kBar) {
                const double half = kHeights[static_cast<std::size_t>(bar)] / 2.0;
                const double dy = std::abs((y + 0.5) - kHeight / 2.0);
                const double radius = kBar / 2.0;
                const double dx = std::abs((column % (kBar + kGap)) + 0.5 - radius);
                // A bar is a vertical stadium: straight sides, round caps.
                const double cap = dy - (half - radius);
                // For the middle bar half = 16 and radius = 3, so rows with dy up to 13 are filled
                // across the bar, and beyond that a pixel is kept only inside the cap's circle;
                // kept pixels are fully opaque.
                if (dy <= half && (cap <= 0 || dx * dx + cap * cap <= radius * radius)) alpha = 255;
            }
            raw.push_back(0);
            raw.push_back(alpha);
        }
    }
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    put_u32(header, kWidth);
    put_u32(header, kHeight);
    header.insert(header.end(), {8, 4, 0, 0, 0});  // 8-bit grey with alpha
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", {});
    return png;
}

std::vector<MenuItemSpec> menu_spec(const config::Settings& settings) {
    const bool parakeet = settings.engine == config::Engine::ParakeetEn;
    MenuItemSpec languages;
    languages.kind = MenuItemSpec::Kind::Submenu;
    languages.text = "Language";
    for (const auto& language : config::LANGUAGES) {
        MenuItemSpec lang = item(std::string(LANGUAGE_PREFIX) + std::string(language.code), std::string(language.name),
                                 language_enabled(language.code, parakeet));
        lang.kind = MenuItemSpec::Kind::Check;
        lang.checked = language.code == settings.language;
        languages.children.push_back(std::move(lang));
    }
    MenuItemSpec translate = item(TRANSLATE_ID, "Translate to English");
    translate.kind = MenuItemSpec::Kind::Check;
    // The status item is disabled and shows the start-up text until update_status replaces it; the
    // pause label follows settings.paused.
    return {item(STATUS_ID, STARTING_TEXT, false),
            separator(),
            std::move(languages),
            std::move(translate),
            item(SETTINGS_ID, "Settings\u2026"),
            item(PAUSE_ID, settings.paused ? RESUME_TEXT : PAUSE_TEXT),
            separator(),
            item(QUIT_ID, "Quit Corvane")};
}

util::Result<void> build(const platform::AppHandle& app) {
    auto managed = app->state<engines::Managed>();
    // The settings are copied under the lock, so the lock is released before any shell call.
    const config::Settings settings = *util::lock_or_die(managed->shared->settings, "settings");

    platform::TraySpec spec;
    spec.id = TRAY_ID;
    spec.icon_png = icon_png();
    spec.icon_is_template = true;
    spec.tooltip = "Corvane";
    spec.menu = menu_spec(settings);
    spec.menu_on_left_click = true;
    // The handler holds only a weak reference, so it does not keep the shell alive; a click that
    // arrives after the shell is gone is dropped.
    std::weak_ptr<platform::Shell> weak = app;
    auto built = app->build_tray(spec, [weak](const std::string& id) {
        auto shell = weak.lock();
        if (!shell) return;
        // A fault in a menu action is reported; the app runs on.
        if (auto handled = util::catch_boundary("the tray menu", [&] { on_menu_event(shell, id); }); !handled) {
            log::error(kTarget, "{}", handled.error().chain());
        }
    });
    if (!built) return built.error().context("cannot build the tray");

    // TrayState is registered only after the tray is built; until then update_status returns at
    // once, so an earlier refresh from another thread does nothing.
    auto state = std::make_shared<TrayState>();
    for (const auto& language : config::LANGUAGES)
        util::lock_or_die(state->items, "tray")->language_codes.emplace_back(language.code);
    app->manage(state);
    return {};
}

SpeechEngine speech_engine(pipeline::Shared& shared) {
    const pipeline::AsrSlot& slot = *shared.asr_slot;
    if (slot.switching()) return SpeechEngine::Loading;
    if (slot.loaded()) return SpeechEngine::Ready;
    const models::ModelSpec* entry = models::spec(engines::asr_model_in_effect(shared));
    if (entry == nullptr) return SpeechEngine::FailedToLoad;
    switch (models::presence(engines::models_dir(shared.services.data_dir), *entry)) {
        case models::Presence::Missing:
            return SpeechEngine::NotDownloaded;
        case models::Presence::Damaged:
            return SpeechEngine::Damaged;
        case models::Presence::Present:
            break;
    }
    // On disk and not loaded: either no load has been asked for yet, or it failed.
    return slot.requested_generation() == 0 ? SpeechEngine::Loading : SpeechEngine::FailedToLoad;
}

std::string status_text(const config::Settings& settings, bool translate, pipeline::PipelineState state,
                        SpeechEngine engine) {
    // Example: Whisper with whisper_model "small", language "de", translate on and a recording
    // pipeline gives "Whisper small [de] → EN — ● Recording".
    std::string text =
        settings.engine == config::Engine::ParakeetEn ? "Parakeet (English-fast)" : "Whisper " + settings.whisper_model;
    text += " [" + settings.language + "]";
    if (translate) text += " \u2192 EN";
    text += " \u2014 ";
    // Paused takes priority over any pipeline state; the engine word appears only when not paused
    // and the pipeline is Idle.
    if (settings.paused) {
        text += "Paused";
    } else if (state != pipeline::PipelineState::Idle) {
        // Indexing by the enum value relies on TRAY_STATE_LABELS and SPEECH_ENGINE_WORDS listing
        // their entries in enum order.
        text += TRAY_STATE_LABELS[static_cast<std::size_t>(state)];
    } else {
        text += SPEECH_ENGINE_WORDS[static_cast<std::size_t>(engine)];
    }
    return text;
}

void update_status(platform::Shell& app) {
    // Off the main thread the call reposts itself through dispatch with a weak reference, so a
    // shell destroyed before the task runs is skipped; a failed dispatch is ignored.
    if (!app.is_main_thread()) {
        std::weak_ptr<platform::Shell> weak = app.shared_from_this();
        util::ignore(app.dispatch([weak] {
            if (auto shell = weak.lock()) update_status(*shell);
        }),
                     "the loop has ended: the app is quitting and the tray is going");
        return;
    }
    auto tray = app.try_state<TrayState>();
    if (!tray) return;
    auto managed = app.state<engines::Managed>();
    pipeline::Shared& shared = *managed->shared;

    // Each value is read under its own lock and copied out, so no lock is held when the menu is
    // updated below.
    const config::Settings settings = *util::lock_or_die(shared.settings, "settings");
    const bool translate = shared.translate_mode.load();
    const pipeline::PipelineState state = *util::lock_or_die(shared.state, "pipeline state");
    const SpeechEngine engine = speech_engine(shared);
    std::vector<std::string> codes = util::lock_or_die(tray->items, "tray")->language_codes;

    const bool parakeet = settings.engine == config::Engine::ParakeetEn;
    std::vector<platform::MenuItemUpdate> changes;
    changes.push_back({STATUS_ID, status_text(settings, translate, state, engine), std::nullopt, std::nullopt});
    changes.push_back({TRANSLATE_ID, std::nullopt, translate, std::nullopt});
    // The language may have changed elsewhere (the settings window): the check marks follow the
    // live settings, and a click that did not take is undone.
    for (const auto& code : codes)
        changes.push_back({std::string(LANGUAGE_PREFIX) + code, std::nullopt, code == settings.language,
                           language_enabled(code, parakeet)});
    util::ignore(app.update_menu(changes), "a tray that is gone has no status line to refresh");
}

void show_settings(platform::Shell& app) {
    auto window = app.window("main");
    if (!window) return;
    util::ignore(window->show(), "the window is the app's own; it fails only once the shell has ended");
    util::ignore(window->set_focus(), "a window manager may refuse the focus; the window is shown");
}

namespace {

// The change is made even when it cannot be saved (pausing is the privacy switch); the user is
// told of a failed save.
void toggle_pause(const platform::AppHandle& app, engines::Managed& managed) {
    // actions::toggle_pause returns the new paused state, which picks the label: when paused, the
    // item offers to resume.
    const bool paused = actions::toggle_pause(app, managed);
    util::ignore(app->update_menu({{PAUSE_ID, std::string(paused ? RESUME_TEXT : PAUSE_TEXT), std::nullopt, std::nullopt}}),
                 "a tray that is gone has no item to relabel");
    update_status(*app);
}

void pick_language(const platform::AppHandle& app, engines::Managed& managed, const std::string& code) {
    actions::pick_language(app, managed, code);
    update_status(*app);
}

}  // namespace

void on_menu_event(const platform::AppHandle& app, const std::string& id) {
    if (id == TRANSLATE_ID) {
        auto managed = app->state<engines::Managed>();
        // Translate flips the current atomic value rather than reading the menu's check mark;
        // update_status then sets the mark to match.
        actions::set_translate_mode(app, *managed, !managed->shared->translate_mode.load());
        update_status(*app);
    } else if (id == SETTINGS_ID) {
        show_settings(*app);
    } else if (id == QUIT_ID) {
        // If the event loop cannot be asked to quit, the process ends anyway: output is flushed,
        // then _Exit stops it without running destructors or atexit handlers.
        if (auto quit = app->exit(0); !quit) {
            log::error(kTarget, "cannot ask the event loop to quit: {}", quit.error().chain());
            std::fflush(nullptr);
            std::_Exit(0);
        }
    } else if (id == PAUSE_ID) {
        toggle_pause(app, *app->state<engines::Managed>());
    } else if (id.starts_with(LANGUAGE_PREFIX)) {
        pick_language(app, *app->state<engines::Managed>(), id.substr(LANGUAGE_PREFIX.size()));
    }
}

}  // namespace corvane::tray
