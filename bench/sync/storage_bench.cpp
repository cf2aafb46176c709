// Reading a hostile sync service reply: an 8 MiB commit text whose envelope has four times its 1 MiB limit
// of byte elements. Our bounded reader refuses it at the element past the limit; the anchor is the JSON
// tree of the whole text, which is what reading it before checking the limit cost. Each run reports the
// peak heap of one read ("peak_heap") beside the time.
#include "tolvane/sync_protocol/storage.hpp"
#include "tolvane/testing/heap_watch.hpp"

#include <benchmark/benchmark.h>
#include <string>

namespace {

namespace sync = tolvane::sync_protocol;

std::string oversized_commit() {
    std::string text = R"({"commitId":"c","baseRevision":0,"epoch":1,"objectIds":[],"signedEnvelope":[)";
    for (std::size_t i = 0; i < 4 * sync::kMaxEnvelopeBytes; ++i)
        text += i == 0 ? "7" : ",7";
    return text + "]}";
}

const std::string& hostile_text() {
    static const std::string text = oversized_commit();
    return text;
}

template <class Read> void run(benchmark::State& state, Read read) {
    const std::string& text = hostile_text();
    for (auto _ : state)
        read(text);
    state.counters["peak_heap"] =
        benchmark::Counter(double(tolvane::testing::peak_heap_growth([&] { read(text); })),
                           benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void BM_HostileCommitBoundedReader(benchmark::State& state) {
    run(state, [](const std::string& text) {
        try {
            sync::Commit::parse(text);
        } catch (const tolvane::Error&) { // "Collection exceeds limit"
        }
    });
}
BENCHMARK(BM_HostileCommitBoundedReader)->Unit(benchmark::kMillisecond);

void BM_HostileCommitWholeTree(benchmark::State& state) {
    run(state, [](const std::string& text) { benchmark::DoNotOptimize(tolvane::json::parse(text).size()); });
}
BENCHMARK(BM_HostileCommitWholeTree)->Unit(benchmark::kMillisecond);

} // namespace
