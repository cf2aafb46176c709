#pragma once

// The fake AI provider of tests/harness/ai-provider, started for one test suite: its own process on a
// loopback port, stopped again by its pid; canned replies are queued and the requests it saw read back
// through its /__test/ routes.

#include "../test_support.hpp"
#include "tolvane/common/json.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvane::app::test {

class FakeProvider {
public:
    // With a certificate and key it speaks TLS instead of plain HTTP.
    explicit FakeProvider(const std::string& cert = "", const std::string& key = "") {
        const std::string port_file = (dir_.path() / "port").string();
        std::vector<std::string> args = {"/usr/bin/python3", TOLVANE_AI_PROVIDER, "--port-file", port_file};
        if (!cert.empty())
            args.insert(args.end(), {"--cert", cert, "--key", key});
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("could not start the fake AI provider");
        for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        port_ = std::stoi(read_file(port_file));
        control_port_ = cert.empty() ? port_ : std::stoi(read_file(port_file + ".control"));
    }
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;
    ~FakeProvider() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

    // One canned reply (or a JSON array of them), as tests/harness/ai-provider/ai_provider.py reads it.
    void enqueue(const std::string& replies) { control("POST", "/__test/enqueue", replies); }
    void reset() { control("POST", "/__test/reset", "{}"); }
    json::Value requests() { return json::parse(control("GET", "/__test/requests", "")); }

private:
    std::string control(const char* method, const char* target, const std::string& body) {
        namespace beast = boost::beast;
        namespace http = beast::http;
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect(
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(control_port_)});
        http::request<http::string_body> request(http::string_to_verb(method), target, 11);
        request.set(http::field::host, "127.0.0.1");
        request.body() = body;
        request.prepare_payload();
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response.body();
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    int control_port_ = 0;
};

} // namespace tolvane::app::test
