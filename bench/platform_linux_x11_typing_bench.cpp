// Typing rate of the XTest synthesiser: one typing action (a synthesiser created, a chunk of 32
// characters typed, the synthesiser dropped), as delivery runs it on the main thread. ASCII
// characters have keys in the layout; characters outside it go through spare key codes that are
// mapped and unmapped around each chunk. "chars_per_s" is the rate of the action alone,
// "with_pause_chars_per_s" the rate delivery reaches with its pause after every chunk.
#include "inject.h"
#include "platform/linux/xtest_synth.h"
#include "support/x_session.h"

#include <benchmark/benchmark.h>

namespace {

using namespace corvane;

void type_chunks(benchmark::State& state, const std::string& chunk) {
    testing::XServer server;
    if (!server.running()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    const std::optional<std::string> display = server.display();
    double chunks = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto synth = platform::linux_x11::XTestSynth::create(display);
        if (!synth || !(*synth)->type_text(chunk).ok()) {
            state.SkipWithError("typing failed");
            break;
        }
        chunks += 1;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double pauses = chunks * std::chrono::duration<double>(inject::CHUNK_PAUSE).count();
    state.counters["chars_per_s"] = chunks * inject::CHUNK_SIZE / elapsed.count();
    state.counters["with_pause_chars_per_s"] = chunks * inject::CHUNK_SIZE / (elapsed.count() + pauses);
}

void BM_TypeAsciiChunk(benchmark::State& state) { type_chunks(state, "The quick brown fox jumps over t"); }

// 32 characters, none of them on a US keyboard (accented Latin, Greek, CJK, a symbol).
void BM_TypeCharactersOutsideTheLayout(benchmark::State& state) {
    type_chunks(state,
                "\xC3\xA9\xC3\xB6\xC3\xBC\xC3\xA0\xC3\xA7\xC3\xB1\xC3\xB8\xC3\xA5"  // éöüàçñøå
                "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB5\xCE\xB6\xCE\xB7\xCE\xB8"  // αβγδεζηθ
                "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x96\x87\xE5\xAD\x97\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89"
                "\xE2\x9C\x93\xE2\x82\xAC\xE2\x84\xA2\xE2\x88\x9E\xE2\x89\xA0\xE2\x86\x92\xE2\x98\x85\xE2\x99\xA5");
}

BENCHMARK(BM_TypeAsciiChunk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TypeCharactersOutsideTheLayout)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
