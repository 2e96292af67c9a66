// The settings page as the web build makes it, embedded in the program and shown by the real GTK
// shell: it loads its settings through the page bridge, "get_settings" round-trips, and an edit
// made on the page reaches settings.json. The two settings commands are served here by the
// settings record's own reader and writer.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include "support/on_main.h"
#include "support/page_eval.h"
#include "support/screenshot.h"
#include "support/shell_thread.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "fakes/scratch_dir.h"
#include "models.h"
#include "platform/linux/gtk_shell.h"
#include "platform/shell.h"
#include "window_specs.h"

namespace corvane::platform::gtk {
namespace {

using namespace std::chrono_literals;
using util::Json;

using corvane::testing::evaluate_in_page;
using corvane::testing::screenshot;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

WindowSpec settings_window_spec() { return window_specs::main_window(); }

class SettingsPageInShell : public ::testing::Test {
protected:
    // The replies in place before the pages load: a machine where dictation can work.
    SettingsPageInShell() {
        reply(
            "get_permissions",
            Json::parse(
                R"({"microphone":"not_required","accessibility":"granted","input_monitoring":"granted","ready":true})"));
        reply("get_capabilities",
              Json::parse(R"({"os":"linux","arch":"x86_64","total_ram_gb":15.5,"apple_silicon":false,)"
                          R"("nvidia_vram_gb":null,"tier":"A","gpu_backend":false})"));
        reply("list_input_devices", Json::parse(R"(["Built-in Audio Analog Stereo"])"));
        Json languages = Json::array();
        for (const auto& language : config::LANGUAGES)
            languages.push_back(Json{{"code", std::string(language.code)}, {"label", std::string(language.name)}});
        reply("list_languages", std::move(languages));
    }

    // The windows the shell builds at start.
    virtual std::vector<WindowSpec> windows() const { return {settings_window_spec()}; }

    void SetUp() override {
        // A saved chord the defaults do not have, so the page can only show it by reading the file.
        config::Settings saved;
        saved.ptt_hotkey = "ControlRight+KeyK";
        ASSERT_TRUE(saved.save(settings_path()));

        ShellHooks hooks;
        hooks.windows = windows();
        hooks.on_command = [this](Shell&, const IpcRequest& request, Resolver resolver) {
            return on_command(request, std::move(resolver));
        };
        loop_ = std::make_unique<testing::ShellThread>(std::move(hooks));
        shell_ = loop_->shell();
        ASSERT_TRUE(shell_) << loop_->creation_error();
    }

    void TearDown() override {
        if (shell_) {
            EXPECT_TRUE(loop_->stop(0));
        }
        (void)loop_->stop();
        EXPECT_EQ(loop_->exit_code(), 0);
    }

    // The commands the frame calls at load, on a save and on the Languages page; every other
    // command is not handled.
    bool on_command(const IpcRequest& request, Resolver resolver) {
        if (request.command == "get_settings") {
            resolver.resolve(config::Settings::load(settings_path()).to_json());
        } else if (request.command == "set_settings") {
            auto settings = config::settings_from_value(request.args.at("settings"));
            if (!settings) {
                resolver.reject(settings.error().outer());
                return true;
            }
            auto saved = settings->save(settings_path());
            if (saved) {
                resolver.resolve(nullptr);
            } else {
                // As the application words it: what was not saved, the file, and why.
                resolver.reject("Your change was not saved: Corvane " + saved.error().outer() + " (" +
                                saved.error().cause()->chain() + ").");
            }
        } else {
            std::lock_guard lock(replies_mutex_);
            const auto reply = replies_.find(request.command);
            if (reply == replies_.end()) return false;
            resolver.resolve(reply->second);
        }
        return true;
    }

    // What the backend replies to a command the page sends, by its name.
    void reply(const std::string& command, Json value) {
        std::lock_guard lock(replies_mutex_);
        replies_[command] = std::move(value);
    }

    std::filesystem::path settings_path() const { return scratch_.path() / "settings.json"; }

    util::Result<Json> eval(const std::string& script) { return evaluate_in_page(*shell_, "main", script); }

    // Polls `script` in the settings page until it returns true.
    bool page_becomes_true(const std::string& script) {
        return eventually([&] {
            auto value = eval(script);
            return value && *value == Json(true);
        });
    }

    void click_tab(const std::string& title) {
        ASSERT_TRUE(eval("[...document.querySelectorAll('.sidebar .tab')].find(b => b.textContent === " +
                         Json(title).dump() + ").click(); return true;"));
        ASSERT_TRUE(page_becomes_true(
            "return document.querySelector('.content h1').textContent === " + Json(title).dump() + ";"));
    }

