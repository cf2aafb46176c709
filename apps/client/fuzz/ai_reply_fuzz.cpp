// A provider's reply body read for the provider style the first byte chooses. The reader refuses only with
// its three sentences, an answer is never blank nor beyond its limit, and the body is wiped either way.
#include "fuzz_support.hpp"
#include "tolvane/app/ai/request.hpp"
#include "tolvane/common/text.hpp"

#include <algorithm>

namespace ai = tolvane::app::ai;

namespace {

constexpr std::string_view kProviders[] = {"openai", "anthropic", "compatible"};

bool known_refusal(std::string_view sentence) {
    return sentence ==
               "Provider reached the output limit; ask for a shorter response before using it as a command" ||
           sentence == "Provider returned no supported text or exceeded the text limit" ||
           sentence == "Provider returned an unsupported response";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto choice = fuzz::choose(fuzz::text(data, size), std::size(kProviders));
    if (!choice)
        return 0;
    tolvane::SecretBytes body(choice->rest.begin(), choice->rest.end());
    const unsigned char* const start = body.data();
    const std::size_t capacity = body.capacity();
    std::string answer;
    const auto refused = fuzz::refusal([&] { answer = ai::answer_of(kProviders[choice->index], body); });
    fuzz::require(body.empty() &&
                  std::all_of(start, start + capacity, [](unsigned char b) { return b == 0; }));
    if (refused) {
        fuzz::require(known_refusal(*refused));
        return 0;
    }
    fuzz::require(!tolvane::text::trim_white_space(answer).empty() && answer.size() <= ai::kMaxAnswerBytes);
    return 0;
}
