/*
 * Tests the engine reload functions (reload_asr, reload_llm, reloads_after_download, default_llm
 * and llm_context) against fake loaders, a scratch data directory and a shared pipeline state.
 * Each test builds a pipeline::Shared with make_shared_state, may place sparse model files with
 * place_model, starts a reload with a loader lambda, then waits on the FakeEmitter's event count
 * or on all_loaders_ended before checking the slot's engine, its generations and the emitted
 * events. GatedLoader holds each ASR load at its own latch, so a test can choose the order in
 * which concurrent loads finish. Tests that place models remove the models folder first and last,
 * because one scratch directory serves every test in the process.
 */
#include "engines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/ranges.h>

#include "fakes/fake_llm.h"
#include "fakes/fake_pipeline.h"
#include "fakes/log_capture.h"
#include "fakes/scratch_dir.h"
#include "models.h"
#include "util/thread.h"

namespace corvane::engines {
namespace {

using testing::FakeEmitter;
using testing::Latch;
using Emitted = std::vector<std::pair<std::string, std::string>>;

// The data directory every shared state of these tests is given.
const config::DataDirProvider data_dir = [] {
    // A function-local static, so the scratch directory is made on the first call and every later
    // call, from any test, returns the same path.
    static const testing::ScratchDir dir;
    return dir.path();
};

// The models folder is derived from the same data directory the shared state gets, so place_model
// and the code under test see the same files.
std::filesystem::path models_dir() { return engines::models_dir(data_dir); }

// Puts a file of the catalogue's size for the model into the models folder (sparse: no real bytes).
void place_model(std::string_view id) {
    // A failing ASSERT here returns only from place_model, not from the calling test, which then
    // carries on without the file.
    const models::ModelSpec* spec = models::spec(id);
    ASSERT_NE(spec, nullptr) << id;
    const auto path = models_dir() / spec->file;
    std::filesystem::create_directories(path.parent_path());
    // Writing one zero byte creates the file, and resize_file then extends it to the catalogue
    // size, so a size check passes while the contents are all zeros and fail checksum
    // verification.
    std::ofstream(path, std::ios::binary).put('\0');
    std::filesystem::resize_file(path, spec->size);
}

// The trimmer and clock are fakes and the data directory is the shared scratch one; settings
// default to an empty Settings, which the tests treat as the default engine and model choices.
std::shared_ptr<pipeline::Shared> make_shared_state(config::Settings settings = {}) {
    pipeline::Services services;
    services.trimmer = std::make_shared<testing::FakeTrimmer>();
    services.clock = std::make_shared<testing::YieldingClock>();
    services.data_dir = data_dir;
    return std::make_shared<pipeline::Shared>(config::AppConfig{}, std::move(settings), stats::Stats{},
                                              std::move(services));
}

// Returns the tag of the engine in the ASR slot, which is the index of the GatedLoader call that
// built it, or -1 when the slot gives no lease or holds an engine that is not a FakeAsrEngine.
int engine_tag(pipeline::Shared& shared) {
    auto lease = shared.asr_slot->lease();
    if (!lease) return -1;
    auto* engine = dynamic_cast<testing::FakeAsrEngine*>(&lease->engine());
    return engine != nullptr ? engine->tag() : -1;
}

// Waits up to 30 seconds for util::wait_idle; false means some loader thread was still running at
// the deadline.
bool all_loaders_ended() { return util::wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)); }

// A loader whose calls wait at their own gate; call n builds an engine tagged n.
class GatedLoader {
public:
    // One record per loader call: entered opens when the call starts, gate is what a gated call
    // waits on, destroyed is handed to the fake engine so a test can wait for the engine to be
    // freed, and a set outcome replaces building an engine.
    struct Call {
        bool parakeet;
        std::string model;
        Latch entered;
        Latch gate;
        std::shared_ptr<Latch> destroyed = std::make_shared<Latch>();
        util::Result<std::unique_ptr<asr::AsrEngine>> (*outcome)(int tag, std::shared_ptr<Latch>) = nullptr;
    };

