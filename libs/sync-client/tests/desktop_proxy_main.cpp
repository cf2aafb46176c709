// The desktop's proxy settings reach the sync transport: GIO's GNOME resolver reads org.gnome.system.proxy
// from GIO's memory settings back end (no desktop session needed), and requests go to the sync service
// double through its HTTP CONNECT and SOCKS5 proxy on loopback. A process of its own: GIO chooses its
// settings back end and proxy resolver once, from the environment set in main.
#include "service_fixture.hpp"
#include "tolvane/sync_client/desktop_proxy.hpp"
#include "tolvane/sync_client/transport.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::sync_client;
using namespace tolvane::sync_client::testing;
namespace asio = boost::asio;

namespace {

// The desktop's proxy settings, changed as the user's network settings would change them.
class DesktopSettings {
public:
    DesktopSettings()
        : proxy_(g_settings_new("org.gnome.system.proxy"))
        , https_(g_settings_new("org.gnome.system.proxy.https"))
        , socks_(g_settings_new("org.gnome.system.proxy.socks")) {}
    ~DesktopSettings() {
        g_object_unref(proxy_);
        g_object_unref(https_);
        g_object_unref(socks_);
    }
    DesktopSettings(const DesktopSettings&) = delete;
    DesktopSettings& operator=(const DesktopSettings&) = delete;

