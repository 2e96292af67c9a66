// Text hot paths: regular-expression replacement over a dictation-sized text and lossy UTF-8
// decoding of a large byte stream. The memcpy run is the physical limit the decoders compare to.
#include "util/json.h"
#include "util/regex.h"
#include "util/text.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

using namespace corvane::util;

namespace {

// Repeats one fixed sentence up to size bytes and then cuts it to exactly size. The cut counts
// bytes, so it may fall inside a multi-byte character.
std::string dictation_text(std::size_t size) {
    const std::string sentence =
        "um so i think , like, we should go to the post gress meeting.it was good hmm. okay then john said "
        "हिंदी में बोलो and c++ is fine ,really. ";
    std::string text;
    while (text.size() < size) text += sentence;
    text.resize(size);
    return text;
}

// Builds mixed-script text the same way as dictation_text. With with_invalid, each piece is
// followed, one time in four, by a fixed five-byte run. The seed of 7 makes every run build the
// same input.
std::string mixed_bytes(std::size_t size, bool with_invalid) {
    const std::string piece = "plain ascii words, é à ü, 日本語のテキスト, हिंदी, 🎤🎧 ";
    std::string bytes;
    std::mt19937 rng(7);
    while (bytes.size() < size) {
        bytes += piece;
        if (with_invalid && rng() % 4 == 0) bytes += "\xF0\x9F\x98\xFF\xC0";
    }
    bytes.resize(size);
    return bytes;
}

// Dereferences the compile result unchecked, so every pattern passed here must compile.
Regex compiled(std::string_view pattern) { return *Regex::compile(pattern); }

void BM_ReplaceFillers10k(benchmark::State& state) {
    // Case-insensitive whole-word fillers, repeated letters allowed, together with one following
    // comma or full stop and any spaces, all replaced by nothing.
    const Regex re = compiled("(?i)\\b(um+|uh+|uhm+|erm+|hmm+|mmm+)\\b[,.]?\\s*");
    const std::string text = dictation_text(10 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(re.replace_all_literal(text, ""));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReplaceFillers10k);

void BM_ReplaceHotword10k(benchmark::State& state) {
    // escape makes any regex characters in the phrase match literally. \b on both sides keeps it
    // from matching inside longer words.
    const Regex re = compiled("(?i)\\b" + escape("post gress") + "\\b");
    const std::string text = dictation_text(10 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(re.replace_all_literal(text, "Postgres"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReplaceHotword10k);

void BM_ReplaceSentenceStartTemplate10k(benchmark::State& state) {
    // Group 1 is the start of the text or a sentence end with its spaces, and group 2 is the
    // lowercase letter after it. The template keeps group 1 and writes group 2 through the upper
    // modifier.
    const Regex re = compiled("(^|[.!?]\\s+)([a-z])");
    const std::string text = dictation_text(10 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(re.replace_all_template(text, "$1${2:upper}"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReplaceSentenceStartTemplate10k);

// Copying the same bytes gives the floor the decoders compare to. DoNotOptimize and ClobberMemory
// stop the compiler from dropping the copy as unused.
void BM_Memcpy1M(benchmark::State& state) {
    const std::string bytes = mixed_bytes(1 << 20, false);
    std::string out(bytes.size(), '\0');
    for (auto _ : state) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Memcpy1M);

void BM_LossyDecodeValid1M(benchmark::State& state) {
    const std::string bytes = mixed_bytes(1 << 20, false);
    for (auto _ : state) benchmark::DoNotOptimize(lossy_utf8(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LossyDecodeValid1M);

void BM_LossyDecodeInvalid1M(benchmark::State& state) {
    const std::string bytes = mixed_bytes(1 << 20, true);
    for (auto _ : state) benchmark::DoNotOptimize(lossy_utf8(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LossyDecodeInvalid1M);

// Pushes the input in 4096-byte slices, so a character or an inserted byte run can straddle two
// pushes. The decoder's handling of such splits is therefore part of what is timed, and
// finish_into closes the stream.
void BM_LossyDecodeStreamed4k1M(benchmark::State& state) {
    const std::string bytes = mixed_bytes(1 << 20, true);
    for (auto _ : state) {
        LossyUtf8Decoder decoder;
        std::string out;
        out.reserve(bytes.size() + 1024);
        // 1 << 20 is 256 slices of 4096, so every slice is full.
        for (std::size_t pos = 0; pos < bytes.size(); pos += 4096) {
            decoder.push_into(std::string_view(bytes).substr(pos, 4096), out);
        }
        decoder.finish_into(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LossyDecodeStreamed4k1M);

// Builds 1000 events shaped like the stats file's and serialises them once. Each iteration parses
// the text strictly and serialises it again. The parse result is dereferenced unchecked, so the
// text must parse.
void BM_StatsJsonRoundTrip1000Events(benchmark::State& state) {
    Json events = Json::array();
    for (int i = 0; i < 1000; ++i) {
        events.push_back(Json{{"date", "2024-05-01"},
                              {"words", 40 + i % 17},
                              {"duration_secs", 12.5 + i * 0.01},
                              {"language", "en"},
                              {"engine", "whisper"}});
    }
    const std::string text = to_compact(Json{{"events", events}});
    for (auto _ : state) benchmark::DoNotOptimize(to_compact(*parse_strict(text)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StatsJsonRoundTrip1000Events);

}  // namespace