    // The returned lambda captures this, so the GatedLoader must outlive every load started with
    // it.
    AsrLoader loader() {
        return [this](bool parakeet, const std::string& model) -> util::Result<std::unique_ptr<asr::AsrEngine>> {
            Call* call;
            int tag;
            {
                std::lock_guard lock(mutex_);
                // The tag is the number of calls made before this one: the first call is tagged 0,
                // the second 1.
                tag = static_cast<int>(calls_.size());
                // A deque keeps references to its elements valid when more are appended, so this
                // pointer stays usable while the call waits unlocked and later calls add entries.
                call = &calls_.emplace_back();
                call->parakeet = parakeet;
                call->model = model;
                // The flag is cleared here, so fail_next affects exactly the next call and no
                // later one.
                if (fail_next_) {
                    fail_next_ = false;
                    call->outcome = [](int, std::shared_ptr<Latch>) -> util::Result<std::unique_ptr<asr::AsrEngine>> {
                        return util::Error("engine load failed",
                                           util::Error("Failed to create a new whisper context."));
                    };
                }
            }
            call->entered.open();
            // The wait is bounded at 30 seconds and its result ignored, so a gate that is never
            // opened delays the load rather than hanging the test.
            if (gated_) call->gate.wait(std::chrono::seconds(30));
            if (call->outcome) return call->outcome(tag, call->destroyed);
            testing::FakeAsrEngine::Script script;
            script.id = parakeet ? "parakeet_en" : "whisper";
            script.tag = tag;
            script.destroyed = call->destroyed;
            return std::unique_ptr<asr::AsrEngine>(std::make_unique<testing::FakeAsrEngine>(script));
        };
    }
    // at() throws if call n has not been recorded yet; the reference stays valid after the lock is
    // released because the deque does not move its elements.
    Call& call(std::size_t n) {
        std::lock_guard lock(mutex_);
        return calls_.at(n);
    }
    // Waits until call n has entered the loader.
    bool wait_call(std::size_t n) {
        for (int i = 0; i < 200000; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (calls_.size() > n) break;
            }
            std::this_thread::yield();
        }
        std::lock_guard lock(mutex_);
        return calls_.size() > n && calls_[n].entered.wait(std::chrono::seconds(10));
    }
    // Read by each loader call without the mutex, so it is set before any reload is started.
    void gated(bool gated) { gated_ = gated; }
    void fail_next() {
        std::lock_guard lock(mutex_);
        fail_next_ = true;
    }

private:
    std::mutex mutex_;
    std::deque<Call> calls_;
    bool gated_ = false;
    bool fail_next_ = false;
};

// Both loads are held at their gates; the newer one is released first and installed, and the older
// one, released afterwards, must be freed without an event or replacing the engine.
TEST(ReloadAsr, TwoQuickReloadsInstallOnlyTheNewest) {
    auto shared = make_shared_state();
    auto app = std::make_shared<FakeEmitter>();
    GatedLoader loader;
    loader.gated(true);
    ASSERT_TRUE(reload_asr(app, shared, loader.loader()));
    ASSERT_TRUE(loader.wait_call(0));
    ASSERT_TRUE(reload_asr(app, shared, loader.loader()));
    ASSERT_TRUE(loader.wait_call(1));

    // While two requests are unsettled, transcribe refuses with the switching message rather than
    // using a half-loaded slot.
    auto refused = pipeline::transcribe(*shared, std::vector<float>(1000, 0.5f));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "the speech engine is still switching — try again in a moment");

    loader.call(1).gate.open();
    // One event means the newest load (tag 1) has been installed.
    ASSERT_TRUE(app->wait_for_count(1));
    EXPECT_EQ(engine_tag(*shared), 1);
    loader.call(0).gate.open();  // the older load finishes last: discarded, silently
    // Waiting for the older engine's destruction proves its load completed and the result was
    // discarded.
    ASSERT_TRUE(loader.call(0).destroyed->wait());
    EXPECT_EQ(app->events(), (Emitted{{"asr-ready", "large-v3-turbo"}}));
    EXPECT_EQ(engine_tag(*shared), 1);
    // Two reload requests give generation 2, settled once both loads have ended.
    EXPECT_EQ(shared->asr_slot->settled_generation(), 2u);
    EXPECT_TRUE(pipeline::transcribe(*shared, std::vector<float>(1000, 0.5f)));
}