    std::mutex replies_mutex_;
    std::map<std::string, Json> replies_;
    testing::ScratchDir scratch_;
    std::shared_ptr<Shell> shell_;
    std::unique_ptr<testing::ShellThread> loop_;
};

TEST_F(SettingsPageInShell, LoadsTheSavedSettingsAndSavesAnEditToTheFile) {
    // The page has drawn its first tab from the settings it read through the bridge.
    ASSERT_TRUE(page_becomes_true("return !!document.querySelector('.content h1');"))
        << "the settings page never got past loading";
    EXPECT_EQ(*eval("return document.querySelectorAll('.sidebar .tab').length;"), Json(9));
    click_tab("Hotkeys");
    EXPECT_EQ(*eval("return [...document.querySelectorAll('.chord')].map(c => c.textContent);"),
              Json::parse(R"(["ControlRight+KeyK", "ControlLeft+AltLeft+Space", "AltRight+ShiftRight"])"));

    // "get_settings" round-trips through the bridge as an object in the record's key order.
    EXPECT_EQ(*eval("return Object.keys(await window.__corvane.invoke('get_settings')).join();"),
              "engine,whisper_model,language,per_language_model,ptt_hotkey,toggle_hotkey,command_hotkey,"
              "cleanup,code_mode,hotwords,snippets,paused,llm_model,input_device");
    // A command the shell does not know is a rejection whose text the page can show.
    EXPECT_EQ(*eval("try { await window.__corvane.invoke('no_such_command'); return 'resolved'; }"
                    "catch (e) { return typeof e === 'string' ? e : e.message; }"),
              "unknown command: no_such_command");

    // An edit on the page: "Rules only" on the AI & Cleanup tab.
    click_tab("AI & Cleanup");
    ASSERT_TRUE(
        eval("const radio = [...document.querySelectorAll('input[name=cleanup]')]"
             ".find(r => r.closest('label').querySelector('.row-title').textContent === 'Rules only');"
             "radio.click(); return radio.checked;"));
    EXPECT_TRUE(eventually([&] {
        return config::Settings::load(settings_path()).cleanup == config::CleanupMode::RulesOnly;
    })) << "settings.json never received the edit";
    EXPECT_EQ(config::Settings::load(settings_path()).ptt_hotkey, "ControlRight+KeyK")
        << "the rest of the record is kept";

    ASSERT_TRUE(shell_->window("main"));
    ASSERT_TRUE(corvane::testing::on_main(*shell_, [&] { return shell_->window("main")->show(); }));
    std::this_thread::sleep_for(500ms);  // let the window map and paint before the screenshot
    screenshot("settings-page-in-shell");
}

// A change that cannot be saved (a folder stands where the temporary file must be written): the
// page shows the saved choice again and a toast that names the file.
TEST_F(SettingsPageInShell, AChangeThatCannotBeSavedShowsTheSavedChoiceAgainAndNamesTheFile) {
    ASSERT_TRUE(page_becomes_true("return !!document.querySelector('.content h1');"))
        << "the settings page never got past loading";
    std::filesystem::create_directory(scratch_.path() / "settings.json.tmp");
    click_tab("Languages");
    const std::string radio_of =
        "const radio = (title) => [...document.querySelectorAll('input[name=language]')]"
        ".find(r => r.closest('label').querySelector('.row-title').textContent === title);";
    ASSERT_TRUE(page_becomes_true(radio_of + "return !!radio('French');"));
    ASSERT_TRUE(eval(radio_of + "radio('French').click(); return true;"));
    const std::string message = "Your change was not saved: Corvane cannot write " +
                                (scratch_.path() / "settings.json.tmp").string() + " (Is a directory).";
    EXPECT_TRUE(page_becomes_true(
        "return document.querySelector('.toast-error')?.textContent === " + Json(message).dump() + ";"))
        << eval("return document.querySelector('.toast')?.textContent ?? 'no toast';")->dump();
    EXPECT_TRUE(page_becomes_true(radio_of + "return !radio('French').checked && radio('Auto-detect').checked;"));
    EXPECT_EQ(config::Settings::load(settings_path()).language, "auto");

    ASSERT_TRUE(corvane::testing::on_main(*shell_, [&] { return shell_->window("main")->show(); }));
    std::this_thread::sleep_for(500ms);  // let the window map and paint before the screenshot
    screenshot("settings-page-failed-save");
}

// The model list as the backend builds it from a models folder.
Json model_rows(const std::filesystem::path& models_dir) {
    Json rows = Json::array();
    for (const auto& row : models::statuses(models_dir)) rows.push_back(row.to_json());
    return rows;
}

// What a new user meets: the settings window of a first run whose speech model is not on disk,
// one whose model is damaged, and the indicator holding a long error.
class FirstRunInShell : public SettingsPageInShell {
protected:
    FirstRunInShell() { reply("list_models", model_rows(models_.path())); }

    std::vector<WindowSpec> windows() const override { return {settings_window_spec(), window_specs::indicator()}; }

    void show(const std::string& label) {
        ASSERT_TRUE(corvane::testing::on_main(*shell_, [&] { return shell_->window(label)->show(); }));
    }
    void hide(const std::string& label) {
        ASSERT_TRUE(corvane::testing::on_main(*shell_, [&] { return shell_->window(label)->hide(); }));
    }
    util::Result<Json> eval_in(const std::string& label, const std::string& script) {
        return evaluate_in_page(*shell_, label, script);
    }
    bool becomes_true_in(const std::string& label, const std::string& script) {
        return eventually([&] {
            auto value = eval_in(label, script);
            return value && *value == Json(true);
        });
    }

