// The five AI commands through the command table, as the interface calls them, against the fake provider.

#include "../app_fixture.hpp"
#include "fake_provider.hpp"
#include "tolvane/app/ai/settings.hpp"
#include "tolvane/app/vault/bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::app;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = R"({"password":"correct horse battery"})";
// One sentence for cancelling, changing or clearing the settings and locking, so a caller cannot
// tell from it which of them ended the request.
const char* const kEnded = "Vault locked or AI request cancelled";
// A script for the fake provider: the value under "json" is the reply it sends. The command hands
// back just the content, as a JSON string.
const std::string kAnswer =
    R"({"json":{"choices":[{"finish_reason":"stop","message":{"content":"ls -la"}}]}})";
const std::string kStalled =
    R"({"stall":20,"json":{"choices":[{"finish_reason":"stop","message":{"content":"late"}}]}})";

// A missing key and an empty one mean different things. With nullopt the field is left out and a
// stored key stays, as long as the address does; with "" the field is sent empty and the endpoint
// is used without a key.
std::string config_args(const std::string& provider, const std::string& base_url, const std::string& model,
                        std::optional<std::string> key, bool clear) {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("config").begin_object();
    w.key("provider").string(provider).key("baseUrl").string(base_url).key("model").string(model);
    if (key)
        w.key("apiKey").string(*key);
    w.key("clearKey").boolean(clear).end_object().end_object();
    return out;
}

std::string ask_args(const std::string& question, const std::string& mode = "command") {
    std::string out;
    json::Writer(out)
        .begin_object()
        .key("input")
        .begin_object()
        .key("question")
        .string(question)
        .key("context")
        .string("")
        .key("mode")
        .string(mode)
        .end_object()
        .end_object();
    return out;
}

// The tests compare whole texts, so the order of the fields here is part of what is checked. The
// key itself has no field, just whether there is one.
std::string settings_json(bool configured, const std::string& provider, const std::string& base_url,
                          const std::string& model, bool has_key) {
    std::string out;
    json::Writer(out)
        .begin_object()
        .key("configured")
        .boolean(configured)
        .key("provider")
        .string(provider)
        .key("baseUrl")
        .string(base_url)
        .key("model")
        .string(model)
        .key("hasKey")
        .boolean(has_key)
        .end_object();
    return out;
}

