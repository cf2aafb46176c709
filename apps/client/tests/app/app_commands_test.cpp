#include "../app_fixture.hpp"
#include "tolvane/app/core/build_identity.hpp"
#include "tolvane/app/workspace/release.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::app;

namespace {

// A handle whose configuration carries chosen sections and whose URL opener records or fails.
class ConfiguredApp : public test::RecordingApp {
public:
    explicit ConfiguredApp(GeneratedConfiguration config)
        : config_(std::move(config)) {}
    const GeneratedConfiguration& configuration() const override { return config_; }
    void open_url(std::string_view url) override {
        if (!opener_failure.empty())
            throw Error(opener_failure);
        opened.emplace_back(url);
    }
    void request_exit(int status) override { exits.push_back(status); }

    std::string opener_failure;
    std::vector<std::string> opened;
    std::vector<int> exits;

private:
    GeneratedConfiguration config_;
};

struct Session {
    explicit Session(std::map<std::string, json::Value, std::less<>> sections = {}) {
        GeneratedConfiguration config = build_generated_configuration();
        config.plugin_sections = std::move(sections);
        app = std::make_shared<ConfiguredApp>(std::move(config));
        ApplicationOptions options;
        options.app = app;
        options.data_directory = dir.path();
        application = Application::setup(std::move(options));
    }
    Outcome call(std::string_view name, const char* args = "{}") {
        return application->call(name, json::parse(args));
    }

    test::TempDir dir;
    std::shared_ptr<ConfiguredApp> app;
    std::unique_ptr<Application> application;
};

// The release information's reply, which starts with this build's version.
std::string release_info(std::string_view rest) {
    return R"({"version":")" + std::string(kVersionText) + R"(",)" + std::string(rest);
}

} // namespace

TEST(AppCommands, ThisBuildHasNoReleaseSectionAndNoUpdater) {
    Session run;
    Outcome info = run.call("app_release_info");
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(
        info.text(),
        release_info(R"("channel":"preview","updatesEnabled":false,"websiteUrl":null,"feedbackUrl":null})"));
    EXPECT_EQ(run.call("app_open_release_link", R"({"kind":"website"})").text(),
              "This build has no configured public link.");
    EXPECT_EQ(run.call("app_open_release_link", R"({"kind":"feedback"})").text(),
              "This build has no configured public link.");
    EXPECT_EQ(run.call("app_open_release_link", R"({"kind":"Website"})").text(), "Unknown release link.");
    EXPECT_TRUE(run.app->opened.empty());
}

TEST(AppCommands, LinksAreReportedAndOpenedAsConfigured) {
    Session run(
        {{"tolvaneRelease",
          json::parse(
              R"({"channel":"","websiteUrl":"HTTPS://Example.COM:8443/a?b#c","feedbackUrl":"http://x.test"})")}});
    EXPECT_EQ(
        run.call("app_release_info").text(),
        release_info(
            R"("channel":"","updatesEnabled":false,"websiteUrl":"HTTPS://Example.COM:8443/a?b#c","feedbackUrl":null})"));
    EXPECT_TRUE(run.call("app_open_release_link", R"({"kind":"website"})").ok());
    EXPECT_EQ(run.app->opened, std::vector<std::string>{"HTTPS://Example.COM:8443/a?b#c"});
    EXPECT_EQ(run.call("app_open_release_link", R"({"kind":"feedback"})").text(),
              "This build has no configured public link.");
    run.app->opener_failure = "No application is registered as handling this file";
    EXPECT_EQ(run.call("app_open_release_link", R"({"kind":"website"})").text(),
              "No application is registered as handling this file");
}

TEST(AppCommands, MalformedSectionsCountAsAbsent) {
    for (const char* section : {R"("a string")", "[1,2]", R"({"channel":5,"websiteUrl":7})"}) {
        Session run({{"tolvaneRelease", json::parse(section)}, {"updater", json::parse(section)}});
        EXPECT_EQ(run.call("app_release_info").text(),
                  release_info(
                      R"("channel":"preview","updatesEnabled":false,"websiteUrl":null,"feedbackUrl":null})"))
            << section;
    }
}

TEST(AppCommands, AppExitApprovesAndAsksToExitWithStatusZero) {
    Session run;
    Outcome out = run.call("app_exit");
    ASSERT_TRUE(out.ok()) << out.text();
    EXPECT_EQ(out.text(), "null");
    EXPECT_TRUE(run.app->editor_exit_approval().load());
    EXPECT_EQ(run.app->exits, std::vector<int>{0});
}

TEST(Release, SecureUrlTable) {
    struct Row {
        const char* url;
        bool secure;
    };
    const Row rows[] = {
        {"https://example.com", true},
        {"https://example.com:8443/path?query#fragment", true},
        {"HTTPS://EXAMPLE.COM/", true},
        {"  https://example.com/\n", true},
        {"https:example.com", true},     // the standard skips missing slashes for special schemes
        {"https://:@example.com", true}, // empty user name, empty password: neither counts
        {"https://127.0.0.1/", true},
        {"https://[::1]:443/", true},
        {"http://example.com", false},
        {"https://user@example.com", false},
        {"https://:secret@example.com", false},
        {"https://user:secret@example.com", false},
        {"not a url", false},
        {"example.com", false},
        {"https://", false},
        {"https://@/", false},
        {"https://exa mple.com", false},
        {"https://example.com:99999/", false},
        {"https://example.com:8x/", false},
        {"https://1.2.3.256/", false},
        {"ftp://example.com", false},
        {"", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(release::secure_url(row.url), row.secure) << row.url;
    EXPECT_EQ(release::link_to_open("  https://example.com/a\tb \n"), "https://example.com/ab");
}

TEST(Release, UpdatesConfiguredTable) {
    struct Row {
        const char* updater;
        bool configured;
    };
    const Row rows[] = {
        {R"({"pubkey":"k","requireSignedVersion":true,"endpoints":["https://u.example/feed"]})", true},
        {R"({"pubkey":"k","requireSignedVersion":true,"endpoints":[]})", false},
        {R"({"pubkey":"k","requireSignedVersion":true,"endpoints":["https://a","http://b","https://c"]})",
         false},
        {R"({"pubkey":"k","requireSignedVersion":true,"endpoints":[5]})", false},
        {R"({"pubkey":"","requireSignedVersion":true,"endpoints":["https://a"]})", false},
        {R"({"pubkey":"k","requireSignedVersion":"true","endpoints":["https://a"]})", false},
        {R"({"requireSignedVersion":true,"endpoints":["https://a"]})", false},
        {R"([1])", false},
    };
    for (const Row& row : rows) {
        json::Value value = json::parse(row.updater);
        EXPECT_EQ(release::updates_configured(&value), row.configured) << row.updater;
    }
    EXPECT_FALSE(release::updates_configured(nullptr));
}
