// The HTTP exchange with the AI provider: one POST on a client of its own, every failure its fixed sentence.

#include "tolvane/app/ai/request.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/http.hpp"
#include "tolvane/sync_client/trust.hpp"

namespace tolvane::app::ai {

namespace {

const char* const kUnreachable =
    "Could not reach the AI provider. Check the endpoint and network; the request was not retried.";
const char* const kOverLimit = "AI response exceeds limit";
const char* const kInterrupted = "AI response was interrupted; the request was not retried";

// The built-in public roots only: a provider is never trusted through a private or system authority.
const std::string& public_roots() {
    static const std::string roots = sync_client::transport::trust_bundle("");
    return roots;
}

http::Options client_options(const std::string& url, const ExchangeLimits& limits) {
    http::Options options;
    options.trust_pem = public_roots();
    // The scheme the endpoint rules let through, and only it (plain HTTP only ever to a loopback address).
    options.protocols = url.starts_with("https://") ? "https" : "http";
    options.proxy = http::ProxyPolicy::None;
    options.timeouts = {limits.connect, limits.total};
    options.success_limit = kMaxResponseBytes;
    options.failure_limit = 0;
    options.read_failure_body = false;
    options.reuse_connections = false;
    return options;
}

std::string status_sentence(long status) {
    return format("AI provider returned HTTP {}. Check the key, model and provider account.", status);
}

} // namespace

boost::asio::awaitable<SecretBytes> exchange(boost::asio::thread_pool::executor_type blocking,
                                             std::string url, std::vector<SecretString> headers,
                                             SecretString body, ExchangeLimits limits) {
    // Built for this one request; its own failure to start is the one text passed through.
    http::Client client(std::move(blocking), client_options(url, limits));
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body.emplace(body.begin(), body.end());
    request.content_type = "application/json";
    request.fresh_connection = true;
    body.wipe();
    http::Reply reply;
    try {
        auto exchanged = client.exchange(std::move(request));
        reply = co_await std::move(exchanged);
    } catch (const http::Failure& failure) {
        switch (failure.kind()) {
        case http::Failure::Kind::Status:
            throw Error(status_sentence(failure.status()));
        case http::Failure::Kind::OverLimit:
            throw Error(kOverLimit);
        case http::Failure::Kind::Interrupted:
            throw Error(kInterrupted);
        case http::Failure::Kind::Unreachable:
            break;
        }
        throw Error(kUnreachable);
    }
    if (reply.status < 200 || reply.status > 299) {
        reply.body.wipe();
        throw Error(status_sentence(reply.status));
    }
    co_return std::move(reply.body);
}

} // namespace tolvane::app::ai