// The first reload loads ungated and installs tag 0; the second is made to fail, which must emit
// the error chain as "outer: inner" and leave tag 0 in the slot.
TEST(ReloadAsr, AFailedReloadKeepsTheOldEngine) {
    auto shared = make_shared_state();
    auto app = std::make_shared<FakeEmitter>();
    GatedLoader loader;
    ASSERT_TRUE(reload_asr(app, shared, loader.loader()));
    ASSERT_TRUE(app->wait_for_count(1));
    loader.fail_next();
    ASSERT_TRUE(reload_asr(app, shared, loader.loader()));
    ASSERT_TRUE(app->wait_for_count(2));
    EXPECT_EQ(app->events(), (Emitted{{"asr-ready", "large-v3-turbo"},
                                      {"asr-error", "engine load failed: Failed to create a new whisper context."}}));
    EXPECT_EQ(engine_tag(*shared), 0);
    // A failed load still settles its generation, so transcribe is not refused as still switching.
    EXPECT_EQ(shared->asr_slot->settled_generation(), shared->asr_slot->requested_generation());
    EXPECT_TRUE(pipeline::transcribe(*shared, std::vector<float>(1000, 0.5f)));
}

// A loader that checks the model as the real one does before it loads anything.
util::Result<std::unique_ptr<asr::AsrEngine>> checking_loader(bool, const std::string& id) {
    // The spec is dereferenced unchecked, so only catalogue ids may reach this loader; a missing
    // file gives the not-downloaded error, a present one is checked once against the catalogue
    // checksum.
    const models::ModelSpec* spec = models::spec(id);
    if (!models::model_present(models_dir(), *spec)) return util::Error("model " + id + " is not downloaded yet");
    if (auto checked = models::verify_once(models_dir(), *spec); !checked) return checked.error();
    return std::unique_ptr<asr::AsrEngine>(std::make_unique<testing::FakeAsrEngine>(testing::FakeAsrEngine::Script{}));
}

// A model that is missing is what the slot's own message says; one that is there but damaged is
// named, with what to do, in the dictation's error instead.
TEST(ReloadAsr, ADictationIsToldWhyTheModelOnDiskDidNotLoad) {
    // Starts with no models at all, so the first reload of tiny finds it missing.
    std::filesystem::remove_all(models_dir());
    config::Settings settings;
    settings.whisper_model = "tiny";
    auto shared = make_shared_state(settings);
    auto app = std::make_shared<FakeEmitter>();
    ASSERT_TRUE(reload_asr(app, shared, checking_loader));
    ASSERT_TRUE(all_loaders_ended());
    // For a missing model the dictation gets the slot's generic message, not the loader's
    // not-downloaded text.
    auto missing = pipeline::transcribe(*shared, std::vector<float>(1000, 0.5f));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "no ASR model loaded — download one in Settings → Engines & Models");

    // The sparse all-zero file from place_model has the right size but fails verify_once.
    place_model("tiny");  // all zeros: not the published file
    ASSERT_TRUE(reload_asr(app, shared, checking_loader));
    ASSERT_TRUE(all_loaders_ended());
    const std::string damaged =
        "model tiny is damaged: ggml-tiny.bin does not match the catalogue's checksum — delete it and download it "
        "again in Settings → Engines & Models";
    auto refused = pipeline::transcribe(*shared, std::vector<float>(1000, 0.5f));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), damaged);
    // The failed check also marks the model Damaged for presence queries.
    EXPECT_EQ(models::presence(models_dir(), *models::spec("tiny")), models::Presence::Damaged);
    EXPECT_FALSE(shared->asr_slot->loaded());

    // Once a model loads, the reason is gone with the failure.
    shared->asr_slot->put(std::make_unique<testing::FakeAsrEngine>(testing::FakeAsrEngine::Script{}));
    EXPECT_TRUE(shared->asr_slot->loaded());
    // Emptying the slot after a successful put gives the generic message again, showing the
    // damaged reason was cleared by the load.
    shared->asr_slot->put(nullptr);
    auto emptied = pipeline::transcribe(*shared, std::vector<float>(1000, 0.5f));
    ASSERT_FALSE(emptied);
    EXPECT_EQ(emptied.error().chain(), "no ASR model loaded — download one in Settings → Engines & Models");
    std::filesystem::remove_all(models_dir());
}

