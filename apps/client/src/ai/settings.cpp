// The AI settings records: the stored Config, the ConfigInput of "ai_configure", the Settings reply, and
// the model, key and key-choice rules.

#include "tolvane/app/ai/settings.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/common/text.hpp"

namespace tolvane::app::ai {

namespace {

// The stored settings and the argument of "ai_configure": each an object whose keys are all checked before
// its fields are read in list order, or the array of its values.
struct ConfigSchema {
    static constexpr json::Reading reading(std::type_identity<Config>) {
        return {.keys_first = true, .sequence = true};
    }
    // These names serve both Config::read and Config::to_json, so renaming one would make settings
    // already stored unreadable. The order matters as well for the array form.
    static constexpr auto shape(std::type_identity<Config>) {
        using json::Field;
        return json::shape("struct Config", Field{"provider", &Config::provider},
                           Field{"baseUrl", &Config::base_url}, Field{"model", &Config::model},
                           Field{"apiKey", &Config::api_key});
    }
    static constexpr json::Reading reading(std::type_identity<ConfigInput>) {
        return {.keys_first = true, .sequence = true};
    }
    static constexpr auto shape(std::type_identity<ConfigInput>) {
        using json::Field;
        return json::shape("struct ConfigInput", Field{"provider", &ConfigInput::provider},
                           Field{"baseUrl", &ConfigInput::base_url}, Field{"model", &ConfigInput::model},
                           Field{"apiKey", &ConfigInput::api_key, json::Need::Optional},
                           Field{"clearKey", &ConfigInput::clear_key});
    }
    static constexpr std::string_view page_name(std::type_identity<ConfigInput>) { return "AiConfigInput"; }
};

} // namespace

// The record holds the API key, so the error text goes through without_quoted_strings before it
// leaves.
Config Config::read(const json::Value& value) {
    try {
        return json::read_record<ConfigSchema, Config>(value);
    } catch (const Error& e) {
        throw Error(json::without_quoted_strings(e.what()));
    }
}

Config Config::parse(std::string_view text) {
    // Declared outside the try block so that the handler can still wipe what was parsed when
    // reading the record fails.
    json::Value tree;
    try {
        tree = json::parse(text);
        Config out = read(tree);
        json::wipe(tree);
        return out;
    } catch (const Error& e) {
        json::wipe(tree);
        throw Error(json::without_quoted_strings(e.what()));
    }
}

// The text contains the API key, hence the SecretString, where Settings::to_json gives a plain
// string.
SecretString Config::to_json() const {
    return json::record_text<ConfigSchema, SecretString>(*this);
}

ConfigInput ConfigInput::read(const json::Value& value) {
    try {
        return json::read_record<ConfigSchema, ConfigInput>(value);
    } catch (const Error& e) {
        throw Error(json::without_quoted_strings(e.what()));
    }
}

json::PageRecord page_record(std::type_identity<ConfigInput>) {
    return json::PageRecord::of<ConfigSchema, ConfigInput>();
}

Settings Settings::preset() {
    // The values go by position, and the first and the last are both bool: not configured, and no
    // key. The model stays empty for the user to fill in.
    return Settings{false, "openai", std::string(kOpenAiBaseUrl), "", false};
}

// The key itself stays behind; the page learns no more than whether there is one.
Settings Settings::of(const Config& config) {
    return Settings{true, config.provider, config.base_url, config.model, !config.api_key.empty()};
}

namespace {

constexpr json::Words kProvider{"Provider", kProviders};

// What the page is shown of the settings.
struct SettingsSchema {
    static constexpr auto shape(std::type_identity<Settings>) {
        using json::Field;
        return json::shape("struct Settings", Field{"configured", &Settings::configured},
                           Field{"provider", &Settings::provider}.as_words(kProvider),
                           Field{"baseUrl", &Settings::base_url}, Field{"model", &Settings::model},
                           Field{"hasKey", &Settings::has_key});
    }
    static constexpr std::string_view page_name(std::type_identity<Settings>) { return "AiSettings"; }
};

} // namespace

std::string Settings::to_json() const {
    return json::record_text<SettingsSchema>(*this);
}

json::PageRecord page_record(std::type_identity<Settings>) {
    return json::PageRecord::of<SettingsSchema, Settings>();
}

// Size and control characters are tested on the text as entered, outer white space included, and
// the trimmed text is what is returned. " m1 " therefore counts as 4 bytes and gives "m1".
std::string checked_model(std::string_view model) {
    const std::string_view trimmed = text::trim_white_space(model);
    if (trimmed.empty() || model.size() > kMaxModelBytes || text::has_control(model))
        throw Error("Enter a model identifier up to 128 characters");
    return std::string(trimmed);
}

// An empty key passes, since choose_key decides whether one is required. Control characters are
// refused because request_headers puts the key into a header line, which a line break would split.
void check_api_key(std::string_view key) {
    if (key.size() > kMaxApiKeyBytes || text::has_control(key))
        throw Error("Invalid API key");
}

// The first source that applies wins: the wish to clear, then the key entered, then the stored
// one. Clearing thus wins even when a key was entered too.
SecretString choose_key(const ConfigInput& input, std::string_view normalized_base_url,
                        const std::optional<Config>& stored) {
    SecretString key;
    if (input.clear_key) {
        // cleared
    } else if (input.api_key) {
        key = *input.api_key;
    } else if (stored) {
        // The URLs are compared as exact text, so the caller must pass the normalized form;
        // otherwise the same address in another spelling would count as a change.
        const bool same_endpoint =
            stored->provider == input.provider && stored->base_url == normalized_base_url;
        if (same_endpoint)
            key = stored->api_key;
        else if (!stored->api_key.empty())
            throw Error(
                "Enter a new key or explicitly remove the old key when changing provider or endpoint");
    }
    // Tested after all the branches, so clearing the key for one of these two providers fails here
    // as well.
    if ((input.provider == "openai" || input.provider == "anthropic") && key.empty())
        throw Error("This provider requires an API key");
    return key;
}

} // namespace tolvane::app::ai
