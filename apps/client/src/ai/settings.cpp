// The AI settings records: the stored Config, the ConfigInput of "ai_configure", the Settings reply, and
// the model, key and key-choice rules.

#include "tolvane/app/ai/settings.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/common/text.hpp"

namespace tolvane::app::ai {

namespace {

template <std::size_t N> void check_length(const json::Value::array_t& items, std::string_view name) {
    if (items.size() != N)
        throw Error(format("invalid length {}, expected struct {} with {} elements", items.size(), name, N));
}

SecretString secret_string(const json::Value& value) {
    if (!value.is_string())
        json::fail_invalid_type(value, "a string");
    return SecretString(std::string_view(value.get_ref<const std::string&>()));
}

Config read_config(const json::Value& value) {
    Config out;
    if (value.is_array()) {
        const auto& items = value.get_ref<const json::Value::array_t&>();
        check_length<4>(items, "Config");
        out.provider = json::read_string(items[0]);
        out.base_url = json::read_string(items[1]);
        out.model = json::read_string(items[2]);
        out.api_key = secret_string(items[3]);
        return out;
    }
    json::ObjectReader reader(value, "Config", {"provider", "baseUrl", "model", "apiKey"});
    out.provider = reader.string("provider");
    out.base_url = reader.string("baseUrl");
    out.model = reader.string("model");
    out.api_key = secret_string(reader.required("apiKey"));
    return out;
}

ConfigInput read_input(const json::Value& value) {
    ConfigInput out;
    if (value.is_array()) {
        const auto& items = value.get_ref<const json::Value::array_t&>();
        check_length<5>(items, "ConfigInput");
        out.provider = json::read_string(items[0]);
        out.base_url = json::read_string(items[1]);
        out.model = json::read_string(items[2]);
        if (!items[3].is_null())
            out.api_key = secret_string(items[3]);
        out.clear_key = json::read_bool(items[4]);
        return out;
    }
    json::ObjectReader reader(value, "ConfigInput", {"provider", "baseUrl", "model", "apiKey", "clearKey"});
    out.provider = reader.string("provider");
    out.base_url = reader.string("baseUrl");
    out.model = reader.string("model");
    if (const json::Value* key = reader.optional("apiKey"))
        out.api_key = secret_string(*key);
    out.clear_key = reader.boolean("clearKey");
    return out;
}

} // namespace

Config Config::read(const json::Value& value) {
    try {
        return read_config(value);
    } catch (const Error& e) {
        throw Error(json::without_quoted_strings(e.what()));
    }
}

Config Config::parse(std::string_view text) {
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

SecretString Config::to_json() const {
    SecretString out;
    json::BasicWriter<SecretString>(out)
        .begin_object()
        .key("provider")
        .string(provider)
        .key("baseUrl")
        .string(base_url)
        .key("model")
        .string(model)
        .key("apiKey")
        .string(api_key)
        .end_object();
    return out;
}

ConfigInput ConfigInput::read(const json::Value& value) {
    try {
        return read_input(value);
    } catch (const Error& e) {
        throw Error(json::without_quoted_strings(e.what()));
    }
}

Settings Settings::preset() {
    return Settings{false, "openai", std::string(kOpenAiBaseUrl), "", false};
}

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

std::string checked_model(std::string_view model) {
    const std::string_view trimmed = text::trim_white_space(model);
    if (trimmed.empty() || model.size() > kMaxModelBytes || text::has_control(model))
        throw Error("Enter a model identifier up to 128 characters");
    return std::string(trimmed);
}

void check_api_key(std::string_view key) {
    if (key.size() > kMaxApiKeyBytes || text::has_control(key))
        throw Error("Invalid API key");
}

SecretString choose_key(const ConfigInput& input, std::string_view normalized_base_url,
                        const std::optional<Config>& stored) {
    SecretString key;
    if (input.clear_key) {
        // cleared
    } else if (input.api_key) {
        key = *input.api_key;
    } else if (stored) {
        const bool same_endpoint =
            stored->provider == input.provider && stored->base_url == normalized_base_url;
        if (same_endpoint)
            key = stored->api_key;
        else if (!stored->api_key.empty())
            throw Error(
                "Enter a new key or explicitly remove the old key when changing provider or endpoint");
    }
    if ((input.provider == "openai" || input.provider == "anthropic") && key.empty())
        throw Error("This provider requires an API key");
    return key;
}

} // namespace tolvane::app::ai