// With Parakeet chosen and translation on, the reload must load Whisper: first with no models
// present, then with the best fallback present, and Parakeet again once translation is off.
TEST(ReloadAsr, TranslateModeLoadsWhisperWhateverTheEngine) {
    std::filesystem::remove_all(models_dir());
    config::Settings settings;
    settings.engine = config::Engine::ParakeetEn;
    auto shared = make_shared_state(settings);
    auto app = std::make_shared<FakeEmitter>();
    GatedLoader loader;

    shared->translate_mode.store(true);
    ASSERT_TRUE(reload_asr(app, shared, loader.loader()));
    // The first reload emits two events, the translation error and then the ready event for the
    // default Whisper model, so the test waits for both.
    ASSERT_TRUE(app->wait_for_count(2));
    EXPECT_EQ(app->events(),
              (Emitted{{"asr-error",
                        "Translation needs Whisper small or medium — download one in Settings → Engines & Models"},
                       {"asr-ready", "large-v3-turbo"}}));
    EXPECT_FALSE(loader.call(0).parakeet);

    place_model("small");
    place_model("tiny");
    // With small and tiny both present, the reload picks small, not tiny.
    ASSERT_TRUE(reload_asr(app, shared, loader.loader()));
    ASSERT_TRUE(app->wait_for_count(3));
    EXPECT_EQ(app->events().back(), (std::pair<std::string, std::string>{"asr-ready", "small"}));
    EXPECT_EQ(loader.call(1).model, "small");

    shared->translate_mode.store(false);
    ASSERT_TRUE(reload_asr(app, shared, loader.loader()));
    ASSERT_TRUE(app->wait_for_count(4));
    EXPECT_EQ(app->events().back(), (std::pair<std::string, std::string>{"asr-ready", "parakeet-tdt-0.6b-v2-int8"}));
    EXPECT_TRUE(loader.call(2).parakeet);
    std::filesystem::remove_all(models_dir());
}

// An exception from the loader must still settle generation 1, leaving an empty slot with the
// generic message rather than a slot stuck switching.
TEST(ReloadAsr, AThrowingLoaderStillSettlesItsGeneration) {
    auto shared = make_shared_state();
    auto app = std::make_shared<FakeEmitter>();
    ASSERT_TRUE(reload_asr(app, shared, [](bool, const std::string&) -> util::Result<std::unique_ptr<asr::AsrEngine>> {
        throw std::runtime_error("loader blew up");
    }));
    ASSERT_TRUE(all_loaders_ended());
    EXPECT_EQ(shared->asr_slot->settled_generation(), 1u);
    auto result = pipeline::transcribe(*shared, std::vector<float>(1000, 0.5f));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "no ASR model loaded — download one in Settings → Engines & Models");
}

// Three quick changes of the effective model: the loads that a newer request overtook before
// they began never reach the loader, so at most one model is loading at a time.
TEST(ReloadAsr, LoadsOvertakenBeforeTheyStartAreSkipped) {
    // Three requests are queued while the settings lock is held; only the newest reaches the
    // loader, emits one event, and settles all three generations.
    auto shared = make_shared_state();
    auto app = std::make_shared<FakeEmitter>();
    GatedLoader loader;
    {
        // Held settings keep every loading thread from getting past its first step.
        auto settings = shared->settings.lock();
        // A failing ASSERT returns from the test inside this scope; the guard is destroyed on
        // return, so the lock is still released.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(reload_asr(app, shared, loader.loader()));
    }
    ASSERT_TRUE(all_loaders_ended());
    EXPECT_EQ(app->events(), (Emitted{{"asr-ready", "large-v3-turbo"}}));
    EXPECT_EQ(engine_tag(*shared), 0) << "exactly one load ran";
    EXPECT_EQ(shared->asr_slot->settled_generation(), 3u);
    EXPECT_TRUE(pipeline::transcribe(*shared, std::vector<float>(1000, 0.5f)));
}