    testing::ScratchDir models_;
};

TEST_F(FirstRunInShell, OpensOnEnginesAndModelsNamingTheModelToDownload) {
    ASSERT_TRUE(page_becomes_true("return document.querySelector('.tab.active')?.textContent === 'Engines & Models';"))
        << "the page did not open on Engines & Models";
    ASSERT_TRUE(page_becomes_true("return !!document.querySelector('.callout-warning');"));
    const auto callout = eval("return document.querySelector('.callout-warning').textContent;");
    ASSERT_TRUE(callout);
    EXPECT_NE(callout->get<std::string>().find("the speech model Whisper large-v3-turbo"), std::string::npos)
        << *callout;
    EXPECT_NE(callout->get<std::string>().find("Whisper tiny, base and small dictate in about real time"), std::string::npos);
    EXPECT_EQ(*eval("return document.querySelector('[data-model=\"large-v3-turbo\"] .hint').textContent.endsWith("
                    "' · selected — not downloaded');"),
              Json(true));

    show("main");
    // The page learns whether its window is shown: the Permissions page polls only then.
    EXPECT_TRUE(page_becomes_true("return document.visibilityState === 'visible';"));
    std::this_thread::sleep_for(500ms);  // let the window map and paint before the screenshot
    screenshot("first-run-engines-in-shell");
    hide("main");
    EXPECT_TRUE(page_becomes_true("return document.visibilityState === 'hidden';"))
        << "a hidden settings window still reads as visible";
}

TEST_F(FirstRunInShell, TheIndicatorShowsALongErrorWhole) {
    const std::string message =
        "Dictation failed: model tiny is damaged: ggml-tiny.bin does not match the catalogue's checksum — delete it "
        "and download it again in Settings → Engines & Models";
    ASSERT_TRUE(becomes_true_in("overlay", "return !!document.querySelector('.pill');"));
    show("overlay");
    // The shell sends the page only the events it has subscribed to, once it has: sent until seen.
    ASSERT_TRUE(eventually([&] {
        shell_->emit("pipeline-event", Json{{"kind", "error"}, {"payload", message}});
        auto shown = eval_in("overlay", "return !!document.querySelector('.error-text');");
        return shown && *shown == Json(true);
    }));
    std::this_thread::sleep_for(500ms);
    const auto box = eval_in("overlay",
                             "const t = document.querySelector('.error-text'); const p = "
                             "document.querySelector('.pill').getBoundingClientRect();"
                             "return {text: t.textContent, shown: t.clientHeight, whole: t.scrollHeight,"
                             " lines: Math.round(t.clientHeight / parseFloat(getComputedStyle(t).lineHeight)),"
                             " top: p.top, bottom: p.bottom, left: p.left, right: p.right,"
                             " width: innerWidth, height: innerHeight};");
    ASSERT_TRUE(box) << box.error().chain();
    EXPECT_EQ(box->at("text"), message);
    EXPECT_LE(box->at("lines").get<int>(), 3) << box->dump();
    EXPECT_GE(box->at("top").get<double>(), 0) << box->dump();
    EXPECT_LE(box->at("bottom").get<double>(), box->at("height").get<double>()) << box->dump();
    std::printf("indicator error: %s\n", box->dump().c_str());
    screenshot("indicator-long-error-in-shell");
}

// A model whose file the checksum refused: the row says so and offers to download it again.
class DamagedModelInShell : public FirstRunInShell {
protected:
    DamagedModelInShell() {
        const models::ModelSpec& large = *models::spec("large-v3-turbo");
        const auto file = models_.path() / large.file;
        std::ofstream(file, std::ios::binary).put('\0');
        std::filesystem::resize_file(file, large.size);
        struct stat status {};
        ::stat(file.c_str(), &status);
        const long long modified =
            static_cast<long long>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
        std::ofstream(models_.path() / models::CHECKSUMS_FILE)
            << "{\"" << large.file << "\": {\"size\": " << large.size << ", \"modified_ns\": " << modified
            << ", \"sha256\": \"" << std::string(64, '0') << "\"}}";
        reply("list_models", model_rows(models_.path()));
    }
};

TEST_F(DamagedModelInShell, TheRowShowsTheDamageAndOffersToDownloadAgain) {
    ASSERT_TRUE(page_becomes_true("return document.querySelector('.tab.active')?.textContent === 'Engines & Models';"));
    ASSERT_TRUE(page_becomes_true("return !!document.querySelector('[data-model=\"large-v3-turbo\"] .model-damage');"));
    EXPECT_EQ(*eval("return [...document.querySelectorAll('[data-model=\"large-v3-turbo\"] button')]"
                    ".map(b => b.textContent);"),
              Json::parse(R"(["Download again", "Delete"])"));
    ASSERT_TRUE(
        eval("document.querySelector('[data-model=\"large-v3-turbo\"]').scrollIntoView({block: 'center'});"
             "return true;"));
    show("main");
    std::this_thread::sleep_for(500ms);
    screenshot("damaged-model-in-shell");
}

}  // namespace
}  // namespace corvane::platform::gtk
