// Smoke tests of the native ML libraries through their real C APIs, on the generated fixtures:
// whisper.cpp, llama.cpp, sherpa-onnx and onnxruntime (with the built-in Silero model).
#include "asr/sherpa_onnx_api.h"
#include "ml_logging.h"
#include "ort_api.h"
#include "resample.h"
#include "support/fixtures.h"
#include "vad_model.h"

#include <gtest/gtest.h>
#include <llama/llama.h>
#include <whisper/whisper.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace corvane {
namespace {

using test::fixture;
using test::read_f32_samples;

constexpr int kSampleRate = static_cast<int>(corvane::resample::OUTPUT_RATE);

// ---------------------------------------------------------------------------------------------
// whisper.cpp

struct WhisperModel {
    std::unique_ptr<whisper_context, decltype(&whisper_free)> ctx{nullptr, whisper_free};
    std::unique_ptr<whisper_state, decltype(&whisper_free_state)> state{nullptr, whisper_free_state};
};

WhisperModel load_whisper(const std::filesystem::path& path) {
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = true;
    cparams.flash_attn = true;
    cparams.gpu_device = 0;
    cparams.dtw_token_timestamps = false;
    WhisperModel model;
    model.ctx.reset(whisper_init_from_file_with_params_no_state(path.c_str(), cparams));
    if (model.ctx) {
        model.state.reset(whisper_init_state(model.ctx.get()));
    }
    return model;
}

whisper_full_params greedy_params(const char* language) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    // One thread: ggml's workers spin while they wait, which starves tests running side by side.
    params.n_threads = 1;
    params.translate = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    params.language = language;
    return params;
}

std::vector<std::string> transcribe(WhisperModel& model, const std::vector<float>& samples, const char* language) {
    const whisper_full_params params = greedy_params(language);
    EXPECT_EQ(whisper_full_with_state(model.ctx.get(), model.state.get(), params, samples.data(),
                                      static_cast<int>(samples.size())),
              0);
    std::vector<std::string> segments;
    for (int i = 0; i < whisper_full_n_segments_from_state(model.state.get()); ++i) {
        const char* text = whisper_full_get_segment_text_from_state(model.state.get(), i);
        EXPECT_NE(text, nullptr);
        segments.emplace_back(text == nullptr ? "" : text);
    }
    return segments;
}

TEST(WhisperSmoke, FullPipelineOnTheTinyModel) {
    ml_logging::route_library_logs();
    WhisperModel model = load_whisper(fixture("whisper-tiny.bin"));
    ASSERT_TRUE(model.ctx);
    ASSERT_TRUE(model.state);

    const std::vector<float> speech = read_f32_samples(fixture("speech.f32"));
    EXPECT_EQ(transcribe(model, speech, "en"), std::vector<std::string>{" hello"});
    EXPECT_EQ(whisper_lang_str(whisper_full_lang_id_from_state(model.state.get())), std::string("en"));

    // "auto" makes whisper.cpp detect the language; the tiny model's answer is German.
    EXPECT_EQ(transcribe(model, speech, "auto"), std::vector<std::string>{" hello"});
    EXPECT_EQ(whisper_lang_str(whisper_full_lang_id_from_state(model.state.get())), std::string("de"));

    // Each 30 s window is a segment of its own; the state is reused across calls.
    EXPECT_EQ(transcribe(model, std::vector<float>(35 * kSampleRate, 0.0f), "en"),
              (std::vector<std::string>{" hello", " hello"}));
}

TEST(WhisperSmoke, SegmentTextCanBeInvalidUtf8) {
    ml_logging::route_library_logs();
    WhisperModel model = load_whisper(fixture("whisper-tiny-invalid-utf8.bin"));
    ASSERT_TRUE(model.state);
    EXPECT_EQ(transcribe(model, std::vector<float>(kSampleRate, 0.0f), "en"),
              std::vector<std::string>{" caf\xc3"});
}

TEST(WhisperSmoke, NonModelFileFailsToLoad) {
    ml_logging::route_library_logs();
    EXPECT_FALSE(load_whisper(fixture("speech.wav")).ctx);
    EXPECT_FALSE(load_whisper(fixture("no-such-model.bin")).ctx);
}

