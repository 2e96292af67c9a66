/*
 * Runs a voice-activity model through onnxruntime on fixed-size chunks of audio and turns its
 * per-chunk speech probabilities into trimmed audio and end-of-speech decisions. `ort_env` creates
 * one environment per process. `ModelSession` wraps a session with a mutex that serialises runs.
 * `Vad::on_session` wraps heap buffers in tensors once, so each `judge` only copies samples in and
 * runs the model. The recurrent state alternates between two buffers: a run reads one and writes
 * the other, then `current` flips. `speech_range`, `trim` and `EndOfSpeech` all compare
 * probabilities against kSpeechThreshold.
 */
#include "vad.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "ort_api.h"
#include "util/log.h"
#include "vad_model.h"

namespace corvane::vad {
namespace {

constexpr std::string_view kTarget = "corvane_lib::vad";
// Element count of the state tensor of shape {2, 1, 128}: 256 floats.
constexpr std::size_t kStateSize = 2 * 1 * 128;
const OrtApi* ort() { return ort_api::api(); }

// Takes an onnxruntime status; its message becomes an error.
util::Result<void> check(OrtStatus* status) {
    // In the onnxruntime C API a null status means success.
    if (status == nullptr) return util::ok();
    const OrtApi* api = ort();
    util::Error error(api->GetErrorMessage(status));
    // The caller owns the status, so it is released once its message has been copied into the
    // error.
    api->ReleaseStatus(status);
    return error;
}

// Every onnxruntime message is logged at debug level. The environment is created at warning level,
// so only warnings and above reach this function.
void ort_log(void*, OrtLoggingLevel, const char* category, const char*, const char* location, const char* message) {
    log::debug(kTarget, "onnxruntime [{}] {}: {}", category ? category : "", location ? location : "",
               message ? message : "");
}

// onnxruntime keeps one environment per process; ours routes its log into the app's log.
util::Result<OrtEnv*> ort_env() {
    static std::mutex mutex;
    static OrtEnv* env = nullptr;
    std::lock_guard lock(mutex);
    // Only a successful creation is cached; after a failure `env` stays null and the next call
    // tries again.
    if (env != nullptr) return env;
    const OrtApi* api = ort();
    // Null when the loaded runtime lacks the required API level.
    if (api == nullptr) {
        return util::Error(
            fmt::format("onnxruntime {} does not offer API level {}", ort_api::runtime_version(), ort_api::kApiLevel));
    }
    OrtEnv* created = nullptr;
    if (auto r =
            check(api->CreateEnvWithCustomLogger(ort_log, nullptr, ORT_LOGGING_LEVEL_WARNING, "corvane", &created));
        !r) {
        return r.error();
    }
    env = created;  // lives until the process ends
    return env;
}

// Parameterised by a pointer to an OrtApi member, so one template releases every kind of
// onnxruntime object.
template <typename T, void (*OrtApi::*Release)(T*)>
struct OrtDeleter {
    void operator()(T* p) const {
        if (p != nullptr) (ort()->*Release)(p);
    }
};
using SessionPtr = std::unique_ptr<OrtSession, OrtDeleter<OrtSession, &OrtApi::ReleaseSession>>;
using OptionsPtr = std::unique_ptr<OrtSessionOptions, OrtDeleter<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using ValuePtr = std::unique_ptr<OrtValue, OrtDeleter<OrtValue, &OrtApi::ReleaseValue>>;
using MemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, OrtDeleter<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>>;

// The tensor wraps `data` without copying it, so the buffer must outlive the value. The byte
// length is count times element size: 512 floats give 2048 bytes.
template <typename T>
util::Result<ValuePtr> tensor_over(const OrtMemoryInfo* memory, T* data, std::size_t count,
                                   std::span<const int64_t> shape, ONNXTensorElementDataType type) {
    OrtValue* value = nullptr;
    if (auto r = check(ort()->CreateTensorWithDataAsOrtValue(memory, data, count * sizeof(T), shape.data(),
                                                             shape.size(), type, &value));
        !r) {
        return r.error();
    }
    return ValuePtr(value);
}

}  // namespace

class ModelSession {
public:
    static util::Result<std::shared_ptr<ModelSession>> from_bytes(std::span<const unsigned char> model) {
        auto env = ort_env();
        if (!env) return env.error();
        const OrtApi* api = ort();
        OrtSessionOptions* raw_options = nullptr;
        TRY(check(api->CreateSessionOptions(&raw_options)));
        OptionsPtr options(raw_options);
        if (auto r = check(api->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL)); !r) {
            return r.error();
        }
        // One thread for intra-op and inter-op work alike keeps each run on a single core.
        TRY(check(api->SetIntraOpNumThreads(options.get(), 1)));
        TRY(check(api->SetInterOpNumThreads(options.get(), 1)));
        OrtSession* session = nullptr;
        if (auto r = check(api->CreateSessionFromArray(*env, model.data(), model.size(), options.get(), &session));
            !r) {
            return r.error();
        }
        // The constructor is private, so sessions only come from here.
        return std::shared_ptr<ModelSession>(new ModelSession(SessionPtr(session)));
    }

