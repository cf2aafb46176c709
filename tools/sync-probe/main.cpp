// sync-probe: sends one sync transport request and prints the reply body on standard output, or the
// error sentence on standard error.
//
//   sync-probe --server URL [--ca FILE] [--token T | --token-env VAR] [--timeout-ms N]
//              METHOD ROUTE [--json BODY | --raw FILE]
//
// METHOD is GET, POST, PUT or DELETE; ROUTE starts with "/v1/". --json sends BODY as
// "application/json", --raw sends the bytes of FILE as "application/octet-stream". Proxies come from the
// environment as for the application. Exit status 0 for a success reply, 1 for a failure, 2 on bad usage.
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/sync_client/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace asio = boost::asio;
using namespace tolvane;
using namespace tolvane::sync_client::transport;

namespace {

struct Arguments {
    std::string server, ca_file, method, route;
    std::optional<SecretString> token;
    std::optional<Body> body;
    std::optional<long> timeout_ms;
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "sync-probe: " << why << "\n"
              << "usage: sync-probe --server URL [--ca FILE] [--token T | --token-env VAR] [--timeout-ms N] "
                 "METHOD ROUTE [--json BODY | --raw FILE]\n";
    std::exit(2);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        usage("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Method method_of(const std::string& name) {
    if (name == "GET")
        return Method::Get;
    if (name == "POST")
        return Method::Post;
    if (name == "PUT")
        return Method::Put;
    if (name == "DELETE")
        return Method::Delete;
    usage("unknown method " + name);
}

Body body_of(std::string_view bytes, bool json) {
    Body body;
    body.bytes.assign(bytes.begin(), bytes.end());
    body.json = json;
    return body;
}

Arguments parse(int argc, char** argv) {
    Arguments o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--server")
            o.server = value();
        else if (arg == "--ca")
            o.ca_file = value();
        else if (arg == "--token")
            o.token.emplace(value());
        else if (arg == "--token-env") {
            const char* token = std::getenv(value().c_str());
            if (!token)
                usage("the token variable is not set");
            o.token.emplace(token);
        } else if (arg == "--timeout-ms")
            o.timeout_ms = std::stol(value());
        else if (arg == "--json")
            o.body = body_of(value(), true);
        else if (arg == "--raw")
            o.body = body_of(read_file(value()), false);
        else if (arg.starts_with("--"))
            usage("unknown option " + arg);
        else
            positional.push_back(arg);
    }
    if (o.server.empty() || positional.size() != 2)
        usage("--server, METHOD and ROUTE are required");
    o.method = positional[0];
    o.route = positional[1];
    return o;
}

} // namespace

int main(int argc, char** argv) {
    Arguments options = parse(argc, argv);
    const Method method = method_of(options.method);
    async::Runtime runtime(1, 1);
    try {
        Options transport_options;
        if (options.timeout_ms)
            transport_options.timeouts.request = std::chrono::milliseconds(*options.timeout_ms);
        const std::string ca_pem = options.ca_file.empty() ? std::string() : read_file(options.ca_file);
        Transport transport(runtime.blocking_executor(), options.server, ca_pem, transport_options);
        auto call = [&]() -> asio::awaitable<SecretBytes> {
            co_return co_await transport.request(method, options.route, std::move(options.token),
                                                 std::move(options.body));
        };
        SecretBytes reply = asio::co_spawn(runtime.executor(), call(), asio::use_future).get();
        std::cout.write(reinterpret_cast<const char*>(reply.data()),
                        static_cast<std::streamsize>(reply.size()));
        std::cout.flush();
        return 0;
    } catch (const Error& e) {
        std::cerr << e.sentence() << "\n";
        return 1;
    }
}