// ---------------------------------------------------------------------------------------------
// llama.cpp

struct LlamaBackend {
    LlamaBackend() {
        ml_logging::route_library_logs();
        llama_backend_init();
    }
    ~LlamaBackend() { llama_backend_free(); }
};

using LlamaModelPtr = std::unique_ptr<llama_model, decltype(&llama_model_free)>;
using LlamaContextPtr = std::unique_ptr<llama_context, decltype(&llama_free)>;
using SamplerPtr = std::unique_ptr<llama_sampler, decltype(&llama_sampler_free)>;

LlamaModelPtr load_llama(const std::filesystem::path& path) {
    return {llama_model_load_from_file(path.c_str(), llama_model_default_params()), llama_model_free};
}

std::string apply_chat_template(const llama_model* model, const std::string& system, const std::string& user) {
    const char* tmpl = llama_model_chat_template(model, nullptr);
    if (tmpl == nullptr) {
        return {};
    }
    const std::array<llama_chat_message, 2> messages{{{"system", system.c_str()}, {"user", user.c_str()}}};
    std::vector<char> buffer(1024);
    int n = llama_chat_apply_template(tmpl, messages.data(), messages.size(), true, buffer.data(),
                                      static_cast<int32_t>(buffer.size()));
    if (n > static_cast<int>(buffer.size())) {
        buffer.resize(static_cast<size_t>(n));
        n = llama_chat_apply_template(tmpl, messages.data(), messages.size(), true, buffer.data(),
                                      static_cast<int32_t>(buffer.size()));
    }
    return n < 0 ? std::string() : std::string(buffer.data(), static_cast<size_t>(n));
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
    std::vector<llama_token> tokens(text.size() + 8);
    const int n = llama_tokenize(vocab, text.c_str(), static_cast<int32_t>(text.size()), tokens.data(),
                                 static_cast<int32_t>(tokens.size()), true, true);
    tokens.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return tokens;
}

struct Generation {
    std::vector<llama_token> tokens;
    std::string text;
    bool stopped_at_eog = false;
};

// One completion the way the local language model runs it: prompt in one batch, then
// temperature 0.2, top-p 0.9 and a draw seeded with 42, one token per decode step.
Generation generate(llama_model* model, const std::string& prompt, int max_tokens) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const uint32_t n_ctx = 512;
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = n_ctx;
    cparams.n_batch = n_ctx;
    cparams.n_threads = 1;  // as in greedy_params()
    cparams.n_threads_batch = 1;
    LlamaContextPtr ctx{llama_init_from_model(model, cparams), llama_free};
    EXPECT_TRUE(ctx);
    if (!ctx) return {};

    std::vector<llama_token> tokens = tokenize(vocab, prompt);
    EXPECT_FALSE(tokens.empty());
    llama_batch batch = llama_batch_init(static_cast<int32_t>(n_ctx), 0, 1);
    for (size_t i = 0; i < tokens.size(); ++i) {
        batch.token[i] = tokens[i];
        batch.pos[i] = static_cast<llama_pos>(i);
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = i + 1 == tokens.size();
    }
    batch.n_tokens = static_cast<int32_t>(tokens.size());
    EXPECT_EQ(llama_decode(ctx.get(), batch), 0);

    SamplerPtr chain{llama_sampler_chain_init(llama_sampler_chain_default_params()), llama_sampler_free};
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(0.2f));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(0.9f, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(42));

    Generation out;
    llama_pos pos = static_cast<llama_pos>(tokens.size());
    for (int step = 0; step < max_tokens; ++step) {
        const llama_token token = llama_sampler_sample(chain.get(), ctx.get(), -1);
        llama_sampler_accept(chain.get(), token);
        if (llama_vocab_is_eog(vocab, token)) {
            out.stopped_at_eog = true;
            break;
        }
        out.tokens.push_back(token);
        char piece[64];
        const int n = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
        EXPECT_GE(n, 0);
        out.text.append(piece, static_cast<size_t>(std::max(n, 0)));

        batch.n_tokens = 1;
        batch.token[0] = token;
        batch.pos[0] = pos++;
        batch.n_seq_id[0] = 1;
        batch.seq_id[0][0] = 0;
        batch.logits[0] = true;
        EXPECT_EQ(llama_decode(ctx.get(), batch), 0);
    }
    llama_batch_free(batch);
    return out;
}