    // The process-wide session of the built-in model; an attempt that failed is retried next time.
    static util::Result<std::shared_ptr<ModelSession>> silero() {
        static std::mutex mutex;
        static std::shared_ptr<ModelSession>* session = nullptr;
        std::lock_guard lock(mutex);
        // Once created, the same session goes to every caller; all detectors made by `Vad::create`
        // therefore share it and its run lock.
        if (session != nullptr) return *session;
        auto created = from_bytes(silero_model_bytes());
        if (!created) return created.error();
        session = new std::shared_ptr<ModelSession>(std::move(*created));  // never destroyed
        return *session;
    }

    // One run: inputs "input", "state", "sr"; outputs "output", "stateN".
    util::Result<void> run(const std::array<const OrtValue*, 3>& inputs, const std::array<OrtValue*, 2>& outputs) {
        static constexpr std::array<const char*, 3> kInputs = {"input", "state", "sr"};
        static constexpr std::array<const char*, 2> kOutputs = {"output", "stateN"};
        // Run takes a mutable output array. These outputs are tensors already wrapping the
        // detector's buffers, so results land in Scratch directly.
        std::array<OrtValue*, 2> out = outputs;
        // One session may serve several detectors, so runs on it are serialised.
        std::lock_guard lock(mutex_);
        return check(ort()->Run(session_.get(), nullptr, kInputs.data(), inputs.data(), inputs.size(), kOutputs.data(),
                                kOutputs.size(), out.data()));
    }

private:
    explicit ModelSession(SessionPtr session) : session_(std::move(session)) {}

    SessionPtr session_;
    std::mutex mutex_;
};

// The detector's buffers and the tensors that wrap them. Heap-held so that the tensors stay
// valid when the detector moves.
struct Vad::Scratch {
    std::vector<float> input;
    // A run reads one buffer and writes the other, so input and output state never overlap.
    std::array<std::array<float, kStateSize>, 2> state{};  // the current one and the next one
    // Index of the buffer holding the latest state; both buffers start zeroed.
    int current = 0;
    int64_t sample_rate = 0;
    float probability = 0.0f;
    ValuePtr input_tensor;
    std::array<ValuePtr, 2> state_tensors;
    ValuePtr rate_tensor;
    ValuePtr probability_tensor;
};

Vad::Vad(std::shared_ptr<ModelSession> session, VadConfig config, std::unique_ptr<Scratch> scratch)
    : session_(std::move(session)), config_(config), scratch_(std::move(scratch)) {}
Vad::Vad(Vad&&) noexcept = default;
Vad& Vad::operator=(Vad&&) noexcept = default;
Vad::~Vad() = default;

util::Result<Vad> Vad::create(VadConfig config) {
    auto session = ModelSession::silero();
    if (!session) return session.error();
    return on_session(std::move(*session), config);
}

util::Result<Vad> Vad::from_model(std::span<const unsigned char> model, VadConfig config) {
    auto session = ModelSession::from_bytes(model);
    if (!session) return session.error();
    return on_session(std::move(*session), config);
}

util::Result<Vad> Vad::on_session(std::shared_ptr<ModelSession> session, VadConfig config) {
    // Only 8000 and 16000 are accepted; any other rate fails before any tensor is made.
    if (config.sample_rate != 8000 && config.sample_rate != 16000) {
        return util::Error(fmt::format("unsupported sample rate {} (8000 or 16000)", config.sample_rate));
    }

    MemoryInfoPtr memory;
    {
        OrtMemoryInfo* info = nullptr;
        if (auto r = check(ort()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info)); !r) {
            return r.error();
        }
        memory.reset(info);
    }

    auto scratch = std::make_unique<Scratch>();
    const std::size_t chunk_size = chunk_size_for(config.sample_rate);
    scratch->input.assign(chunk_size, 0.0f);
    scratch->sample_rate = config.sample_rate;
    const std::array<int64_t, 2> input_shape = {1, static_cast<int64_t>(chunk_size)};
    const std::array<int64_t, 3> state_shape = {2, 1, 128};
    const std::array<int64_t, 2> output_shape = {1, 1};

    auto input = tensor_over(memory.get(), scratch->input.data(), scratch->input.size(), input_shape,
                             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!input) return input.error();
    scratch->input_tensor = std::move(*input);
    for (int i = 0; i < 2; ++i) {
        auto state = tensor_over(memory.get(), scratch->state[i].data(), kStateSize, state_shape,
                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        if (!state) return state.error();
        scratch->state_tensors[i] = std::move(*state);
    }
    // An empty shape makes a scalar tensor over `sample_rate`.
    auto rate = tensor_over(memory.get(), &scratch->sample_rate, 1, std::span<const int64_t>{},
                            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    if (!rate) return rate.error();
    scratch->rate_tensor = std::move(*rate);
    auto probability =
        tensor_over(memory.get(), &scratch->probability, 1, output_shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!probability) return probability.error();
    scratch->probability_tensor = std::move(*probability);

    return Vad(std::move(session), config, std::move(scratch));
}

util::Result<float> Vad::judge(std::span<const float> chunk) {
    Scratch& s = *scratch_;
    // Shorter chunks are zero-padded and longer ones truncated: with 512-sample input, a
    // 300-sample chunk copies 300 samples and zeroes the other 212.
    const std::size_t n = std::min(chunk.size(), s.input.size());
    std::copy_n(chunk.begin(), n, s.input.begin());
    std::fill(s.input.begin() + static_cast<std::ptrdiff_t>(n), s.input.end(), 0.0f);

    // With current 0, the run reads state[0] and writes state[1]. The flip happens only after a
    // successful run, so a failed one leaves the state as it was.
    const int next = 1 - s.current;
    auto ran = session_->run({s.input_tensor.get(), s.state_tensors[s.current].get(), s.rate_tensor.get()},
                             {s.probability_tensor.get(), s.state_tensors[next].get()});
    if (!ran) return ran.error();
    s.current = next;
    // Read from the buffer that the output tensor wraps.
    return s.probability;
}

util::Result<std::vector<float>> Vad::probabilities(std::span<const float> samples) {
    std::vector<float> out;
    // Rounds up: 1000 samples with 512-sample chunks give 2 chunks, the last padded by `judge`.
    out.reserve((samples.size() + chunk_size() - 1) / chunk_size());
    // State carries over between chunks and calls, so results depend on what this detector judged
    // before.
    for (std::size_t at = 0; at < samples.size(); at += chunk_size()) {
        auto p = judge(samples.subspan(at, std::min(chunk_size(), samples.size() - at)));
        if (!p) return p.error();
        out.push_back(*p);
    }
    return out;
}

util::Result<std::optional<std::vector<float>>> Vad::trim(std::span<const float> samples) {
    auto probs = probabilities(samples);
    if (!probs) return probs.error();
    const auto range = speech_range(*probs, samples.size(), chunk_size());
    // No chunk above the threshold: success with an empty optional.
    if (!range) return std::optional<std::vector<float>>();
    return std::optional<std::vector<float>>(
        std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(range->start),
                           samples.begin() + static_cast<std::ptrdiff_t>(range->end)));
}

