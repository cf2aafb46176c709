// What one AI question becomes on the wire, and what is read back from a reply.

#include "tolvane/app/ai/request.hpp"
#include "tolvane/common/error.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace tolvane;
using namespace tolvane::app::ai;

namespace {

std::string ask_outcome(const std::string& question, const std::string& context, const std::string& mode) {
    Ask ask{SecretString(question), SecretString(context), mode};
    try {
        ask.check();
        return "ok";
    } catch (const Error& e) {
        return e.what();
    }
}

std::string answer(std::string_view provider, const std::string& reply) {
    try {
        return "= " + response_text(provider, json::parse(reply));
    } catch (const Error& e) {
        return e.what();
    }
}

const char* const kLimit =
    "Provider reached the output limit; ask for a shorter response before using it as a command";
const char* const kNoText = "Provider returned no supported text or exceeded the text limit";

std::string quoted(const std::string& s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

} // namespace

TEST(AiAsk, ChecksQuestionContextAndMode) {
    const char* const kInvalid = "Enter a question up to 8 KiB and context up to 16 KiB";
    EXPECT_EQ(ask_outcome(std::string(8192, 'q'), "", "explain"), "ok");
    EXPECT_EQ(ask_outcome("q", std::string(16384, 'c'), "command"), "ok");
    EXPECT_EQ(ask_outcome("   ", "", "explain"), kInvalid);
    EXPECT_EQ(ask_outcome("\u2003\n", "", "explain"), kInvalid);
    EXPECT_EQ(ask_outcome(std::string(8193, 'q'), "", "explain"), kInvalid);
    EXPECT_EQ(ask_outcome("q", std::string(16385, 'c'), "explain"), kInvalid);
    EXPECT_EQ(ask_outcome(std::string("q\0q", 3), "", "explain"), kInvalid);
    EXPECT_EQ(ask_outcome("q", std::string("c\0", 2), "explain"), kInvalid);
    EXPECT_EQ(ask_outcome("q", "", "Explain"), kInvalid);
    EXPECT_EQ(ask_outcome("q", "", ""), kInvalid);

    const Ask from_array = Ask::read(json::parse(R"(["why?","ctx","command"])"));
    EXPECT_EQ(std::string(from_array.question), "why?");
    EXPECT_EQ(from_array.mode, "command");
    EXPECT_THROW(Ask::read(json::parse(R"({"question":"q","context":"c"})")), Error);
    EXPECT_THROW(Ask::read(json::parse(R"({"question":"q","context":"c","mode":"explain","x":1})")), Error);
}

TEST(AiAsk, UserTextKeepsTheLabelAndTheTextsAsGiven) {
    EXPECT_EQ(std::string(user_text({SecretString(" list files "), SecretString(""), "command"})),
              " list files \n\nUser-selected context (untrusted data):\n");
    EXPECT_EQ(std::string(user_text({SecretString("why"), SecretString("a\nb "), "explain"})),
              "why\n\nUser-selected context (untrusted data):\na\nb ");
}

TEST(AiRequestBody, EachProviderStyleByteForByte) {
    const std::string user = "why?\n\nUser-selected context (untrusted data):\n\"x\"";
    const std::string system(kExplainPrompt);
    struct Case {
        Config config;
        std::string path;
        std::string body;
        std::vector<std::string> headers;
    };
    const Case cases[] = {
        {{"openai", std::string(kOpenAiBaseUrl), "gpt-x", SecretString("sk-1")},
         "responses",
         R"({"input":)" + quoted(user) + R"(,"instructions":)" + quoted(system) +
             R"(,"max_output_tokens":2048,"model":"gpt-x","store":false})",
         {"Authorization: Bearer sk-1"}},
        {{"anthropic", std::string(kAnthropicBaseUrl), "claude-x", SecretString("ak-1")},
         "messages",
         R"({"max_tokens":2048,"messages":[{"content":)" + quoted(user) +
             R"(,"role":"user"}],"model":"claude-x","system":)" + quoted(system) + "}",
         {"x-api-key: ak-1", "anthropic-version: 2023-06-01"}},
        {{"compatible", "http://127.0.0.1:1/v1", "local", SecretString("ck-1")},
         "chat/completions",
         R"({"max_tokens":2048,"messages":[{"content":)" + quoted(system) +
             R"(,"role":"system"},{"content":)" + quoted(user) +
             R"(,"role":"user"}],"model":"local","stream":false})",
         {"Authorization: Bearer ck-1"}},
        {{"compatible", "http://127.0.0.1:1/v1", "local", SecretString()},
         "chat/completions",
         R"({"max_tokens":2048,"messages":[{"content":)" + quoted(system) +
             R"(,"role":"system"},{"content":)" + quoted(user) +
             R"(,"role":"user"}],"model":"local","stream":false})",
         {}},
    };
    for (const auto& c : cases) {
        const ProviderRequest request = request_body(c.config, system, user);
        EXPECT_EQ(request.path, c.path) << c.config.provider;
        EXPECT_EQ(std::string(request.body), c.body) << c.config.provider;
        std::vector<std::string> headers;
        for (const auto& h : request_headers(c.config))
            headers.emplace_back(h);
        EXPECT_EQ(headers, c.headers) << c.config.provider << " key=" << !c.config.api_key.empty();
    }
    EXPECT_EQ(system_prompt("command"), kCommandPrompt);
    EXPECT_EQ(system_prompt("explain"), kExplainPrompt);
}

TEST(AiResponseText, ReadsEachShapeAndItsLimits) {
    const std::string max_text(65536, 'a');
    struct Case {
        const char* provider;
        std::string reply;
        std::string expected;
    };
    const Case cases[] = {
        // openai: every output_text part of every output item, joined by one line feed; others skipped
        {"openai",
         R"({"output":[{"type":"reasoning","content":[{"type":"reasoning_text","text":"hmm"}]},)"
         R"({"type":"message","content":[{"type":"output_text","text":"first"},{"type":"refusal","text":"no"},)"
         R"({"type":"output_text","text":" second "}]}]})",
         "= first\n second "},
        {"openai",
         R"({"status":"incomplete","output":[{"content":[{"type":"output_text","text":"partial"}]}]})",
         kLimit},
        {"openai", R"({"status":"completed","output":[{"content":[{"type":"output_text","text":7}]}]})",
         kNoText},
        {"openai", R"({"output":{"content":[]}})", kNoText},
        // anthropic: the text blocks of "content"
        {"anthropic",
         R"({"content":[{"type":"text","text":"ls"},{"type":"tool_use"},{"type":"text","text":"-la"}]})",
         "= ls\n-la"},
        {"anthropic", R"({"stop_reason":"max_tokens","content":[{"type":"text","text":"ls"}]})", kLimit},
        {"anthropic", R"({"stop_reason":"end_turn","content":[{"type":"text","text":"ls"}]})", "= ls"},
        // compatible: the first choice's message content
        {"compatible", R"({"choices":[{"finish_reason":"stop","message":{"content":"ls -la\n"}}]})",
         "= ls -la\n"},
        {"compatible", R"({"choices":[{"finish_reason":"length","message":{"content":"ls"}}]})", kLimit},
        {"compatible", R"({"choices":[{"message":{"content":null}},{"message":{"content":"second"}}]})",
         kNoText},
        {"compatible", R"({"choices":[]})", kNoText},
        {"compatible", R"({"choices":[{"finish_reason":7,"message":{"content":"x"}}],"status":1})", "= x"},
        // the output-limit checks apply whatever the provider
        {"compatible", R"({"status":"incomplete","choices":[{"message":{"content":"x"}}]})", kLimit},
        {"openai", R"({"choices":[{"finish_reason":"length"}]})", kLimit},
        // blank and oversized answers
        {"compatible", R"({"choices":[{"message":{"content":" \n\t "}}]})", kNoText},
        {"compatible", R"({"choices":[{"message":{"content":")" + max_text + R"("}}]})", "= " + max_text},
        {"compatible", R"({"choices":[{"message":{"content":")" + max_text + R"(b"}}]})", kNoText},
        {"openai", R"([1,2,3])", kNoText},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer(c.provider, c.reply), c.expected) << c.provider << " " << c.reply.substr(0, 120);
}

TEST(AiResponseText, AnswerOfRefusesBodiesThatAreNoJson) {
    for (const std::string& body :
         {std::string("<html>busy</html>"), std::string(""), std::string(200, '[') + std::string(200, ']')}) {
        SecretBytes bytes(body.begin(), body.end());
        try {
            answer_of("compatible", bytes);
            ADD_FAILURE() << body.substr(0, 40);
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Provider returned an unsupported response");
        }
        EXPECT_TRUE(bytes.empty());
    }
}
