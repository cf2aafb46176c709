#pragma once

#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

// The AI provider the user configured: which one, its base URL, the model and the API key, kept as one
// compact JSON text inside the vault ("aiState") and never anywhere else. The key only ever leaves the
// core inside the provider request; the interface learns whether one is stored.
namespace tolvane::app::ai {

// The providers a configuration may name.
inline constexpr std::array<std::string_view, 3> kProviders{"openai", "anthropic", "compatible"};

// The official API base URLs, in the form validate_endpoint produces.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1";

inline constexpr std::size_t kMaxBaseUrlBytes = 2048;
// "ai_configure" naming another address without the user's click or key press in the page.
inline constexpr std::string_view kAddressNeedsUser =
    "Changing the AI provider's address needs a click or key press in the app";
inline constexpr std::size_t kMaxModelBytes = 128;
inline constexpr std::size_t kMaxApiKeyBytes = 4096;

// The stored record. Read strictly (unknown and repeated keys refused; the array form of its four values
// in order is accepted); reading failures never quote a value.
struct Config {
    std::string provider;
    std::string base_url;
    std::string model;
    SecretString api_key; // empty: no key

    static Config read(const json::Value& value);
    // Parses the stored text; the tree that held the key is wiped.
    static Config parse(std::string_view text);
    SecretString to_json() const;
};

// The argument of "ai_configure".
struct ConfigInput {
    std::string provider;
    std::string base_url;
    std::string model;
    std::optional<SecretString> api_key; // absent or null: no new key given
    bool clear_key = false;

    static ConfigInput read(const json::Value& value);
};
json::PageRecord page_record(std::type_identity<ConfigInput>);

// What the interface is shown; never the key.
struct Settings {
    bool configured = false;
    std::string provider;
    std::string base_url;
    std::string model;
    bool has_key = false;

    // Nothing stored: the OpenAI preset with an empty model.
    static Settings preset();
    static Settings of(const Config& config);
    std::string to_json() const;
};
json::PageRecord page_record(std::type_identity<Settings>);

// Checks a provider and a base URL as typed and returns the normalized base URL: HTTPS, or HTTP to a
// loopback address ("localhost" becomes "127.0.0.1"; no other name counts as loopback), no credentials,
// query or fragment, trailing "/" removed; the two named providers only at their official URL.
std::string validate_endpoint(std::string_view provider, std::string_view base_url);

// "Enter a model identifier up to 128 characters" unless the model is non-blank, at most 128 bytes and
// free of control characters. Returns it without surrounding white space.
std::string checked_model(std::string_view model);

// "Invalid API key" for a key over 4096 bytes or holding control characters.
void check_api_key(std::string_view key);

// The key a new configuration keeps: cleared, given, kept for the same provider and base URL, or refused
// when the endpoint changes without a new key while one is stored; the named providers require one.
SecretString choose_key(const ConfigInput& input, std::string_view normalized_base_url,
                        const std::optional<Config>& stored);

} // namespace tolvane::app::ai