// The fake provider is shared by the whole suite, while the folder, the harness and the vault are
// new for each test. Tests therefore meet through the provider alone, and SetUp resets it so that
// neither queued replies nor the request log carry over.
class AiCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { provider_ = new test::FakeProvider(); }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }
    void SetUp() override {
        provider_->reset();
        h_.ok("vault_create", kPassword);
    }

    // Starts a call without waiting for it.
    std::future<Outcome> start(std::string_view name, const std::string& args) {
        // Shared with the callback because the outcome may arrive after start() has returned; the
        // promise must live until then.
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        h_.application().dispatch(name, json::parse(args),
                                  [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
        return future;
    }
    // Waits until the fake has received `count` requests.
    void wait_for_requests(std::size_t count) {
        // Waits at most 400 times 10 ms, about 4 s. The count is the total since the last reset,
        // not the number of new requests, so a test with several requests passes 1, 2, 3 and so
        // on. The assertion leaves this helper but does not stop the calling test.
        for (int i = 0; i < 400 && provider_->requests().size() < count; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(provider_->requests().size(), count);
    }
    // The error sentence of a call started earlier; it must come long before the fake's stall ends.
    static std::string ended(std::future<Outcome>& pending) {
        // Success is marked with "ok: ", so an answer can never be taken for the expected error
        // sentence.
        if (pending.wait_for(5s) != std::future_status::ready)
            return "still running";
        Outcome outcome = pending.get();
        return outcome.ok() ? "ok: " + std::string(outcome.text()) : std::string(outcome.text());
    }
    void configure_fake(const std::string& key = "k-123") {
        h_.ok("ai_configure", config_args("compatible", provider_->base_url(), "m1", key, false));
    }
    // Reads the number anew through a snapshot; the difference between two readings tells how many
    // saves took place.
    std::uint64_t revision() { return json::parse(h_.ok("vault_snapshot"))["revision"].get<std::uint64_t>(); }
    // Puts `text` into the vault's aiState directly, as a damaged or foreign vault might hold it.
    void store_ai_state(const std::string& text) {
        Bridge bridge = h_.application().bridge();
        // The text is captured by value, so the edit does not depend on the caller's string while
        // it runs on the application's executor.
        auto edit = [text](vault::records::VaultData& d) {
            d.ai_state = vault::records::Text(text);
        };
        // get() blocks until the change is through and rethrows a failure, so the test goes on
        // with the state in place. Going through mutate skips the checks of ai_configure, which
        // would not store such text.
        boost::asio::co_spawn(h_.application().runtime().executor(), bridge.mutate(edit),
                              boost::asio::use_future)
            .get();
    }

    static test::FakeProvider* provider_;
    // Must stay above h_: members are built in this order and destroyed in reverse, so the folder
    // exists before the harness uses its path and outlasts it.
    test::TempDir dir_;
    test::Harness h_{dir_.path()};
};

test::FakeProvider* AiCommands::provider_ = nullptr;

} // namespace

// A script of the page cannot send the user's questions elsewhere by itself: a new address needs a call the
// user's click or key press led to; the model or key at the same address does not.
TEST_F(AiCommands, APageCallChangesTheProvidersAddressOnlyWithTheUsersActivation) {
    const std::string local = "http://127.0.0.1:" + std::to_string(provider_->port()) + "/v1";
    // Makes the call as the page does, with or without the user's activation, unlike h_.ok and
    // h_.err, which the other tests use. The prefix keeps success and refusal apart in one string.
    auto page = [&](const std::string& args, bool activation) {
        Outcome outcome = h_.page_call("ai_configure", args, activation);
        return (outcome.ok() ? "ok: " : "") + std::string(outcome.text());
    };
    const std::string refused(ai::kAddressNeedsUser);
    // The first address too.
    EXPECT_EQ(page(config_args("compatible", local, "m1", "k-1", false), false), refused);
    // The refused call stored nothing: these are the defaults of a vault without AI settings.
    EXPECT_EQ(h_.ok("ai_settings"), settings_json(false, "openai", "https://api.openai.com/v1", "", false));
    EXPECT_EQ(page(config_args("compatible", local, "m1", "k-1", false), true),
              "ok: " + settings_json(true, "compatible", local, "m1", true));
    // Same address, new model and no key given: accepted without activation, and the stored key is
    // still there.
    EXPECT_EQ(page(config_args("compatible", local, "m2", std::nullopt, false), false),
              "ok: " + settings_json(true, "compatible", local, "m2", true));
    // Both are complete settings, so the missing activation is the one thing to refuse. The first
    // clears the old key explicitly, the second brings a new one; the next test has the same first
    // call accepted.
    for (const auto& args : {config_args("compatible", "http://127.0.0.2/v1", "m2", std::nullopt, true),
                             config_args("openai", "https://api.openai.com/v1", "gpt", "sk-2", false)})
        EXPECT_EQ(page(args, false), refused) << args;
    EXPECT_EQ(h_.ok("ai_settings"), settings_json(true, "compatible", local, "m2", true));
}

TEST_F(AiCommands, SettingsAreStoredInTheVaultWithoutShowingTheKey) {
    EXPECT_EQ(h_.ok("ai_settings"), settings_json(false, "openai", "https://api.openai.com/v1", "", false));
    const std::string local = "http://127.0.0.1:" + std::to_string(provider_->port()) + "/v1";
    EXPECT_EQ(
        h_.ok("ai_configure",
              config_args("compatible", "http://localhost:" + std::to_string(provider_->port()) + "/v1/",
                          " m1 ", "k-123-secret", false)),
        settings_json(true, "compatible", local, "m1", true));
    // Only the model changes: the stored key stays.
    EXPECT_EQ(h_.ok("ai_configure", config_args("compatible", local, "m2", std::nullopt, false)),
              settings_json(true, "compatible", local, "m2", true));
    // Another endpoint without a new key is refused while a key is stored; clearing it is explicit.
    EXPECT_EQ(
        h_.err("ai_configure", config_args("compatible", "http://127.0.0.2/v1", "m2", std::nullopt, false)),
        "Enter a new key or explicitly remove the old key when changing provider or endpoint");
    // Removing the key explicitly gets past the rule above, but a provider that cannot do without
    // a key still refuses.
    EXPECT_EQ(
        h_.err("ai_configure", config_args("openai", "https://api.openai.com/v1", "m", std::nullopt, true)),
        "This provider requires an API key");
    // Neither refused call changed anything, the key included.
    EXPECT_EQ(h_.ok("ai_settings"), settings_json(true, "compatible", local, "m2", true));
    EXPECT_EQ(
        h_.ok("ai_configure", config_args("compatible", "http://127.0.0.2/v1", "m2", std::nullopt, true)),
        settings_json(true, "compatible", "http://127.0.0.2/v1", "m2", false));
    EXPECT_EQ(
        h_.ok("ai_configure", config_args("openai", "https://api.openai.com/v1/", "gpt", "sk-2", false)),
        settings_json(true, "openai", "https://api.openai.com/v1", "gpt", true));

    // The key is nowhere in the clear on disk, and the settings survive a lock.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        // Searches for the key stored last, while the vault that holds it is on disk.
        if (entry.is_regular_file()) {
            EXPECT_EQ(test::read_file(entry.path()).find("sk-2"), std::string::npos) << entry.path();
        }
    }
    h_.ok("vault_lock");
    for (const char* name : {"ai_settings", "ai_clear"})
        EXPECT_EQ(h_.err(name), "Vault is locked") << name;
    // The arguments are valid, so the locked vault is the reason for the refusal and not the
    // input.
    EXPECT_EQ(
        h_.err("ai_configure", config_args("openai", "https://api.openai.com/v1", "gpt", "sk-3", false)),
        "Vault is locked");
    EXPECT_EQ(h_.err("ai_ask", ask_args("list files")), "Vault is locked");
    h_.ok("vault_unlock", test::unlock_args("correct horse battery", false));
    EXPECT_EQ(h_.ok("ai_settings"), settings_json(true, "openai", "https://api.openai.com/v1", "gpt", true));

    // Clearing always saves, even with nothing stored.
    const auto before = revision();
    EXPECT_EQ(h_.ok("ai_clear"), "null");
    EXPECT_EQ(h_.ok("ai_clear"), "null");
    // Two calls, two saves: the second found nothing to remove and still raised the revision by
    // one.
    EXPECT_EQ(revision(), before + 2);
    EXPECT_EQ(h_.ok("ai_settings"), settings_json(false, "openai", "https://api.openai.com/v1", "", false));
}

