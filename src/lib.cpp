#include "lib.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config.h"
#include "crashes/crashes.h"
#include "hotkey.h"
#include "init_logging.h"
#include "util/clock.h"
#include "util/log.h"
#include "vad.h"

namespace corvane {

namespace {
constexpr const char* kTarget = "corvane_lib";

// The process-wide Silero detector.
class SileroTrimmer final : public pipeline::SpeechTrimmer {
public:
    util::Result<std::optional<std::vector<float>>> trim(std::span<const float> samples) override {
        auto detector = vad::shared();
        if (!detector) return detector.error();
        auto vad = (*detector)->lock();
        if (!vad) return util::Error("vad lock poisoned");
        return (*vad)->trim(samples);
    }
};

class SileroEndOfSpeech final : public pipeline::EndOfSpeechDetector {
public:
    explicit SileroEndOfSpeech(vad::Vad vad) : detector_(std::move(vad)) {}
    util::Result<bool> push(std::span<const float> samples) override { return detector_.push(samples); }

private:
    vad::EndOfSpeech detector_;
};

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
    // First of all, so that a programming error anywhere in start-up is recorded.
    const crashes::ClientGuard crash_client = crashes::init_sentry_at(crashes::pending_dir());
    init_logging::init_logging(config::data_dir());
    log::error(kTarget, "the application shell is not built yet");
    return 1;
}

pipeline::Services default_services(std::shared_ptr<inject::TextDelivery> delivery,
                                    std::shared_ptr<platform::Desktop> frontmost) {
    pipeline::Services services;
    services.delivery = std::move(delivery);
    services.frontmost = std::move(frontmost);
    services.trimmer = std::make_shared<SileroTrimmer>();
    services.make_end_of_speech = []() -> util::Result<std::unique_ptr<pipeline::EndOfSpeechDetector>> {
        auto vad = vad::Vad::create();
        if (!vad) return vad.error();
        return std::unique_ptr<pipeline::EndOfSpeechDetector>(std::make_unique<SileroEndOfSpeech>(std::move(vad).value()));
    };
    services.any_modifier_down = []() -> std::optional<bool> {
        const auto* tracker = hotkey::TRACKER.get();
        if (tracker == nullptr) return std::nullopt;
        auto guard = (*tracker)->lock();
        if (!guard) return std::nullopt;
        return (*guard)->any_modifier_down();
    };
    services.clock = std::shared_ptr<util::Clock>(&util::system_clock(), [](util::Clock*) {});
    return services;
}

}  // namespace corvane