    // mode "none", "manual" or "auto"; an empty host leaves that proxy unset.
    void set(const char* mode, const std::string& https_host, int https_port, const std::string& socks_host,
             int socks_port, std::vector<const char*> ignore = {}) {
        g_settings_set_string(https_, "host", https_host.c_str());
        g_settings_set_int(https_, "port", https_port);
        g_settings_set_string(socks_, "host", socks_host.c_str());
        g_settings_set_int(socks_, "port", socks_port);
        ignore.push_back(nullptr);
        g_settings_set_strv(proxy_, "ignore-hosts", ignore.data());
        g_settings_set_string(proxy_, "mode", mode);
        g_settings_sync();
        // The resolver hears of changes through the main context.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

private:
    GSettings* proxy_;
    GSettings* https_;
    GSettings* socks_;
};

// The double's CONNECT and SOCKS5 proxy script, run for this test alone so that no other test's tunnels
// show in its log.
class OwnProxy {
public:
    OwnProxy() {
        const std::string script = std::string(TOLVANE_SYNC_HARNESS) + "/connect_proxy.py";
        const std::string port_file = (dir_.path() / "port").string();
        log = dir_.path() / "log";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/bin/python3", "python3", script.c_str(), "--port-file", port_file.c_str(), "--log",
                    log.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The script writes the file aside and renames it, so once it is there the port is in it.
        for (int i = 0; i < 1000 && !std::filesystem::exists(port_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(port_file);
        in >> port;
        std::ofstream{log}.flush();
    }
    ~OwnProxy() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    OwnProxy(const OwnProxy&) = delete;
    OwnProxy& operator=(const OwnProxy&) = delete;

    int port = 0;
    std::filesystem::path log;

private:
    tolvane::testing::TempDir dir_{"desktop-proxy-"};
    pid_t pid_ = -1;
};

int lines_in(const std::filesystem::path& log, const std::string& wanted) {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line == wanted;
    return n;
}

class desktop_proxy_test : public ::testing::Test {
protected:
    async::Runtime runtime{1, 2};
    DesktopSettings desktop;

    // Sends one request with the transport's default options, as every sync operation does.
    std::string request(const SyncService& s) {
        transport::Transport t(runtime.blocking_executor(), s.url, s.ca("ca.pem"));
        auto call = [&]() -> asio::awaitable<void> {
            co_await t.request(transport::Method::Get, unique_route("desktop-proxy"), std::nullopt,
                               std::nullopt);
        };
        try {
            run(runtime, call());
        } catch (const Error& e) {
            return e.sentence();
        }
        return "(success)";
    }
};

} // namespace

TEST(desktop_proxy, AnswersInLibcurlsForm) {
    struct Case {
        const char* answer;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"direct://", std::nullopt},
        {"http://proxy.example:3128", "http://proxy.example:3128"},
        {"https://proxy.example:443", "https://proxy.example:443"},
        {"socks://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
        {"socks5://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
        {"socks4a://127.0.0.1:1080", "socks4a://127.0.0.1:1080"},
        {"socks4://127.0.0.1:1080", "socks4://127.0.0.1:1080"},
        {"ftp://proxy.example:21", std::nullopt},
        {"http://", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktop_proxy::curl_form(c.answer), c.proxy) << c.answer;
}

TEST_F(desktop_proxy_test, ResolverFollowsTheDesktopSettings) {
    const std::string url = "https://127.0.0.1:4443/v1/auth/session";
    struct Case {
        const char* what;
        const char* mode;
        std::string https_host, socks_host;
        std::vector<const char*> ignore;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"no proxy", "none", "127.0.0.1", "127.0.0.1", {}, std::nullopt},
        {"an HTTPS proxy", "manual", "127.0.0.1", "", {}, "http://127.0.0.1:3128"},
        {"the HTTPS proxy before SOCKS", "manual", "127.0.0.1", "127.0.0.1", {}, "http://127.0.0.1:3128"},
        {"only SOCKS", "manual", "", "127.0.0.1", {}, "socks5h://127.0.0.1:1080"},
        {"the host is exempt", "manual", "127.0.0.1", "", {"127.0.0.0/8"}, std::nullopt},
    };
    for (const Case& c : cases) {
        desktop.set(c.mode, c.https_host, 3128, c.socks_host, 1080, c.ignore);
        EXPECT_EQ(desktop_proxy::lookup(url), c.proxy) << c.what;
    }
}

TEST_F(desktop_proxy_test, SyncRequestsTakeTheDesktopsProxyWhenTheEnvironmentNamesNone) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    OwnProxy proxy;
    ASSERT_GT(proxy.port, 0) << "the proxy did not start";
    const int proxy_port = proxy.port;
    const std::string connect = "CONNECT 127.0.0.1:" + s.port;
    const std::string socks = "SOCKS5 127.0.0.1:" + s.port;
    struct Case {
        const char* what;
        const char* mode;
        std::string https_host, socks_host;
        int connects, socks_tunnels;
    };
    const Case cases[] = {
        {"HTTP proxy", "manual", "127.0.0.1", "", 1, 0},
        {"SOCKS proxy", "manual", "", "127.0.0.1", 0, 1},
        {"direct", "none", "127.0.0.1", "127.0.0.1", 0, 0},
    };
    for (const Case& c : cases) {
        desktop.set(c.mode, c.https_host, proxy_port, c.socks_host, proxy_port);
        const int connects = lines_in(proxy.log, connect);
        const int socks_tunnels = lines_in(proxy.log, socks);
        EXPECT_EQ(request(s), "(success)") << c.what;
        EXPECT_EQ(lines_in(proxy.log, connect) - connects, c.connects) << c.what;
        EXPECT_EQ(lines_in(proxy.log, socks) - socks_tunnels, c.socks_tunnels) << c.what;
    }

    // A proxy variable wins over the desktop: this one leads nowhere.
    desktop.set("manual", "127.0.0.1", proxy_port, "", 0);
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    const int connects = lines_in(proxy.log, connect);
    EXPECT_EQ(request(s), "Cannot reach the sync service with verified HTTPS");
    EXPECT_EQ(lines_in(proxy.log, connect), connects);
    unsetenv("HTTPS_PROXY");
}

int main(int argc, char** argv) {
    // Before anything touches GIO: the settings live in this process's memory, and the GNOME resolver
    // (glib-networking) reads them, as on a GNOME desktop.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GIO_USE_PROXY_RESOLVER", "gnome", 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
