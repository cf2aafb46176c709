#pragma once

#include "test_certificates.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/testing/fixtures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <curl/curl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

// The sync service double that tests/harness/sync-service/start.sh runs, found through
// $TOLVANE_FIXTURES/sync-service.env. Tests that need it skip when it is not running.
namespace tolvane::sync_client::testing {

struct SyncService {
    std::string url;
    std::string port;
    std::string tarpit_port;
    std::filesystem::path ca_dir;
    std::string proxy_port;
    std::filesystem::path proxy_log;
    std::map<std::string, std::string> env;

    std::string ca(const std::string& name) const {
        return tolvane::testing::read_required_file(ca_dir / name);
    }
};

inline std::optional<SyncService> sync_service() {
    SyncService s;
    s.env = tolvane::testing::read_fixture("sync-service.env");
    if (s.env.empty())
        return std::nullopt;
    s.url = s.env["SYNC_SERVICE_URL"];
    s.port = s.env["SYNC_SERVICE_PORT"];
    s.tarpit_port = s.env["SYNC_SERVICE_TARPIT_PORT"];
    s.ca_dir = s.env["SYNC_SERVICE_CA_DIR"];
    s.proxy_port = s.env["SYNC_SERVICE_PROXY_PORT"];
    s.proxy_log = s.env["SYNC_SERVICE_PROXY_LOG"];
    return s;
}

#define TOLVANE_REQUIRE_SYNC_SERVICE(var)                                                                    \
    auto var##_found = ::tolvane::sync_client::testing::sync_service();                                      \
    if (!var##_found)                                                                                        \
        GTEST_SKIP() << "sync service double not running (tests/harness/sync-service/start.sh)";             \
    const auto& var = *var##_found

// A route of the double's echo area that no other test uses, so faults aimed at it hit only this test.
inline std::string unique_route(const std::string& name) {
    return "/v1/probe/" + name + "-" + new_id();
}

// The control routes of the double, reached directly (the transport refuses anything outside "/v1/").
inline std::string control(const SyncService& s, const std::string& path,
                           const std::optional<json::Value>& body) {
    CURL* easy = curl_easy_init();
    std::string reply;
    const std::string url = s.url + path;
    const std::string ca = (s.ca_dir / "ca.pem").string();
    const std::string text = body ? json::dump(*body) : std::string();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (body)
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t n, std::size_t m, void* out) {
            static_cast<std::string*>(out)->append(d, n * m);
            return n * m;
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("control request failed: ") + curl_easy_strerror(rc));
    return reply;
}

inline void inject(const SyncService& s, json::Value fault) {
    control(s, "/__test/fault", fault);
}

// Has the double answer a `method` request to `path` with `status` and the service's error `code` instead.
inline void refuse(const SyncService& s, const std::string& path, const std::string& method, int status,
                   const std::string& code) {
    inject(s, {{"path", path},
               {"method", method},
               {"mode", "reply"},
               {"status", status},
               {"body", R"({"error":{"code":")" + code + R"("}})"}});
}

// The double's log entries for one path, oldest first.
inline std::vector<json::Value> logged(const SyncService& s, const std::string& path) {
    std::vector<json::Value> out;
    for (auto& entry : json::parse(control(s, "/__test/log", std::nullopt)))
        if (entry["path"] == path)
            out.push_back(entry);
    return out;
}

// Runs one coroutine on the runtime and waits for it.
template <class T> T run(async::Runtime& runtime, boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(runtime.executor(), std::move(operation), boost::asio::use_future).get();
}

// Runs `flow` (a callable giving an awaitable) on the runtime and waits for it.
template <class F> void run_flow(async::Runtime& runtime, F&& flow) {
    run(runtime, [&]() -> boost::asio::awaitable<int> {
        co_await flow();
        co_return 0;
    }());
}

// An account of its own at the double, which every test shares, with a TOTP authenticator.
struct DoubleAccount {
    std::string name;
    std::string password;

    // `extra` joins the account request: an enrollment lifetime, recovery codes.
    static DoubleAccount create(const SyncService& s, const std::string& prefix,
                                json::Value extra = json::Value::object()) {
        DoubleAccount a{prefix + new_id(), "pw-" + new_id()};
        extra["name"] = a.name;
        extra["password"] = a.password;
        extra["totp"] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
        control(s, "/__test/account", extra);
        return a;
    }
    // The authenticator's current code.
    std::string totp(const SyncService& s) const {
        return json::parse(control(s, "/__test/totp/" + name, std::nullopt))["code"];
    }
};

// What the sync client's tests against the double share: a run time, a fresh account, and flows run to
// their end or to the sentence they fail with.
class SyncFixture : public ::testing::Test {
protected:
    async::Runtime runtime{1, 2};
    const SyncService* s = nullptr;
    std::string account, password;

    // A fresh account of the double; `enrollment_ttl` seconds bound its enrollments' lifetime.
    void use(const SyncService& service, std::optional<int> enrollment_ttl = std::nullopt) {
        s = &service;
        json::Value extra = json::Value::object();
        if (enrollment_ttl)
            extra["enrollmentTtl"] = *enrollment_ttl;
        const auto made = DoubleAccount::create(service, "acct-", std::move(extra));
        account = made.name;
        password = made.password;
    }

    std::string totp() { return DoubleAccount{account, password}.totp(*s); }

    template <class F> void go(F&& flow) { run_flow(runtime, std::forward<F>(flow)); }

    template <class F> std::string sentence(F&& flow) {
        try {
            go(std::forward<F>(flow));
        } catch (const Error& e) {
            return e.sentence();
        }
        return "(no error)";
    }
};

} // namespace tolvane::sync_client::testing
