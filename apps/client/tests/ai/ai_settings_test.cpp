// The AI settings rules on their own: endpoints, models, keys, the key choice and the stored record.

#include "tolvane/app/ai/settings.hpp"
#include "tolvane/common/error.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace tolvane;
using namespace tolvane::app::ai;

namespace {

std::string endpoint_outcome(std::string_view provider, std::string_view url) {
    try {
        return "= " + validate_endpoint(provider, url);
    } catch (const Error& e) {
        return e.what();
    }
}

const char* const kInvalid = "Enter a valid provider base URL";
const char* const kNotPlain = "Use a base URL without credentials, query or fragment";
const char* const kNotSecure = "Use HTTPS, or HTTP only for a loopback model server";
const char* const kOpenAi = "OpenAI uses https://api.openai.com/v1";
const char* const kAnthropic = "Anthropic uses https://api.anthropic.com/v1";

} // namespace

TEST(AiEndpoint, NormalizesOrRefusesEachBaseUrl) {
    struct Case {
        const char* provider;
        std::string url;
        std::string expected; // "= URL" when accepted, else the sentence
    };
    const Case cases[] = {
        // loopback HTTP, named only by address; "localhost" is rewritten
        {"compatible", "http://localhost:8080/v1/", "= http://127.0.0.1:8080/v1"},
        {"compatible", "http://LOCALHOST:8080/v1", "= http://127.0.0.1:8080/v1"},
        {"compatible", "http://127.0.0.1", "= http://127.0.0.1"},
        {"compatible", "http://127.1.2.3:11434/v1", "= http://127.1.2.3:11434/v1"},
        {"compatible", "http://[::1]:8080/v1", "= http://[::1]:8080/v1"},
        {"compatible", "http://[0:0:0:0:0:0:0:1]/v1", "= http://[::1]/v1"},
        {"compatible", "http://127.1/v1", "= http://127.0.0.1/v1"},
        {"compatible", "http://0x7f.0.0.1/v1", "= http://127.0.0.1/v1"},
        {"compatible", "http://localhost./v1", kNotSecure},
        {"compatible", "http://10.0.0.5/v1", kNotSecure},
        {"compatible", "http://192.168.1.2:11434/v1", kNotSecure},
        {"compatible", "http://models.example.com/v1", kNotSecure},
        {"compatible", "http://[::2]/v1", kNotSecure},
        {"compatible", "http://[::ffff:127.0.0.1]/v1", kNotSecure},
        {"compatible", "ftp://models.example.com/v1", kNotSecure},
        // HTTPS anywhere; trailing slashes, default ports and case normalized
        {"compatible", "https://models.example.com/v1///", "= https://models.example.com/v1"},
        {"compatible", "HTTPS://Models.Example.COM:443/v1", "= https://models.example.com/v1"},
        {"compatible", "https://models.example.com", "= https://models.example.com"},
        {"compatible", "https://models.example.com/", "= https://models.example.com"},
        {"compatible", "https://models.example.com:8443/a/b", "= https://models.example.com:8443/a/b"},
        {"compatible", "https://models.example.com/a/../v1", "= https://models.example.com/v1"},
        // credentials, query, fragment, no host, port 0
        {"compatible", "https://user:pass@models.example.com/v1", kNotPlain},
        {"compatible", "https://user@models.example.com/v1", kNotPlain},
        {"compatible", "https://@models.example.com/v1", kNotPlain},
        {"compatible", "https://models.example.com/v1?", kNotPlain},
        {"compatible", "https://models.example.com/v1#", kNotPlain},
        {"compatible", "https://models.example.com/v1?key=1", kNotPlain},
        {"compatible", "http://127.0.0.1:0/v1", kNotPlain},
        {"compatible", "file:///etc/passwd", kNotPlain},
        // not URLs at all
        {"compatible", "", kInvalid},
        {"compatible", "not a url", kInvalid},
        {"compatible", "models.example.com/v1", kInvalid},
        {"compatible", "http://127.0.0.1:65536/v1", kInvalid},
        {"compatible", "https://models.exa mple.com", kInvalid},
        {"compatible", "https://models.example.com/v1\\x", kInvalid},
        {"compatible", "http://%6cocalhost:8080/v1", "= http://127.0.0.1:8080/v1"}, // hosts are decoded first
        {"compatible", "https://bücher.example/v1", kInvalid},
        // the named providers at their official URL only
        {"openai", "https://api.openai.com/v1", "= https://api.openai.com/v1"},
        {"openai", "https://api.openai.com/v1/", "= https://api.openai.com/v1"},
        {"openai", "https://API.openai.com:443/v1", "= https://api.openai.com/v1"},
        {"openai", "https://example.com/v1", kOpenAi},
        {"openai", "https://api.openai.com/v1/responses", kOpenAi},
        {"openai", "http://127.0.0.1:5/v1", kOpenAi},
        {"openai", "http://api.openai.com/v1", kNotSecure},
        {"anthropic", "https://api.anthropic.com/v1/", "= https://api.anthropic.com/v1"},
        {"anthropic", "https://api.openai.com/v1", kAnthropic},
        {"anthropic", "http://localhost:9/v1", kAnthropic},
        {"anthropic", "http://api.anthropic.com/v1", kNotSecure},
        // the provider is checked first, then the length
        {"OpenAI", "https://api.openai.com/v1", "Choose a supported provider"},
        {"", "not a url", "Choose a supported provider"},
        {"compatible", "https://models.example.com/" + std::string(2049 - 27, 'a'), "Endpoint exceeds limit"},
        {"compatible", "https://models.example.com/" + std::string(2048 - 27, 'a'),
         "= https://models.example.com/" + std::string(2048 - 27, 'a')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(endpoint_outcome(c.provider, c.url), c.expected) << c.provider << " " << c.url;
}

TEST(AiSettingsRules, ModelsAndKeys) {
    EXPECT_EQ(checked_model("  gpt-4.1 "), "gpt-4.1");
    EXPECT_EQ(checked_model(std::string(128, 'm')), std::string(128, 'm'));
    EXPECT_EQ(checked_model("\u3000m\u00a0"), "m"); // Unicode white space is trimmed too
    const std::string three_bytes = "\u20ac";       // 3 bytes in UTF-8
    std::string forty_three;
    for (int i = 0; i < 43; ++i)
        forty_three += three_bytes;
    for (const std::string& bad :
         {std::string("   "), std::string(""), std::string(129, 'm'), std::string("a\tb"), forty_three,
          std::string("m\x7f"), std::string("m\xc2\x85"), std::string("m\xff")}) {
        try {
            checked_model(bad);
            ADD_FAILURE() << "accepted model of " << bad.size() << " bytes";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Enter a model identifier up to 128 characters");
        }
    }

    check_api_key("");
    check_api_key(std::string(4096, 'k'));
    check_api_key(" spaced key ");
    for (const std::string& bad : {std::string(4097, 'k'), std::string("sk-1\n"), std::string("\x1b[0m")}) {
        try {
            check_api_key(bad);
            ADD_FAILURE() << "accepted key of " << bad.size() << " bytes";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Invalid API key");
        }
    }
}

TEST(AiSettingsRules, KeyChoiceFollowsTheTable) {
    const Config stored_openai{"openai", std::string(kOpenAiBaseUrl), "m", SecretString("sk-old")};
    const Config stored_keyless{"compatible", "http://127.0.0.1:1/v1", "m", SecretString()};
    const std::string local = "http://127.0.0.1:1/v1";
    const char* const kChange =
        "Enter a new key or explicitly remove the old key when changing provider or endpoint";
    const char* const kRequired = "This provider requires an API key";
    struct Case {
        std::string provider;
        std::string base_url;
        std::optional<std::string> given;
        bool clear;
        std::optional<Config> stored;
        std::string expected; // "= KEY" or the sentence
    };
    const Case cases[] = {
        {"compatible", local, "new", true, stored_openai, "= "},
        {"openai", std::string(kOpenAiBaseUrl), "new", true, stored_openai, kRequired},
        {"anthropic", std::string(kAnthropicBaseUrl), std::nullopt, true, std::nullopt, kRequired},
        {"compatible", local, "new", false, stored_openai, "= new"},
        {"compatible", local, "", false, stored_keyless, "= "},
        {"openai", std::string(kOpenAiBaseUrl), "", false, stored_openai, kRequired},
        {"openai", std::string(kOpenAiBaseUrl), std::nullopt, false, stored_openai, "= sk-old"},
        {"compatible", local, std::nullopt, false, stored_openai, kChange},
        {"compatible", "http://127.0.0.1:2/v1", std::nullopt, false, stored_keyless, "= "},
        {"compatible", local, std::nullopt, false, std::nullopt, "= "},
        {"openai", std::string(kOpenAiBaseUrl), std::nullopt, false, std::nullopt, kRequired},
    };
    for (const auto& c : cases) {
        ConfigInput input{c.provider, c.base_url, "m", std::nullopt, c.clear};
        if (c.given)
            input.api_key = SecretString(*c.given);
        std::string outcome;
        try {
            outcome = "= " + std::string(choose_key(input, c.base_url, c.stored));
        } catch (const Error& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.expected) << c.provider << " " << c.base_url << " given=" << c.given.has_value()
                                       << " clear=" << c.clear << " stored=" << c.stored.has_value();
    }
}

TEST(AiStoredConfig, ReadsStrictlyAndNeverQuotesTheKey) {
    const Config config = Config::parse(R"({"provider":"compatible","baseUrl":"http://127.0.0.1:1/v1",)"
                                        R"("model":"m","apiKey":"sk-secret"})");
    EXPECT_EQ(
        std::string(config.to_json()),
        R"({"provider":"compatible","baseUrl":"http://127.0.0.1:1/v1","model":"m","apiKey":"sk-secret"})");
    const Config from_array = Config::parse(R"(["openai","https://api.openai.com/v1","m","sk-secret"])");
    EXPECT_EQ(from_array.provider, "openai");
    EXPECT_EQ(std::string(from_array.api_key), "sk-secret");

    const std::string broken[] = {
        R"({"provider":"openai","baseUrl":"u","model":"m","apiKey":"sk-secret","extra":1})",
        R"({"provider":"openai","baseUrl":"u","model":"m","apiKey":"sk-secret","apiKey":"sk-secret"})",
        R"({"provider":"openai","baseUrl":"u","model":"m"})",
        R"(["openai","u","m"])",
        R"(["openai","u","m","sk-secret","more"])",
        R"({"provider":"openai","baseUrl":"u","model":"m","apiKey":7})",
        R"({"provider":["sk-secret"],"baseUrl":"u","model":"m","apiKey":"sk-secret"})",
        R"({"provider":"openai","baseUrl":"u","model":"sk-secret" "apiKey":"sk-secret"})",
        "",
    };
    for (const std::string& text : broken) {
        try {
            Config::parse(text);
            ADD_FAILURE() << "read " << text;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos) << e.what();
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
}

TEST(AiStoredConfig, InputReadsBothFormsAndNullMeansNoKey) {
    auto read = [](const char* text) {
        return ConfigInput::read(json::parse(text));
    };
    const auto object = read(R"({"provider":"p","baseUrl":"u","model":"m","apiKey":null,"clearKey":false})");
    EXPECT_FALSE(object.api_key.has_value());
    EXPECT_FALSE(read(R"({"provider":"p","baseUrl":"u","model":"m","clearKey":true})").api_key.has_value());
    const auto empty_given =
        read(R"({"provider":"p","baseUrl":"u","model":"m","apiKey":"","clearKey":false})");
    ASSERT_TRUE(empty_given.api_key.has_value());
    EXPECT_TRUE(empty_given.api_key->empty());
    const auto array = read(R"(["p","u","m","k",true])");
    EXPECT_EQ(std::string(*array.api_key), "k");
    EXPECT_TRUE(array.clear_key);
    EXPECT_THROW(read(R"({"provider":"p","baseUrl":"u","model":"m","clearKey":false,"other":1})"), Error);
    EXPECT_THROW(read(R"({"provider":"p","baseUrl":"u","model":"m","apiKey":"k"})"), Error);
}
