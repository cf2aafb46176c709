#include "tolvane/connection_core/session/lookup.hpp"

#include "tolvane/common/async/oneshot.hpp"
#include "tolvane/common/error.hpp"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace tolvane::connection_core::session {

namespace asio = boost::asio;
using asio::ip::tcp;

std::vector<tcp::endpoint> system_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    auto service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc == EAI_SYSTEM)
        throw Error(std::system_category().message(errno));
    if (rc != 0)
        throw Error(::gai_strerror(rc));
    std::vector<tcp::endpoint> out;
    for (auto* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
        endpoint.resize(a->ai_addrlen);
        out.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    if (out.empty())
        throw Error(::gai_strerror(EAI_NONAME));
    return out;
}

namespace {

struct Answer {
    std::vector<tcp::endpoint> endpoints;
    std::string error; // the resolver's text when it failed
};

// Not part of the coroutine below: the thread owns copies of everything it uses, the waiter nothing of
// the thread's.
void start_lookup(NameLookup lookup, std::string host, std::uint16_t port, async::OneShot<Answer> answer) {
    try {
        std::thread([lookup = std::move(lookup), host = std::move(host), port, answer] {
            Answer a;
            try {
                a.endpoints = lookup(host, port);
            } catch (const std::exception& e) {
                a.error = e.what();
            } catch (...) {
                a.error = "Name look-up failed";
            }
            answer.send(std::move(a));
        }).detach();
    } catch (const std::system_error& e) {
        throw Error(e.code().message());
    }
}

} // namespace

asio::awaitable<std::vector<tcp::endpoint>> lookup_abandonable(NameLookup lookup, std::string host,
                                                               std::uint16_t port) {
    async::OneShot<Answer> answer;
    start_lookup(std::move(lookup), std::move(host), port, answer);
    auto got = co_await answer.wait();
    if (!got)
        throw Error("Name look-up failed");
    if (!got->error.empty())
        throw Error(got->error);
    co_return std::move(got->endpoints);
}

} // namespace tolvane::connection_core::session
