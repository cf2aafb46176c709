// The combining-mark limit on the terminal's output, 16 KiB a read as the terminal task reads, beside a
// plain copy of the same bytes into the output vector (the copy the output path makes anyway): base64
// lines (what `cat` of a large file sends), accented text in decomposed form (a mark after every few
// letters), coloured output (an escape sequence every few words) and the hostile run (one letter and
// 64 KiB of marks). The ratio to read is each filter time over the copy time of the same text.
#include "session/mark_limit.hpp"

#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>

namespace {

using tolvane::connection_core::session::CombiningMarkLimit;

constexpr std::size_t kTextBytes = 4 * 1024 * 1024;
constexpr std::size_t kRead = 16 * 1024;

std::string repeated(const std::string& unit) {
    std::string text;
    while (text.size() < kTextBytes)
        text += unit;
    return text;
}

std::string base64_lines() {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(1);
    std::string text;
    while (text.size() < kTextBytes) {
        for (int i = 0; i < 76; ++i)
            text += alphabet[random() % 64];
        text += "\r\n";
    }
    return text;
}

const std::string& text(int kind) {
    static const std::string texts[] = {
        base64_lines(),
        repeated("Le ve\xcc\x81hicule a e\xcc\x81te\xcc\x81 re\xcc\x81pare\xcc\x81 hier soir. "),
        repeated("\x1b[01;34mdirectory\x1b[0m  \x1b[01;32mprogram\x1b[0m  file.txt\r\n"),
        repeated("x" +
                 [] {
                     std::string marks;
                     for (int i = 0; i < 32768; ++i)
                         marks += "\xcc\x81";
                     return marks;
                 }()),
    };
    return texts[kind];
}

const char* kNames[] = {"base64", "decomposed accents", "coloured", "hostile run"};

void copy(benchmark::State& state) {
    const std::string& bytes = text(static_cast<int>(state.range(0)));
    std::vector<unsigned char> out;
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += kRead) {
            out.clear();
            auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + kRead));
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), end);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetLabel(kNames[state.range(0)]);
}

void limit(benchmark::State& state) {
    const std::string& bytes = text(static_cast<int>(state.range(0)));
    std::vector<unsigned char> out;
    for (auto _ : state) {
        CombiningMarkLimit marks;
        for (std::size_t at = 0; at < bytes.size(); at += kRead) {
            out.clear();
            std::size_t size = std::min(kRead, bytes.size() - at);
            marks.feed({reinterpret_cast<const unsigned char*>(bytes.data() + at), size}, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetLabel(kNames[state.range(0)]);
}

BENCHMARK(copy)->DenseRange(0, 3);
BENCHMARK(limit)->DenseRange(0, 3);

} // namespace
