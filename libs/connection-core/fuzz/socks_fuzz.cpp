// A SOCKS client's bytes fed to the negotiation as it asks for them. It ends either failed or with a
// destination (a host of the allowed bytes or an address, and a port other than 0); what it answers is the
// method choice and, on failure, at most one final reply with an error code.
#include "fuzz_support.hpp"
#include "tolvane/connection_core/socks/socks.hpp"

#include <algorithm>
#include <span>
#include <vector>

namespace socks = tolvane::connection_core::socks;

namespace {

bool host_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':';
}

void check_answers(const std::vector<std::vector<unsigned char>>& answers, bool failed) {
    const std::vector<unsigned char> accepted_method{0x05, 0x00};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto& a = answers[i];
        const bool last = i + 1 == answers.size();
        if (a == accepted_method && i == 0)
            continue;
        // The one answer after which nothing follows: a refused method, or the final reply of a failure.
        fuzz::require(failed && last);
        if (a.size() == 2) {
            fuzz::require(a[0] == 0x05 && a[1] == 0xFF);
            continue;
        }
        fuzz::require(a.size() == 10 && a[1] != socks::kSucceeded);
        const auto expected = socks::reply_bytes(a[1]);
        fuzz::require(std::equal(a.begin(), a.end(), expected.begin()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const unsigned char> input(data, size);
    socks::Negotiation negotiation;
    std::vector<std::vector<unsigned char>> answers;
    while (negotiation.wanted() > 0 && input.size() >= negotiation.wanted()) {
        const std::size_t wanted = negotiation.wanted();
        auto answer = negotiation.feed(input.first(wanted));
        input = input.subspan(wanted);
        if (!answer.empty())
            answers.push_back(std::move(answer));
    }
    if (negotiation.wanted() > 0) {
        // The client stopped early: a feed out of step is refused, never taken.
        fuzz::require(fuzz::refusal([&] { negotiation.feed(input); }).has_value());
        return 0;
    }
    fuzz::require(fuzz::refusal([&] { negotiation.feed({}); }).has_value());
    const bool failed = negotiation.failure() != nullptr;
    fuzz::require(failed != negotiation.destination().has_value());
    check_answers(answers, failed);
    if (const auto& destination = negotiation.destination()) {
        fuzz::require(destination->port != 0 && !destination->host.empty());
        fuzz::require(std::all_of(destination->host.begin(), destination->host.end(), host_byte));
    }
    return 0;
}