std::optional<SampleRange> speech_range(std::span<const float> probabilities, std::size_t sample_count,
                                        std::size_t chunk_size) {
    const auto is_speech = [](float p) { return p > kSpeechThreshold; };
    const auto first = std::find_if(probabilities.begin(), probabilities.end(), is_speech);
    if (first == probabilities.end()) return std::nullopt;
    const auto last = std::find_if(probabilities.rbegin(), probabilities.rend(), is_speech);
    const auto f = static_cast<std::size_t>(first - probabilities.begin());
    // `rend() - last` counts up to one past the match from the front; subtracting 1 gives its
    // index.
    const auto l = static_cast<std::size_t>(probabilities.rend() - last) - 1;
    // With m = kTrimMarginChunks and probs [0.1, 0.9, 0.2, 0.8, 0.1]: f = 1 and l = 3. Start is (1
    // - min(1, m)) * chunk, and the min keeps the subtraction from wrapping below zero. End is
    // min(sample_count, (4 + m) * chunk), clamped because the last chunk may be partial.
    return SampleRange{(f - std::min(f, kTrimMarginChunks)) * chunk_size,
                       std::min(sample_count, (l + kTrimMarginChunks + 1) * chunk_size)};
}

util::Result<util::Guarded<Vad>*> shared() {
    static std::mutex mutex;
    static util::Guarded<Vad>* detector = nullptr;
    std::lock_guard lock(mutex);
    if (detector != nullptr) return detector;
    auto vad = Vad::create();
    // The creation error becomes the cause of a "Silero VAD init" error. A failure caches nothing,
    // so the next call retries.
    if (!vad) return util::Error("Silero VAD init", vad.error());
    detector = new util::Guarded<Vad>(std::move(*vad));  // never destroyed
    return detector;
}

EndOfSpeech::EndOfSpeech(Vad vad) : vad_(std::move(vad)) {}

util::Result<bool> EndOfSpeech::push(std::span<const float> samples) {
    // Samples left from earlier pushes stay in `buf_` until they complete a chunk.
    buf_.insert(buf_.end(), samples.begin(), samples.end());
    const std::size_t chunk = vad_.chunk_size();
    std::size_t taken = 0;
    bool ended = false;
    util::Result<void> outcome = util::ok();
    while (buf_.size() - taken >= chunk) {
        auto p = vad_.judge(std::span<const float>(buf_).subspan(taken, chunk));
        // Advanced before the result is checked, so a chunk that fails to run is dropped along
        // with the ones already consumed.
        taken += chunk;
        if (!p) {
            outcome = p.error();
            break;
        }
        // Speech resets the silence count. Silence counts only after speech has been heard, so
        // leading silence never ends speech.
        if (*p > kSpeechThreshold) {
            heard_ = true;
            silent_ = 0;
        } else if (heard_ && ++silent_ >= kEndOfSpeechChunks) {
            ended = true;
            break;
        }
    }
    // The consumed prefix is erased once, also on error, before the outcome is returned.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!outcome) return outcome.error();
    return ended;
}

}  // namespace corvane::vad