// Every load of either engine leaves one line in the log: the model id and the time it took, or
// the error the user also sees.
TEST(EngineLoads, EachLogsOneLineWithTheModelAndTimeOrItsError) {
    // The language model is placed once for both LLM cases; ASR cases use GatedLoader, which needs
    // no file.
    std::filesystem::remove_all(models_dir());
    place_model("llama-3.2-3b-instruct-q4_k_m");
    struct Case {
        const char* what;
        std::function<void(std::shared_ptr<pipeline::Shared>, std::shared_ptr<FakeEmitter>)> reload;
        std::string line;  // its level and start
    };
    // Builds a case's reload step for the speech engine; the loader is kept on the heap by the
    // step until all loaders end.
    const auto asr = [](bool fails) {
        return [fails](std::shared_ptr<pipeline::Shared> shared, std::shared_ptr<FakeEmitter> app) {
            auto loader = std::make_shared<GatedLoader>();
            if (fails) loader->fail_next();
            ASSERT_TRUE(reload_asr(app, shared, loader->loader()));
            ASSERT_TRUE(all_loaders_ended());
        };
    };
    // Builds a case's reload step for the language model on tier B, whose default is the placed
    // llama model.
    const auto llm = [](bool fails) {
        return [fails](std::shared_ptr<pipeline::Shared> shared, std::shared_ptr<FakeEmitter> app) {
            ASSERT_TRUE(reload_llm(
                app, shared, capability::Tier::B,
                [fails](const std::filesystem::path&, std::uint32_t) -> util::Result<std::shared_ptr<llm::LlmBackend>> {
                    if (fails) return util::Error("llama_model_load: invalid magic");
                    return std::shared_ptr<llm::LlmBackend>(
                        std::make_shared<testing::FakeLlm>(std::string("OK"), "fresh"));
                }));
            ASSERT_TRUE(all_loaders_ended());
        };
    };
    // Each expected line is a prefix: a successful load's line ends with a time that varies, so
    // only the level, target, model and start are compared.
    const Case cases[] = {
        {"speech engine loaded", asr(false), "INFO corvane_lib::engines] speech engine large-v3-turbo loaded in "},
        {"speech engine failed", asr(true),
         "WARN corvane_lib::engines] speech engine large-v3-turbo failed to load: engine load failed: Failed to create "
         "a new whisper context."},
        {"language model loaded", llm(false), "INFO corvane_lib::engines] LLM llama-3.2-3b-instruct-q4_k_m loaded in "},
        {"language model failed", llm(true),
         "WARN corvane_lib::engines] LLM llama-3.2-3b-instruct-q4_k_m failed to load: llama_model_load: invalid magic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture per case, so each case counts only the lines its own reload wrote.
        testing::LogCapture log;
        // Each case gets its own shared state and emitter, so no engine or event carries over
        // between cases.
        c.reload(make_shared_state(), std::make_shared<FakeEmitter>());
        std::vector<std::string> lines;
        for (std::string line : log.lines()) {
            // Only lines from the engines target count, and the separate warm-up line of an LLM
            // load is skipped.
            if (line.find("corvane_lib::engines]") == std::string::npos || line.find("warmed up") != std::string::npos)
                continue;
            // "WARN  target]": the level is padded to one width.
            line.erase(line.find(' '), line.find_first_not_of(' ', line.find(' ')) - line.find(' ') - 1);
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    }
    std::filesystem::remove_all(models_dir());
}

TEST(ReloadLlm, Table) {
    // slot names what the LLM slot must hold afterwards; an empty file means the loader must not
    // be called at all.
    struct Case {
        const char* what;
        capability::Tier tier;
        std::string llm_model;
        std::vector<std::string> present;
        bool load_fails;
        std::pair<std::string, std::string> event;
        enum { Previous, New, Empty } slot;
        std::string file;     // expected model file given to the loader
        std::uint32_t n_ctx;  // expected context
    };
    // Tier C has no default model and context 0, so a chosen model on tier C is loaded with n_ctx
    // 0; an unknown id keeps the previous model, while not downloaded and a failed load both empty
    // the slot.
    const Case cases[] = {
        {"tier B default",
         capability::Tier::B,
         "",
         {"llama-3.2-3b-instruct-q4_k_m"},
         false,
         {"llm-ready", "llama-3.2-3b-instruct-q4_k_m"},
         Case::New,
         "Llama-3.2-3B-Instruct-Q4_K_M.gguf",
         2048},
        {"tier A default",
         capability::Tier::A,
         "",
         {"qwen2.5-7b-instruct-q4_k_m"},
         false,
         {"llm-ready", "qwen2.5-7b-instruct-q4_k_m"},
         Case::New,
         "Qwen2.5-7B-Instruct-Q4_K_M.gguf",
         8192},
        {"tier C without a choice",
         capability::Tier::C,
         "",
         {"qwen2.5-7b-instruct-q4_k_m"},
         false,
         {"llm-ready", "rules-only"},
         Case::Empty,
         "",
         0},
        {"tier C with a chosen model",
         capability::Tier::C,
         "qwen2.5-7b-instruct-q4_k_m",
         {"qwen2.5-7b-instruct-q4_k_m"},
         false,
         {"llm-ready", "qwen2.5-7b-instruct-q4_k_m"},
         Case::New,
         "Qwen2.5-7B-Instruct-Q4_K_M.gguf",
         0},
        {"unknown id",
         capability::Tier::A,
         "gpt-x",
         {},
         false,
         {"llm-error", "unknown LLM model gpt-x"},
         Case::Previous,
         "",
         0},
        {"not downloaded",
         capability::Tier::B,
         "",
         {},
         false,
         {"llm-ready", "rules-only (LLM not downloaded)"},
         Case::Empty,
         "",
         0},
        {"load fails",
         capability::Tier::B,
         "",
         {"llama-3.2-3b-instruct-q4_k_m"},
         true,
         {"llm-error", "null result from llama cpp"},
         Case::Empty,
         "Llama-3.2-3B-Instruct-Q4_K_M.gguf",
         2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(models_dir());
        for (const auto& id : c.present) place_model(id);
        config::Settings settings;
        settings.llm_model = c.llm_model;
        auto shared = make_shared_state(settings);
        // A previous backend is installed first; the weak_ptr shows whether the reload released
        // it.
        auto previous = std::make_shared<testing::FakeLlm>(std::string("old"), "previous");
        std::weak_ptr<llm::LlmBackend> previous_alive = previous;
        // Moved into the slot, so the slot is its only owner and the weak_ptr expires when the
        // slot drops it.
        shared->llm_slot.put(std::move(previous));
        auto app = std::make_shared<FakeEmitter>();

        // Records the loader's arguments, staying empty if the loader is never called.
        std::optional<std::pair<std::filesystem::path, std::uint32_t>> asked;
        std::shared_ptr<testing::FakeLlm> fresh = std::make_shared<testing::FakeLlm>(std::string("OK"), "fresh");
        // Captures the case and locals by reference, so every loader thread must end before the
        // iteration does, which the all_loaders_ended assertion below checks.
        LlmLoader loader = [&](const std::filesystem::path& path,
                               std::uint32_t n_ctx) -> util::Result<std::shared_ptr<llm::LlmBackend>> {
            asked.emplace(path, n_ctx);
            if (c.load_fails) return util::Error("null result from llama cpp");
            return std::shared_ptr<llm::LlmBackend>(fresh);
        };
        ASSERT_TRUE(reload_llm(app, shared, c.tier, loader));
        ASSERT_TRUE(all_loaders_ended());
        EXPECT_EQ(app->events(), Emitted{c.event});

        std::shared_ptr<llm::LlmBackend> in_slot = shared->llm_slot.current();
        switch (c.slot) {
            case Case::Previous:
                EXPECT_EQ(in_slot, previous_alive.lock());
                break;
            case Case::New:
                EXPECT_EQ(in_slot, fresh);
                EXPECT_TRUE(previous_alive.expired());
                // The one system prompt seen is the warm-up that runs after the load.
                EXPECT_EQ(fresh->systems(), std::vector<std::string>{"Reply with OK."});  // the warm-up
                break;
            case Case::Empty:
                EXPECT_EQ(in_slot, nullptr);
                EXPECT_TRUE(previous_alive.expired());
                break;
        }
        if (c.file.empty()) {
            EXPECT_FALSE(asked.has_value());
        } else {
            ASSERT_TRUE(asked.has_value());
            EXPECT_EQ(asked->first, models_dir() / c.file);
            EXPECT_EQ(asked->second, c.n_ctx);
        }
    }
    std::filesystem::remove_all(models_dir());
}

// The warm-up call fails, yet the model must still be installed and reported ready, with exactly
// one warm-up call and one warmed-up log line.
TEST(ReloadLlm, WarmUpRunsOnceAndItsFailureIsIgnored) {
    // Created before any load, so it captures the warm-up line.
    testing::LogCapture log;
    std::filesystem::remove_all(models_dir());
    place_model("llama-3.2-3b-instruct-q4_k_m");
    auto shared = make_shared_state();
    auto app = std::make_shared<FakeEmitter>();
    auto fresh = std::make_shared<testing::FakeLlm>(
        [](const testing::FakeLlm::Call&) -> util::Result<llm::Completion> { return util::Error("decode failed"); });
    ASSERT_TRUE(
        reload_llm(app, shared, capability::Tier::B,
                   [&](const std::filesystem::path&, std::uint32_t) -> util::Result<std::shared_ptr<llm::LlmBackend>> {
                       return std::shared_ptr<llm::LlmBackend>(fresh);
                   }));
    ASSERT_TRUE(all_loaders_ended());
    EXPECT_EQ(app->events(), (Emitted{{"llm-ready", "llama-3.2-3b-instruct-q4_k_m"}}));
    EXPECT_EQ(shared->llm_slot.current(), fresh);
    const auto calls = fresh->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].system, "Reply with OK.");
    EXPECT_EQ(calls[0].user, "ping");
    // The warm-up asks for at most 4 tokens with a fixed prompt.
    EXPECT_EQ(calls[0].max_tokens, 4u);
    const auto lines = log.lines();
    const auto warmed = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("INFO") &&
               line.find(" corvane_lib::engines] LLM llama-3.2-3b-instruct-q4_k_m warmed up in ") != std::string::npos;
    });
    EXPECT_EQ(warmed, 1);
    std::filesystem::remove_all(models_dir());
}

