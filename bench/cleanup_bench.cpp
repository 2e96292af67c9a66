/*
 * Times three text passes over one synthetic dictation of just over 10 kB: rule-based cleanup,
 * hotword replacement with 50 entries and snippet expansion with 11. Each benchmark builds its
 * input once outside the timed loop and calls the function once per iteration. Throughput is
 * reported as bytes of input per second. The text repeats eight fixed sentences, so the few
 * matching hotwords and the one matching snippet are hit many times over.
 */
#include "hotwords.h"
#include "llm/rules.h"
#include "snippets.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// About 10 kB of raw dictation: fillers, stray spaces and punctuation, lower-case starts.
std::string dictation_10k() {
    const std::vector<std::string> sentences = {
        "um so i think , like, we should go to the meeting with john tomorrow",
        "uh, the post gress database is slow again.i checked the logs",
        "hello ,world this is a test of the dictation system",
        "wait,, what did the kubernetes cluster say about the deploy",
        "hmm. okay then let's move the react component into its own file",
        "first, ano, second we need to talk about the q3 numbers",
        "the answer is 42 and i am sure about it",
        "erm we could maybe ship it on friday if the tests pass",
    };
    std::string text;
    // Stops at the first append that brings the text to 10,240 bytes or more, so the result
    // overshoots by at most one sentence and its separator.
    for (std::size_t i = 0; text.size() < 10 * 1024; ++i) {
        text += sentences[i % sentences.size()];
        // Every third sentence (i = 0, 3, 6, …) ends with a full stop and a space; the rest run on
        // after two spaces, giving cleanup stray spacing to collapse.
        text += (i % 3 == 0) ? ". " : "  ";
    }
    return text;
}

std::vector<corvane::hotwords::HotwordEntry> fifty_hotwords() {
    std::vector<corvane::hotwords::HotwordEntry> entries = {
        {"john", "Jon"}, {"post gress", "Postgres"}, {"kubernetes", "Kubernetes"}, {"react", "React"}, {"q3", "Q3"},
    };
    // Five entries match words in the dictation; the loop pads with "term0 phrase" through "term44
    // phrase", which never occur, to reach exactly 50.
    for (int i = 0; entries.size() < 50; ++i) {
        entries.push_back({"term" + std::to_string(i) + " phrase", "Term" + std::to_string(i)});
    }
    return entries;
}

void BM_Cleanup10k(benchmark::State& state) {
    const std::string text = dictation_10k();
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvane::llm::rules::cleanup(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Cleanup10k)->Unit(benchmark::kMicrosecond);

void BM_ApplyHotwords50On10k(benchmark::State& state) {
    const std::string text = dictation_10k();
    const auto entries = fifty_hotwords();
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvane::hotwords::apply_hotwords(text, entries));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ApplyHotwords50On10k)->Unit(benchmark::kMicrosecond);

void BM_ExpandSnippets10On10k(benchmark::State& state) {
    const std::string text = dictation_10k();
    std::vector<corvane::snippets::SnippetEntry> snippets;
    for (int i = 0; i < 10; ++i) {
        snippets.push_back({"snippet " + std::to_string(i), "expanded text " + std::to_string(i)});
    }
    // Snippets 0 to 9 never occur in the text; this eleventh entry matches the sentence that
    // starts "the answer", once in every cycle of eight sentences.
    snippets.push_back({"the answer", "forty-two"});
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvane::snippets::expand_snippets(text, snippets));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExpandSnippets10On10k)->Unit(benchmark::kMicrosecond);

}  // namespace