TEST(LlamaSmoke, ChatTemplateTokenizeDecodeAndSample) {
    LlamaBackend backend;
    LlamaModelPtr model = load_llama(fixture("llama-tiny.gguf"));
    ASSERT_TRUE(model);

    const std::string prompt = apply_chat_template(model.get(), "Clean up the text.", "hello world");
    EXPECT_EQ(prompt,
              "<|im_start|>system\nClean up the text.<|im_end|>\n"
              "<|im_start|>user\nhello world<|im_end|>\n<|im_start|>assistant\n");

    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    const std::vector<llama_token> tokens = tokenize(vocab, prompt);
    ASSERT_GE(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], llama_vocab_bos(vocab));
    EXPECT_EQ(tokens[1], 3);  // <|im_start|> is parsed as the special token, not spelled out

    const Generation first = generate(model.get(), prompt, 4);
    EXPECT_LE(first.tokens.size(), 4u);
    // A fixed seed and a fresh context: the same answer every time.
    const Generation second = generate(model.get(), prompt, 4);
    EXPECT_EQ(first.tokens, second.tokens);
}

TEST(LlamaSmoke, ModelVariantsForTheEdgeCases) {
    LlamaBackend backend;
    LlamaModelPtr plain = load_llama(fixture("llama-tiny-notemplate.gguf"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(llama_model_chat_template(plain.get(), nullptr), nullptr);

    LlamaModelPtr ok = load_llama(fixture("llama-tiny-ok.gguf"));
    ASSERT_TRUE(ok);
    const std::string prompt = apply_chat_template(ok.get(), "system", "user");
    EXPECT_EQ(generate(ok.get(), prompt, 3).text, "OKOKOK");

    LlamaModelPtr eog = load_llama(fixture("llama-tiny-eog.gguf"));
    ASSERT_TRUE(eog);
    const Generation nothing = generate(eog.get(), prompt, 3);
    EXPECT_TRUE(nothing.stopped_at_eog);
    EXPECT_EQ(nothing.text, "");
}

TEST(LlamaSmoke, NonModelFileFailsToLoad) {
    LlamaBackend backend;
    EXPECT_FALSE(load_llama(fixture("speech.wav")));
    EXPECT_FALSE(load_llama(fixture("no-such-model.gguf")));
}

// Both libraries carry a ggml of their own; with hidden visibility they coexist in one process.
TEST(MlLibraries, WhisperAndLlamaRunInOneProcess) {
    LlamaBackend backend;
    LlamaModelPtr llm = load_llama(fixture("llama-tiny-ok.gguf"));
    WhisperModel asr = load_whisper(fixture("whisper-tiny.bin"));
    ASSERT_TRUE(llm);
    ASSERT_TRUE(asr.state);

    EXPECT_EQ(transcribe(asr, read_f32_samples(fixture("speech.f32")), "en"), std::vector<std::string>{" hello"});
    EXPECT_EQ(generate(llm.get(), apply_chat_template(llm.get(), "s", "u"), 2).text, "OKOK");
}

// Both libraries (and their ggml) log through our logger, never straight to standard error.
TEST(MlLibraries, LibraryLogsStayOffStandardError) {
    ml_logging::route_library_logs();
    testing::internal::CaptureStderr();
    {
        LlamaBackend backend;
        LlamaModelPtr llm = load_llama(fixture("llama-tiny.gguf"));
        EXPECT_TRUE(llm);
        LlamaContextPtr ctx{llama_init_from_model(llm.get(), llama_context_default_params()), llama_free};
        EXPECT_TRUE(ctx);
        WhisperModel asr = load_whisper(fixture("whisper-tiny.bin"));
        EXPECT_TRUE(asr.state);
        EXPECT_EQ(transcribe(asr, std::vector<float>(kSampleRate, 0.0f), "auto"), std::vector<std::string>{" hello"});
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------------------------
// sherpa-onnx

struct SherpaPaths {
    std::string encoder, decoder, joiner, tokens;
    explicit SherpaPaths(const std::filesystem::path& dir)
        : encoder(dir / "encoder.int8.onnx"), decoder(dir / "decoder.int8.onnx"),
          joiner(dir / "joiner.int8.onnx"), tokens(dir / "tokens.txt") {}
};

SherpaOnnxOfflineRecognizerConfig parakeet_config(const SherpaPaths& paths) {
    SherpaOnnxOfflineRecognizerConfig config{};
    config.feat_config.sample_rate = kSampleRate;
    config.feat_config.feature_dim = 80;
    config.model_config.transducer.encoder = paths.encoder.c_str();
    config.model_config.transducer.decoder = paths.decoder.c_str();
    config.model_config.transducer.joiner = paths.joiner.c_str();
    config.model_config.tokens = paths.tokens.c_str();
    config.model_config.model_type = "nemo_transducer";
    config.model_config.num_threads = 4;
    config.model_config.debug = 0;
    config.model_config.provider = "cpu";
    config.model_config.modeling_unit = "";
    config.model_config.bpe_vocab = "";
    config.decoding_method = "";
    config.hotwords_file = "";
    return config;
}

using RecognizerPtr = std::unique_ptr<const SherpaOnnxOfflineRecognizer, decltype(&SherpaOnnxDestroyOfflineRecognizer)>;

// The library throws through its C API; a failure must come back as "no recogniser".
RecognizerPtr create_recognizer(const SherpaOnnxOfflineRecognizerConfig& config) {
    const SherpaOnnxOfflineRecognizer* recognizer = nullptr;
    try {
        recognizer = SherpaOnnxCreateOfflineRecognizer(&config);
    } catch (...) {
        recognizer = nullptr;
    }
    return {recognizer, SherpaOnnxDestroyOfflineRecognizer};
}

std::string recognise(const SherpaOnnxOfflineRecognizer* recognizer, const std::vector<float>& samples) {
    std::unique_ptr<const SherpaOnnxOfflineStream, decltype(&SherpaOnnxDestroyOfflineStream)> stream{
        SherpaOnnxCreateOfflineStream(recognizer), SherpaOnnxDestroyOfflineStream};
    SherpaOnnxAcceptWaveformOffline(stream.get(), kSampleRate, samples.data(), static_cast<int32_t>(samples.size()));
    SherpaOnnxDecodeOfflineStream(recognizer, stream.get());
    std::unique_ptr<const SherpaOnnxOfflineRecognizerResult, decltype(&SherpaOnnxDestroyOfflineRecognizerResult)>
        result{SherpaOnnxGetOfflineStreamResult(stream.get()), SherpaOnnxDestroyOfflineRecognizerResult};
    return result && result->text ? std::string(result->text) : std::string();
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\n");
    const auto last = text.find_last_not_of(" \t\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

TEST(SherpaOnnxSmoke, SyntheticTransducerDecodesHi) {
    const SherpaPaths paths(fixture("parakeet"));
    RecognizerPtr recognizer = create_recognizer(parakeet_config(paths));
    ASSERT_TRUE(recognizer);

    EXPECT_EQ(trimmed(recognise(recognizer.get(), read_f32_samples(fixture("speech.f32")))), "hi");
    // The recogniser is reused, as the engine reuses it for every dictation.
    EXPECT_EQ(trimmed(recognise(recognizer.get(), std::vector<float>(kSampleRate / 2, 0.0f))), "hi");
}

TEST(SherpaOnnxSmoke, EmptyModelFilesGiveNoRecognizer) {
    const std::filesystem::path dir = std::filesystem::path(CORVANE_BINARY_DIR) / "ml_smoke_empty_parakeet";
    std::filesystem::create_directories(dir);
    for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
        std::ofstream(dir / name).flush();
    }
    const SherpaPaths paths(dir);
    EXPECT_FALSE(create_recognizer(parakeet_config(paths)));
}

// ---------------------------------------------------------------------------------------------
// onnxruntime with the built-in Silero model

struct OrtDeleter {
    void operator()(OrtEnv* p) const { ort_api::api()->ReleaseEnv(p); }
    void operator()(OrtSessionOptions* p) const { ort_api::api()->ReleaseSessionOptions(p); }
    void operator()(OrtSession* p) const { ort_api::api()->ReleaseSession(p); }
    void operator()(OrtMemoryInfo* p) const { ort_api::api()->ReleaseMemoryInfo(p); }
    void operator()(OrtValue* p) const { ort_api::api()->ReleaseValue(p); }
    void operator()(OrtStatus* p) const { ort_api::api()->ReleaseStatus(p); }
};
template <typename T>
using OrtPtr = std::unique_ptr<T, OrtDeleter>;

void check(OrtStatus* raw) {
    OrtPtr<OrtStatus> status(raw);
    ASSERT_EQ(status, nullptr) << ort_api::api()->GetErrorMessage(status.get());
}

// Runs a Silero-shaped model chunk by chunk (512 samples at 16 kHz), carrying the state.
class SileroRunner {
public:
    explicit SileroRunner(std::span<const unsigned char> model) {
        const OrtApi& api = *ort_api::api();
        OrtEnv* env = nullptr;
        check(api.CreateEnv(ORT_LOGGING_LEVEL_WARNING, "ml_smoke", &env));
        env_.reset(env);
        OrtSessionOptions* options = nullptr;
        check(api.CreateSessionOptions(&options));
        OrtPtr<OrtSessionOptions> owned_options(options);
        check(api.SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
        check(api.SetIntraOpNumThreads(options, 1));
        check(api.SetInterOpNumThreads(options, 1));
        OrtSession* session = nullptr;
        check(api.CreateSessionFromArray(env_.get(), model.data(), model.size(), options, &session));
        session_.reset(session);
        OrtMemoryInfo* memory = nullptr;
        check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
        memory_.reset(memory);
    }

    std::vector<float> probabilities(const std::vector<float>& samples) {
        std::vector<float> out;
        for (size_t start = 0; start < samples.size(); start += kChunk) {
            std::array<float, kChunk> chunk{};
            std::copy(samples.begin() + static_cast<std::ptrdiff_t>(start),
                      samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), start + kChunk)),
                      chunk.begin());
            out.push_back(run(chunk));
        }
        return out;
    }

private:
    static constexpr size_t kChunk = 512;

    float run(std::array<float, kChunk>& chunk) {
        const OrtApi& api = *ort_api::api();
        const std::array<int64_t, 2> input_shape{1, kChunk};
        const std::array<int64_t, 3> state_shape{2, 1, 128};
        int64_t rate = kSampleRate;
        OrtValue* raw = nullptr;
        check(api.CreateTensorWithDataAsOrtValue(memory_.get(), chunk.data(), chunk.size() * sizeof(float),
                                                 input_shape.data(), input_shape.size(),
                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
        OrtPtr<OrtValue> input(raw);
        check(api.CreateTensorWithDataAsOrtValue(memory_.get(), state_.data(), state_.size() * sizeof(float),
                                                 state_shape.data(), state_shape.size(),
                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
        OrtPtr<OrtValue> state(raw);
        check(api.CreateTensorWithDataAsOrtValue(memory_.get(), &rate, sizeof rate, nullptr, 0,
                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &raw));
        OrtPtr<OrtValue> sr(raw);

        const std::array<const char*, 3> input_names{"input", "state", "sr"};
        const std::array<const char*, 2> output_names{"output", "stateN"};
        const std::array<const OrtValue*, 3> inputs{input.get(), state.get(), sr.get()};
        std::array<OrtValue*, 2> outputs{nullptr, nullptr};
        check(api.Run(session_.get(), nullptr, input_names.data(), inputs.data(), inputs.size(),
                      output_names.data(), output_names.size(), outputs.data()));
        OrtPtr<OrtValue> probability(outputs[0]);
        OrtPtr<OrtValue> next_state(outputs[1]);
        float* p = nullptr;
        float* s = nullptr;
        check(api.GetTensorMutableData(probability.get(), reinterpret_cast<void**>(&p)));
        check(api.GetTensorMutableData(next_state.get(), reinterpret_cast<void**>(&s)));
        std::copy(s, s + state_.size(), state_.begin());
        return *p;
    }

    OrtPtr<OrtEnv> env_;
    OrtPtr<OrtSession> session_;
    OrtPtr<OrtMemoryInfo> memory_;
    std::array<float, 2 * 128> state_{};
};

TEST(OnnxRuntimeSmoke, RuntimeServesApiLevel28) {
    ASSERT_NE(ort_api::api(), nullptr);
    EXPECT_EQ(std::string(ort_api::runtime_version()).rfind("1.28.", 0), 0u) << ort_api::runtime_version();
}

TEST(OnnxRuntimeSmoke, EmbeddedSileroTellsSpeechFromSilence) {
    EXPECT_EQ(vad::silero_model_bytes().size(), 2327524u);

    SileroRunner speech_vad(vad::silero_model_bytes());
    const std::vector<float> speech = speech_vad.probabilities(read_f32_samples(fixture("speech.f32")));
    ASSERT_FALSE(speech.empty());
    EXPECT_GT(*std::max_element(speech.begin(), speech.end()), 0.5f);
    // The clip starts with 0.5 s of silence: its first chunks are not speech.
    EXPECT_LT(speech.front(), 0.5f);

    SileroRunner silence_vad(vad::silero_model_bytes());
    const std::vector<float> silence = silence_vad.probabilities(std::vector<float>(kSampleRate, 0.0f));
    ASSERT_EQ(silence.size(), 32u);
    EXPECT_LT(*std::max_element(silence.begin(), silence.end()), 0.5f);
}

TEST(OnnxRuntimeSmoke, FakeVadAnswersEachChunksMaximum) {
    std::ifstream in(fixture("fake_vad.onnx"), std::ios::binary);
    const std::vector<unsigned char> model{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(model.empty());
    SileroRunner vad(model);

    std::vector<float> samples(3 * 512, 0.0f);
    samples[10] = 0.75f;
    samples[512 + 511] = 0.5f;
    samples[1024] = -0.9f;
    const std::vector<float> probabilities = vad.probabilities(samples);
    EXPECT_EQ(probabilities, (std::vector<float>{0.75f, 0.5f, 0.0f}));
}

// One onnxruntime per process: sherpa-onnx and the voice-activity detector share the copy in
// <build>/lib, found through the executable's relative RPATH.
TEST(OnnxRuntimeSmoke, OneRuntimeLoadedFromTheBuildTree) {
    const SherpaPaths paths(fixture("parakeet"));
    RecognizerPtr recognizer = create_recognizer(parakeet_config(paths));
    ASSERT_TRUE(recognizer);
    SileroRunner vad(vad::silero_model_bytes());

    std::ifstream maps("/proc/self/maps");
    std::set<std::string> runtimes;
    std::set<std::string> ours;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const std::string name = std::filesystem::path(path).filename();
        if (name.find("onnxruntime") != std::string::npos) runtimes.insert(path);
        if (name.rfind("libcorvane-", 0) == 0 || name.find("onnxruntime") != std::string::npos ||
            name.find("sherpa-onnx") != std::string::npos) {
            ours.insert(path);
        }
    }
    ASSERT_EQ(runtimes.size(), 1u);
    const std::string lib_dir =
        std::filesystem::weakly_canonical(std::filesystem::path(CORVANE_BINARY_DIR) / "lib").string();
    EXPECT_EQ(ours.size(), 4u);
    for (const std::string& path : ours) {
        EXPECT_EQ(std::filesystem::path(path).parent_path().string(), lib_dir) << path;
    }
}

// ---------------------------------------------------------------------------------------------
// log routing

TEST(MlLogging, LibraryFragmentsBecomeWholeLines) {
    ml_logging::LineJoiner joiner;
    std::vector<std::string> lines;
    auto sink = [&](std::string_view line) { lines.emplace_back(line); };
    joiner.push("whisper_model_load: loading", sink);
    joiner.push(" model\n", sink);
    joiner.push("...", sink);
    joiner.push("..\r\nfirst\n\nsecond  \n", sink);
    EXPECT_EQ(lines, (std::vector<std::string>{"whisper_model_load: loading model", ".....", "first", "second"}));

    lines.clear();
    joiner.push(std::string(5000, 'x'), sink);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 5000u);
}

}  // namespace
}  // namespace corvane
