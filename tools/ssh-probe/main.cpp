// ssh-probe: opens one terminal session with a given host-key answer and credential, types the given
// input, prints every terminal event as a JSON line on standard output and closes.
//
//   ssh-probe --address HOST --port N --user NAME
//             (--password-env VAR | --key FILE [--passphrase-env VAR])
//             [--trust accept|reject|SHA256:...] [--input TEXT] [--timeout-ms N] [--output json|raw]
//
// TEXT may hold \n, \r, \t, \\ and \xHH escapes. Secrets come from the environment, never from the
// command line. With --output raw the terminal's bytes go to standard output as they are and the other
// events to standard error (what a benchmark against `ssh -tt` needs). Exit status 0 once the session
// closed, 1 when the opening failed, 2 on bad usage.
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/connection_core/session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace tolvane;
using namespace tolvane::connection_core::session;

namespace {

// After `parse`, exactly one of `password_env` and `key_file` is non-empty, and that choice
// decides the kind of credential. `input` then holds the decoded bytes, no longer the escaped
// text.
struct Options {
    Request request;
    std::string password_env, key_file, passphrase_env, trust = "accept", input, output = "json";
    long timeout_ms = 30000;
};

// Ends the whole process, even when called from the coroutine through `credential`. Being
// noreturn, it lets callers use the checked value right after the test.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "ssh-probe: " << why << "\n"
              << "usage: ssh-probe --address HOST --port N --user NAME (--password-env VAR | --key FILE "
                 "[--passphrase-env VAR]) [--trust accept|reject|SHA256:...] [--input TEXT] [--timeout-ms N] "
                 "[--output json|raw]\n";
    std::exit(2);
}

// Decimal digits only, within [low, high]; anything else is refused rather than cut or wrapped.
std::optional<unsigned long> parse_number(const std::string& text, unsigned long low, unsigned long high) {
    // Checking the digits first matters because `std::stoul` would skip leading blanks and wrap
    // "-1" to a huge value. Leading zeros pass, so "0022" gives 22, but they count towards the ten
    // characters.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    auto value = std::stoul(text);
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

// Gives 0 to 15, or -1 for any other character, which `unescape` uses as its failure mark.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes in one pass from left to right, so an escaped backslash followed by n stays a backslash
// and an n. An unknown escape yields its character without the backslash.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x') {
            // Here `i` stands on the x. In \x1b, `i` is 1 and the size 4, so 3 < 4 holds and both
            // digits can be read; they give 1 * 16 + 11 = 27. A bad or missing first digit makes
            // `low` -1 too, so one test covers both.
            int high = i + 2 < s.size() ? hex_digit(s[i + 1]) : -1;
            int low = high >= 0 ? hex_digit(s[i + 2]) : -1;
            if (low < 0)
                usage("\\x in --input needs two hexadecimal digits");
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else
            out += c;
    }
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    // The pointers lead into `o`, so the map must not outlive this call. A repeated option
    // overwrites the earlier value.
    std::map<std::string, std::string*> text = {{"--address", &o.request.address},
                                                {"--user", &o.request.username},
                                                {"--password-env", &o.password_env},
                                                {"--key", &o.key_file},
                                                {"--passphrase-env", &o.passphrase_env},
                                                {"--trust", &o.trust},
                                                {"--input", &o.input}};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Every option takes a value, so this test can precede the lookup of the name. The next
        // argument is taken whatever it looks like, even when it begins with two dashes.
        if (i + 1 >= argc)
            usage("missing value for " + arg);
        std::string value = argv[++i];
        if (auto it = text.find(arg); it != text.end())
            *it->second = value;
        else if (arg == "--port") {
            auto port = parse_number(value, 1, 65535);
            if (!port)
                usage("--port needs a number from 1 to 65535, not \"" + value + "\"");
            o.request.port = static_cast<std::uint16_t>(*port);
        } else if (arg == "--timeout-ms") {
            auto ms = parse_number(value, 1, 86'400'000);
            if (!ms)
                usage("--timeout-ms needs a number of milliseconds from 1 to 86400000, not \"" + value +
                      "\"");
            o.timeout_ms = static_cast<long>(*ms);
        } else if (arg == "--output") {
            if (value != "json" && value != "raw")
                usage("--output is json or raw");
            o.output = value;
        } else
            usage("unknown option " + arg);
    }
    // Equal emptiness means both were given or neither was. An option given an empty value counts
    // as absent.
    if (o.password_env.empty() == o.key_file.empty())
        usage("give exactly one of --password-env and --key");
    // Decoded once after the loop, so a malformed escape ends the run before any connection is
    // tried.
    o.input = unescape(o.input);
    return o;
}