// After a download, only the engine that would now use the downloaded model is reloaded: the
// first model a new user downloads becomes the one in use without a restart.
TEST(ReloadsAfterDownload, OnlyTheEngineThatWouldUseTheModelNow) {
    using R = ReloadsAfterDownload;
    // reloads holds two flags, the first for the speech engine and the second for the language
    // model, as R{false, true} for the tier's clean-up model shows.
    struct Case {
        const char* what;
        std::function<void(config::Settings&)> settings;
        bool translate;
        capability::Tier tier;
        std::vector<std::string> present;  // the downloaded entry included
        std::string entry;
        R reloads;
    };
    const auto defaults = [](config::Settings&) {};
    const auto whisper = [](std::string id) { return [id](config::Settings& s) { s.whisper_model = id; }; };
    const auto parakeet = [](config::Settings& s) { s.engine = config::Engine::ParakeetEn; };
    // A download reloads an engine only if that engine's choice now resolves to the downloaded
    // entry: a per-language model overrides whisper_model, translation needs Whisper and prefers
    // the best present fallback, and tier C uses a language model only when one is chosen.
    const Case cases[] = {
        {"the default model",
         defaults,
         false,
         capability::Tier::C,
         {"large-v3-turbo"},
         "large-v3-turbo",
         R{true, false}},
        {"another Whisper model", defaults, false, capability::Tier::C, {"tiny"}, "tiny", R{}},
        {"the chosen Whisper model", whisper("tiny"), false, capability::Tier::C, {"tiny"}, "tiny", R{true, false}},
        {"the language's own model",
         [](config::Settings& s) {
             s.whisper_model = "tiny";
             s.language = "de";
             s.per_language_model = {{"de", "small"}};
         },
         false,
         capability::Tier::C,
         {"small"},
         "small",
         R{true, false}},
        {"the default model while the language has its own",
         [](config::Settings& s) {
             s.whisper_model = "tiny";
             s.language = "de";
             s.per_language_model = {{"de", "small"}};
         },
         false,
         capability::Tier::C,
         {"tiny"},
         "tiny",
         R{}},
        {"Parakeet while it is the engine",
         parakeet,
         false,
         capability::Tier::C,
         {std::string(models::PARAKEET_ID)},
         std::string(models::PARAKEET_ID),
         R{true, false}},
        {"Whisper while Parakeet is the engine",
         parakeet,
         false,
         capability::Tier::C,
         {"large-v3-turbo"},
         "large-v3-turbo",
         R{}},
        {"translation's fallback", parakeet, true, capability::Tier::C, {"small"}, "small", R{true, false}},
        {"a fallback that a better one outranks", defaults, true, capability::Tier::C, {"medium", "tiny"}, "tiny", R{}},
        {"Parakeet while translating",
         parakeet,
         true,
         capability::Tier::C,
         {std::string(models::PARAKEET_ID)},
         std::string(models::PARAKEET_ID),
         R{}},
        {"the tier's clean-up model",
         defaults,
         false,
         capability::Tier::B,
         {"llama-3.2-3b-instruct-q4_k_m"},
         "llama-3.2-3b-instruct-q4_k_m",
         R{false, true}},
        {"another tier's clean-up model",
         defaults,
         false,
         capability::Tier::B,
         {"qwen2.5-7b-instruct-q4_k_m"},
         "qwen2.5-7b-instruct-q4_k_m",
         R{}},
        {"the chosen clean-up model",
         [](config::Settings& s) { s.llm_model = "qwen2.5-7b-instruct-q4_k_m"; },
         false,
         capability::Tier::C,
         {"qwen2.5-7b-instruct-q4_k_m"},
         "qwen2.5-7b-instruct-q4_k_m",
         R{false, true}},
        {"no clean-up model on tier C",
         defaults,
         false,
         capability::Tier::C,
         {"llama-3.2-3b-instruct-q4_k_m"},
         "llama-3.2-3b-instruct-q4_k_m",
         R{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(models_dir());
        for (const auto& id : c.present) place_model(id);
        config::Settings settings;
        c.settings(settings);
        auto shared = make_shared_state(settings);
        // Set after construction, as the engine tests do, before reloads_after_download reads it.
        shared->translate_mode.store(c.translate);
        // The entry's spec is dereferenced unchecked, so every case names a catalogue id.
        EXPECT_EQ(reloads_after_download(*shared, c.tier, *models::spec(c.entry)), c.reloads);
    }
    std::filesystem::remove_all(models_dir());
}

// Tier A and B each name a default model and context size; tier C has neither, with context 0.
TEST(Tiers, DefaultsAndContexts) {
    EXPECT_EQ(default_llm(capability::Tier::A), "qwen2.5-7b-instruct-q4_k_m");
    EXPECT_EQ(default_llm(capability::Tier::B), "llama-3.2-3b-instruct-q4_k_m");
    EXPECT_EQ(default_llm(capability::Tier::C), std::nullopt);
    EXPECT_EQ(llm_context(capability::Tier::A), 8192u);
    EXPECT_EQ(llm_context(capability::Tier::B), 2048u);
    EXPECT_EQ(llm_context(capability::Tier::C), 0u);
}

}  // namespace
}  // namespace corvane::engines

