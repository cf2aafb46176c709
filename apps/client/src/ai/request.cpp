// One question to the AI provider: the argument, the request of each provider's style, and the answer read
// back from its reply.

#include "tolvane/app/ai/request.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/common/text.hpp"

namespace tolvane::app::ai {

namespace {

const char* const kInvalidAsk = "Enter a question up to 8 KiB and context up to 16 KiB";
const char* const kOutputLimit =
    "Provider reached the output limit; ask for a shorter response before using it as a command";
const char* const kNoText = "Provider returned no supported text or exceeded the text limit";
const char* const kUnsupported = "Provider returned an unsupported response";

// The argument: an object whose keys are all checked before its fields are read in list order, or the array
// of its three values.
struct AskSchema {
    static constexpr json::Reading reading(std::type_identity<Ask>) {
        return {.keys_first = true, .sequence = true};
    }
    // The two words given here for the page are the same two that Ask::check accepts, so a new
    // mode has to be added in both places, and system_prompt has to learn it too.
    static constexpr auto shape(std::type_identity<Ask>) {
        using json::Field;
        return json::shape("struct Ask", Field{"question", &Ask::question}, Field{"context", &Ask::context},
                           Field{"mode", &Ask::mode}.as_page_type(R"("explain" | "command")"));
    }
    static constexpr std::string_view page_name(std::type_identity<Ask>) { return "AiAsk"; }
};

// A value tree whose strings are plain std::string: the writer copies it into a wiping text, and the
// caller wipes the tree.
json::Value message(std::string_view role, std::string_view content) {
    json::Value m = json::Value::object();
    m["content"] = std::string(content);
    m["role"] = std::string(role);
    return m;
}

// The system text, the user text and the token limit go under different keys in each style. A
// provider that is neither "openai" nor "anthropic" gets the chat completions form, where the
// system text is the first message of the array.
json::Value body_tree(const Config& config, std::string_view system, std::string_view user) {
    json::Value body = json::Value::object();
    body["model"] = config.model;
    if (config.provider == "openai") {
        body["input"] = std::string(user);
        body["instructions"] = std::string(system);
        body["max_output_tokens"] = kMaxOutputTokens;
        body["store"] = false;
    } else if (config.provider == "anthropic") {
        body["max_tokens"] = kMaxOutputTokens;
        body["messages"] = json::Value::array({message("user", user)});
        body["system"] = std::string(system);
    } else {
        body["max_tokens"] = kMaxOutputTokens;
        body["messages"] = json::Value::array({message("system", system), message("user", user)});
        // The reply has to arrive as one JSON document, because answer_of parses the whole body at
        // once.
        body["stream"] = false;
    }
    return body;
}

// Gives null both for a value that is no object and for a missing key, so lookups can be chained
// over a reply of unexpected shape. The pointer leads into `value` and lasts no longer than it.
const json::Value* member(const json::Value& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

bool member_is(const json::Value& value, std::string_view key, std::string_view expected) {
    const json::Value* found = member(value, key);
    return found && found->is_string() && found->get_ref<const std::string&>() == expected;
}

const json::Value* first_choice(const json::Value& reply) {
    const json::Value* choices = member(reply, "choices");
    // The empty array is ruled out before the index below, which has no bounds check of its own.
    if (!choices || !choices->is_array() || choices->empty())
        return nullptr;
    return &(*choices)[0];
}

// Looks for the mark of each style without asking which provider replied: "status" or
// "stop_reason" at the top, or "finish_reason" in the first choice.
bool reached_output_limit(const json::Value& reply) {
    if (member_is(reply, "status", "incomplete") || member_is(reply, "stop_reason", "max_tokens"))
        return true;
    const json::Value* choice = first_choice(reply);
    return choice && member_is(*choice, "finish_reason", "length");
}

// Each element of the array `key` of `value` that has the given "type" and a string "text".
void typed_texts(const json::Value& value, std::string_view key, std::string_view type,
                 std::vector<std::string_view>& pieces) {
    const json::Value* items = member(value, key);
    if (!items || !items->is_array())
        return;
    for (const json::Value& item : *items) {
        const json::Value* text = member(item, "text");
        if (member_is(item, "type", type) && text && text->is_string())
            pieces.push_back(text->get_ref<const std::string&>());
    }
}

// The pieces are views into the strings of `reply`, so they must be joined before the tree is
// wiped. For "openai" the texts lie two arrays deep: an output item without a "content" array adds
// nothing, while one holding an "output_text" part with the text "ls" adds "ls".
std::vector<std::string_view> text_pieces(std::string_view provider, const json::Value& reply) {
    std::vector<std::string_view> pieces;
    if (provider == "openai") {
        const json::Value* output = member(reply, "output");
        if (output && output->is_array())
            for (const json::Value& item : *output)
                typed_texts(item, "content", "output_text", pieces);
    } else if (provider == "anthropic") {
        typed_texts(reply, "content", "text", pieces);
    } else if (const json::Value* choice = first_choice(reply)) {
        const json::Value* message = member(*choice, "message");
        const json::Value* content = message ? member(*message, "content") : nullptr;
        if (content && content->is_string())
            pieces.push_back(content->get_ref<const std::string&>());
    }
    return pieces;
}

} // namespace

Ask Ask::read(const json::Value& value) {
    return json::read_record<AskSchema, Ask>(value);
}

json::PageRecord page_record(std::type_identity<Ask>) {
    return json::PageRecord::of<AskSchema, Ask>();
}

// Sizes are counted in bytes on the untrimmed text. A question of white space alone is refused,
// but an empty context passes; a NUL is refused in both. One message serves all the failures.
void Ask::check() const {
    const bool ok = !text::trim_white_space(question).empty() && question.size() <= kMaxQuestionBytes &&
                    context.size() <= kMaxContextBytes && question.find('\0') == SecretString::npos &&
                    context.find('\0') == SecretString::npos && (mode == "explain" || mode == "command");
    if (!ok)
        throw Error(kInvalidAsk);
}

std::string_view system_prompt(std::string_view mode) {
    // For an Ask that has passed check(), the fallback can mean nothing but "explain".
    return mode == "command" ? kCommandPrompt : kExplainPrompt;
}

SecretString user_text(const Ask& ask) {
    SecretString out;
    // The fixed line between the two texts takes 42 bytes, so 48 covers it. A question of 100
    // bytes and a context of 200 reserve 348 and use 342, and the secret text need not move to a
    // larger buffer while it is appended.
    out.reserve(ask.question.size() + ask.context.size() + 48);
    out.append(ask.question);
    out.append("\n\nUser-selected context (untrusted data):\n");
    out.append(ask.context);
    return out;
}

// The path is chosen by the same provider names as the form in body_tree; the two choices must
// change together, or a body would go to an endpoint of another style.
ProviderRequest request_body(const Config& config, std::string_view system, std::string_view user) {
    json::Value tree = body_tree(config, system, user);
    ProviderRequest out;
    json::BasicWriter<SecretString>(out.body).value(tree);
    // The tree holds the question and the context in ordinary strings, which do not clear
    // themselves.
    json::wipe(tree);
    out.path = config.provider == "openai"      ? "responses"
               : config.provider == "anthropic" ? "messages"
                                                : "chat/completions";
    return out;
}

std::vector<SecretString> request_headers(const Config& config) {
    std::vector<SecretString> headers;
    if (config.provider == "anthropic") {
        SecretString key("x-api-key: ");
        key.append(config.api_key);
        headers.push_back(std::move(key));
        headers.emplace_back(std::string_view("anthropic-version: 2023-06-01"));
    } else if (!config.api_key.empty()) {
        SecretString bearer("Authorization: Bearer ");
        bearer.append(config.api_key);
        headers.push_back(std::move(bearer));
    }
    return headers;
}

// The limit is tested before the text is looked at, so a cut-off answer is refused even when it
// holds usable pieces. The pieces "ls" and "pwd" become "ls\npwd", and those line breaks count
// towards the size limit. Trimming serves the emptiness test alone; the answer keeps its outer
// white space.
std::string response_text(std::string_view provider, const json::Value& reply) {
    if (reached_output_limit(reply))
        throw Error(kOutputLimit);
    const std::vector<std::string_view> pieces = text_pieces(provider, reply);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            joined.push_back('\n');
        joined.append(pieces[i]);
    }
    if (text::trim_white_space(joined).empty() || joined.size() > kMaxAnswerBytes)
        throw Error(kNoText);
    return joined;
}

std::string answer_of(std::string_view provider, SecretBytes& body) {
    json::Value tree;
    try {
        tree = json::parse(body.view(), {json::Duplicates::LastWins});
    } catch (...) {
        // The parser's own message is replaced by a fixed one, so nothing from the reply can reach
        // the user through it.
        json::wipe(tree);
        body.wipe();
        throw Error(kUnsupported);
    }
    // The tree has its own copies of the strings, so the raw reply can go before the answer is
    // read.
    body.wipe();
    try {
        std::string answer = response_text(provider, tree);
        json::wipe(tree);
        return answer;
    } catch (...) {
        // Wiped here as on the successful path, then the error from response_text goes on
        // unchanged.
        json::wipe(tree);
        throw;
    }
}

} // namespace tolvane::app::ai