// Only an unset variable is refused; one set to an empty string is passed on.
const char* secret_from_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v)
        usage("environment variable " + name + " is not set");
    return v;
}

Authentication credential(const Options& o) {
    if (!o.password_env.empty())
        return PasswordAuthentication{SecretString(secret_from_env(o.password_env))};
    std::ifstream in(o.key_file);
    if (!in)
        usage("cannot read " + o.key_file);
    std::stringstream key;
    key << in.rdbuf();
    KeyAuthentication k{SecretString(key.str()), std::nullopt};
    // Without the option the passphrase stays `nullopt`, which differs from an empty passphrase.
    if (!o.passphrase_env.empty())
        k.passphrase = SecretString(secret_from_env(o.passphrase_env));
    return k;
}

class FixedTrust : public TrustProvider {
public:
    explicit FixedTrust(std::string answer)
        : answer_(std::move(answer)) {}
    asio::awaitable<bool> verify(ServerKey key) override {
        // Printed before the decision, so a rejected run shows the fingerprint too. Standard error
        // keeps it out of the event stream.
        std::cerr << "ssh-probe: host key " << key.algorithm << " " << key.fingerprint << "\n";
        if (answer_ == "accept")
            co_return true;
        if (answer_ == "reject")
            co_return false;
        // The whole string must match, case included. A misspelt keyword also lands here and is
        // compared as a fingerprint.
        co_return key.fingerprint == answer_;
    }

private:
    std::string answer_;
};

// `std::endl` flushes, so a reader on a pipe sees each event at once.
void print_line(const std::string& line) {
    std::cout << line << std::endl;
}

// Takes the options by value because the coroutine runs on another thread and needs its own copy
// in its frame. Exceptions other than `Error` reach `main` through the future.
asio::awaitable<int> probe(Options o) {
    std::shared_ptr<Session> session;
    try {
        session = co_await Session::open_with_cancel(
            o.request, credential(o), std::make_shared<FixedTrust>(o.trust), async::CancellationToken());
    } catch (const Error& e) {
        std::string out;
        json::Writer(out)
            .begin_object()
            .key("kind")
            .string("error")
            .key("message")
            .string(e.what())
            .end_object();
        print_line(out);
        std::cerr << "ssh-probe: " << e.full() << "\n";
        co_return 1;
    }
    if (!o.input.empty()) {
        Command c = InputCommand{{o.input.begin(), o.input.end()}};
        // As long as it takes: the probe has nothing else to do before its input is on its way.
        co_await session->send(std::move(c), std::chrono::hours(24));
    }
    // The clock starts only now, so neither the opening nor the sending of the input counts
    // against `timeout_ms`.
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::milliseconds(o.timeout_ms));
    bool raw = o.output == "raw";
    // The lambda is a coroutine that reaches its captures through the closure, so the closure is a
    // named local that outlives the wait below.
    auto read_events = [&]() -> asio::awaitable<void> {
        for (bool closed = false; !closed;) {
            auto events = co_await session->take_events(std::chrono::seconds(1));
            for (const auto& event : events) {
                if (raw && event.kind == Event::Kind::output)
                    std::fwrite(event.bytes.data(), 1, event.bytes.size(), stdout);
                else if (raw)
                    std::cerr << to_json(event) << "\n";
                else
                    print_line(to_json(event));
                // Events after the closing one in the same batch are dropped.
                if (event.kind == Event::Kind::closed) {
                    closed = true;
                    break;
                }
            }
        }
        std::fflush(stdout);
    };
    // Whichever side finishes first cancels the other; index 0 is the reading, index 1 the timer.
    auto result = co_await (read_events() || deadline.async_wait(asio::use_awaitable));
    if (result.index() == 1)
        std::cerr << "ssh-probe: time-out, closing\n";
    // Reached after a time-out as well, which therefore also gives status 0.
    co_await session->close();
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    // Raw output is written in whole events, not cut into the default buffer's pieces.
    static char out_buffer[64 * 1024];
    // Must come before the first output to the stream. The buffer is static because stdout is
    // still flushed from it after `main` returns.
    if (options.output == "raw")
        std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    async::Runtime runtime(1, 2);
    auto done = asio::co_spawn(runtime.executor(), probe(std::move(options)), asio::use_future);
    // Blocks until the probe ends, so the runtime is stopped only when its coroutine is done.
    int status = done.get();
    runtime.stop();
    return status;
}