namespace corvane::engines {
namespace {

// A slow load of the first model is overtaken by a switch to the second; when the slow one
// finishes last its backend must be dropped, never installed, and freed.
TEST(ReloadLlm, AStaleLoadIsDroppedNeverInstalled) {
    std::filesystem::remove_all(models_dir());
    place_model("llama-3.2-3b-instruct-q4_k_m");
    place_model("qwen2.5-7b-instruct-q4_k_m");
    config::Settings settings;
    settings.llm_model = "qwen2.5-7b-instruct-q4_k_m";
    auto shared = make_shared_state(settings);
    auto app = std::make_shared<FakeEmitter>();

    // The first (larger) model loads slowly; the user switches to the smaller one meanwhile.
    Latch first_entered;
    Latch first_gate;
    auto first = std::make_shared<testing::FakeLlm>(std::string("OK"), "first");
    std::weak_ptr<llm::LlmBackend> first_alive = first;
    auto second = std::make_shared<testing::FakeLlm>(std::string("OK"), "second");
    LlmLoader loader = [&](const std::filesystem::path& path,
                           std::uint32_t) -> util::Result<std::shared_ptr<llm::LlmBackend>> {
        if (path.filename() == "Qwen2.5-7B-Instruct-Q4_K_M.gguf") {
            first_entered.open();
            first_gate.wait(std::chrono::seconds(30));
            // std::exchange leaves the test's first pointer null, so the returned pointer is the
            // backend's only owner and first_alive expires once the stale result is discarded.
            return std::shared_ptr<llm::LlmBackend>(std::exchange(first, nullptr));
        }
        return std::shared_ptr<llm::LlmBackend>(second);
    };
    ASSERT_TRUE(reload_llm(app, shared, capability::Tier::B, loader));
    ASSERT_TRUE(first_entered.wait());
    (*shared->settings.lock())->llm_model = "llama-3.2-3b-instruct-q4_k_m";
    ASSERT_TRUE(reload_llm(app, shared, capability::Tier::B, loader));
    // One event means the second load has been installed while the first is still held.
    ASSERT_TRUE(app->wait_for_count(1));
    EXPECT_EQ(shared->llm_slot.current(), second);

    first_gate.open();  // the older load ends last
    ASSERT_TRUE(all_loaders_ended());
    EXPECT_EQ(app->events(), (Emitted{{"llm-ready", "llama-3.2-3b-instruct-q4_k_m"}}));
    EXPECT_EQ(shared->llm_slot.current(), second);
    EXPECT_TRUE(first_alive.expired()) << "the stale model is still resident";
    std::filesystem::remove_all(models_dir());
}

}  // namespace
}  // namespace corvane::engines
