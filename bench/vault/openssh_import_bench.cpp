// The OpenSSH import preview of a crafted configuration beside a plain one of the same size. The crafted
// text fills the 256 KiB limit with Host lines of wildcard patterns that almost match every one of 256 long
// aliases, the input that makes a step-back matcher slow; the plain one is an ordinary host list padded
// with comments to the same size. The ratio of the two is the figure to watch.
#include "tolvane/vault/portable.hpp"

#include <benchmark/benchmark.h>
#include <string>

namespace {

namespace portable = tolvane::vault::portable;

constexpr std::size_t kConfigBytes = 262'144;
constexpr std::size_t kAliases = 256;
constexpr std::size_t kMaxLines = 2048;

std::string numbered(std::size_t i) {
    std::string digits = std::to_string(i);
    return std::string(3 - digits.size(), '0') + digits;
}

// Pads with comment lines up to exactly kConfigBytes, within the line limit.
void pad_with_comments(std::string& text, std::size_t lines_used) {
    const std::size_t lines_left = kMaxLines - lines_used;
    const std::size_t line_bytes = (kConfigBytes - text.size()) / lines_left + 1;
    while (text.size() < kConfigBytes) {
        const std::size_t room = kConfigBytes - text.size();
        const std::size_t take = std::min(room, std::min<std::size_t>(line_bytes, 4000));
        text += take == 1 ? std::string("\n") : "#" + std::string(take - 2, 'c') + "\n";
    }
}

// Aliases of 124 "a" and a number; patterns of a star, 126 "a" and a "b", each followed by a directive so
// that every pattern is matched against every alias.
std::string crafted_config() {
    std::string text;
    std::size_t lines = 0;
    for (std::size_t i = 0; i < kAliases; i += 16, ++lines) {
        text += "Host";
        for (std::size_t j = i; j < i + 16; ++j)
            text += " " + std::string(124, 'a') + numbered(j);
        text += "\n";
    }
    const std::string pattern = "*" + std::string(126, 'a') + "b";
    while (true) {
        std::string block = "Host";
        for (int k = 0; k < 31; ++k)
            block += " " + pattern;
        block += "\n  User u\n";
        if (text.size() + block.size() > kConfigBytes)
            break;
        text += block;
        lines += 2;
    }
    pad_with_comments(text, lines);
    return text;
}

// The same 256 aliases as ordinary host blocks.
std::string plain_config() {
    std::string text;
    std::size_t lines = 0;
    for (std::size_t i = 0; i < kAliases; ++i, lines += 4) {
        const std::string name = "web" + numbered(i);
        text += "Host " + name + "\n  HostName " + name + ".example.com\n  User admin\n  Port 2222\n";
    }
    text += "Host *.example.com web*\n  User deploy\n";
    pad_with_comments(text, lines + 2);
    return text;
}

void run_preview(benchmark::State& state, const std::string& text) {
    if (text.size() != kConfigBytes)
        state.SkipWithError("configuration is not 256 KiB");
    for (auto _ : state)
        benchmark::DoNotOptimize(portable::preview(text, "openssh").size());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void BM_OpensshPreviewPlain(benchmark::State& state) {
    run_preview(state, plain_config());
}
BENCHMARK(BM_OpensshPreviewPlain)->Unit(benchmark::kMillisecond);

void BM_OpensshPreviewCrafted(benchmark::State& state) {
    run_preview(state, crafted_config());
}
BENCHMARK(BM_OpensshPreviewCrafted)->Unit(benchmark::kMillisecond);

} // namespace