TEST_F(AiCommands, InputErrorsComeBeforeTheVault) {
    struct Case {
        std::string args;
        std::string expected;
    };
    // Each case has one fault and is otherwise complete, so the sentence expected belongs to that
    // fault. The model " " counts as empty once trimmed, and the key "k\n" is refused for its line
    // break.
    const Case cases[] = {
        {config_args("openai", "http://127.0.0.1:5/v1", "m", "k", false),
         "OpenAI uses https://api.openai.com/v1"},
        {config_args("compatible", "http://10.0.0.5/v1", "m", "k", false),
         "Use HTTPS, or HTTP only for a loopback model server"},
        {config_args("compatible", "http://127.0.0.1/v1", " ", "k", false),
         "Enter a model identifier up to 128 characters"},
        {config_args("compatible", "http://127.0.0.1/v1", "m", "k\n", false), "Invalid API key"},
        {config_args("anthropic", "https://api.anthropic.com/v1", "m", "", false),
         "This provider requires an API key"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h_.err("ai_configure", c.args), c.expected) << c.args;
    // Still the defaults after five refusals, so none of them stored a part of its input.
    EXPECT_EQ(h_.ok("ai_settings"), settings_json(false, "openai", "https://api.openai.com/v1", "", false));
    EXPECT_EQ(h_.err("ai_ask", ask_args("list files")), "Configure an AI connection first");
}

TEST_F(AiCommands, UnreadableStoredSettingsAreReportedAndClearable) {
    // Every known field is valid; the extra one alone makes the text unreadable. It repeats the
    // key as its value, so an error message that quoted the value would give the key away.
    store_ai_state(
        R"({"provider":"openai","baseUrl":"https://api.openai.com/v1","model":"m","apiKey":"sk-9",)"
        R"("extra":"sk-9"})");
    EXPECT_EQ(h_.err("ai_settings"), "AI settings are invalid; remove and configure them again");
    // Configuring reads the stored settings first, so valid new input does not get past damaged
    // old ones. The message may name the field but not show its value.
    const std::string reader =
        h_.err("ai_configure", config_args("compatible", "http://127.0.0.1/v1", "m", "k", false));
    EXPECT_NE(reader.find("unknown field `extra`"), std::string::npos) << reader;
    EXPECT_EQ(reader.find("sk-9"), std::string::npos) << reader;
    EXPECT_EQ(h_.err("ai_ask", ask_args("why")).find("sk-9"), std::string::npos);
    // Clearing must work without reading the old settings, as it is the way out that the error
    // sentence names.
    EXPECT_EQ(h_.ok("ai_clear"), "null");
    EXPECT_EQ(h_.ok("ai_settings"), settings_json(false, "openai", "https://api.openai.com/v1", "", false));
}

TEST_F(AiCommands, AsksTheConfiguredProvider) {
    configure_fake();
    provider_->enqueue(kAnswer);
    // 8192 bytes is exactly 8 KiB, the longest question accepted; the call with 8193 below is one
    // byte over.
    EXPECT_EQ(h_.ok("ai_ask", ask_args(std::string(8192, 'q'))), R"("ls -la")");
    const json::Value log = provider_->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/v1/chat/completions");
    EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer k-123");
    EXPECT_EQ(h_.err("ai_ask", ask_args(std::string(8193, 'q'))),
              "Enter a question up to 8 KiB and context up to 16 KiB");

    // A keyless compatible endpoint sends no authentication at all.
    h_.ok("ai_configure", config_args("compatible", provider_->base_url(), "m1", "", false));
    provider_->enqueue(kAnswer);
    EXPECT_EQ(h_.ok("ai_ask", ask_args("list files", "explain")), R"("ls -la")");
    // Index 1 is the second request to arrive, so the question that was too long never reached the
    // provider.
    EXPECT_FALSE(provider_->requests()[1]["headers"].contains("authorization"));
}

TEST_F(AiCommands, OneRequestAtATimeAndEveryWayOfEndingIt) {
    configure_fake();
    // ai_cancel
    provider_->enqueue(kStalled);
    auto first = start("ai_ask", ask_args("one"));
    // Without this wait the cancel could come before the request is under way and find nothing to
    // end.
    wait_for_requests(1);
    // The refused question is not sent, so the next request is number 2 in the provider's log.
    EXPECT_EQ(h_.err("ai_ask", ask_args("two")), "An AI request is already running");
    EXPECT_EQ(h_.ok("ai_cancel"), "null");
    EXPECT_EQ(ended(first), kEnded);
    EXPECT_EQ(h_.ok("ai_cancel"), "null"); // nothing running

    // a settings change, even one the vault step refuses
    provider_->enqueue(kStalled);
    auto second = start("ai_ask", ask_args("three"));
    wait_for_requests(2);
    // The address differs and no key is given, so the change is refused and the old settings stay.
    // The running request is ended all the same, which means it is cancelled before the vault step
    // decides.
    EXPECT_EQ(
        h_.err("ai_configure", config_args("compatible", "http://127.0.0.3/v1", "m", std::nullopt, false)),
        "Enter a new key or explicitly remove the old key when changing provider or endpoint");
    EXPECT_EQ(ended(second), kEnded);

    // ai_clear
    provider_->enqueue(kStalled);
    auto third = start("ai_ask", ask_args("four"));
    wait_for_requests(3);
    EXPECT_EQ(h_.ok("ai_clear"), "null");
    EXPECT_EQ(ended(third), kEnded);

    // a vault lock
    configure_fake();
    // The settings were cleared above, so without the configure_fake() before this the question
    // would be refused and wait_for_requests(4) would fail.
    provider_->enqueue(kStalled);
    auto fourth = start("ai_ask", ask_args("five"));
    wait_for_requests(4);
    h_.ok("vault_lock");
    EXPECT_EQ(ended(fourth), kEnded);

    // and afterwards a new request is accepted again
    h_.ok("vault_unlock", test::unlock_args("correct horse battery", false));
    // A plain reply is enough here: it shows that the four ended requests left nothing that still
    // counts as running.
    provider_->enqueue(kAnswer);
    EXPECT_EQ(h_.ok("ai_ask", ask_args("six")), R"("ls -la")");
}

TEST_F(AiCommands, ProviderFailuresAreSentencesAndNothingIsRetried) {
    configure_fake();
    provider_->enqueue(R"({"status":401,"json":{"error":"bad key"}})");
    EXPECT_EQ(h_.err("ai_ask", ask_args("x")),
              "AI provider returned HTTP 401. Check the key, model and provider account.");
    // The reply does contain text, but it is marked incomplete. It must come back as an error and
    // not as a command, since a command cut short may do something else than the whole one.
    provider_->enqueue(R"({"json":{"status":"incomplete","choices":[{"message":{"content":"rm -rf"}}]}})");
    EXPECT_EQ(h_.err("ai_ask", ask_args("x")),
              "Provider reached the output limit; ask for a shorter response before using it as a command");
    // Two questions, two requests: neither failure led to a second try.
    EXPECT_EQ(provider_->requests().size(), 2u);
}
