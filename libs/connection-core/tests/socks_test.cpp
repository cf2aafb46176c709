// The SOCKS negotiation byte by byte, and its driver over a real loopback stream.
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/socks/socks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::connection_core;
namespace asio = boost::asio;
using Bytes = std::vector<unsigned char>;

namespace {

// Feeds SOCKS5 requests to the negotiation in two ways. The first tests use the state machine
// alone: a loop hands it exactly the bytes it wants and records its answers, its failure sentence
// and the destination. The later tests run the driver over a loopback TCP connection, with the
// client's bytes written beforehand and the server's output read after its socket is closed. A
// successful negotiation writes only the method selection; the final success reply is a separate
// call, whereas a refusal is written by the negotiation itself.
struct Run {
    Bytes written;
    std::string failure;
    std::optional<socks::Destination> destination;
    bool starved = false; // the machine still wanted bytes the client never sent
};

// Plays the part of the stream. The machine says how many bytes it wants next, gets just that
// many, and is finished when it wants none. Input left over at that point is not reported.
Run negotiate(const Bytes& input) {
    socks::Negotiation n;
    Run out;
    std::size_t at = 0;
    while (n.wanted() > 0) {
        auto want = n.wanted();
        // The offset never passes the end of the input, so the subtraction cannot wrap. Running
        // out returns early with neither failure nor destination, which the flag tells apart from
        // a finished run.
        if (input.size() - at < want) {
            out.starved = true;
            return out;
        }
        auto answer = n.feed(std::span(input).subspan(at, want));
        at += want;
        out.written.insert(out.written.end(), answer.begin(), answer.end());
    }
    // The failure is null when there was none, and a std::string must not be assigned from a null
    // pointer.
    if (n.failure())
        out.failure = n.failure();
    out.destination = n.destination();
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A host name as it stands in a request: one length byte, then the characters, so "a" becomes 01
// 61. The length must fit that byte, which limits the host to 255 characters.
Bytes name(const std::string& host) {
    Bytes b(host.size() + 1);
    b[0] = static_cast<unsigned char>(host.size());
    std::copy(host.begin(), host.end(), b.begin() + 1);
    return b;
}

// Version 5, one method offered, method 00 (no authentication). The connect constants below are
// request headers of version, command, reserved byte and address type, and need an address and a
// port after them.
const Bytes kGreeting{0x05, 0x01, 0x00};
const Bytes kSelected{0x05, 0x00};
const Bytes kConnectIPv4{0x05, 0x01, 0x00, 0x01};
const Bytes kConnectName{0x05, 0x01, 0x00, 0x03};
const Bytes kConnectIPv6{0x05, 0x01, 0x00, 0x04};
const Bytes kPort80{0x00, 0x50};
// Copies the reply into a vector so that it can be joined and compared with the other byte
// strings.
Bytes reply(unsigned char code) {
    auto r = socks::reply_bytes(code);
    return {r.begin(), r.end()};
}
Bytes ipv6_loopback() {
    // Parentheses matter here: braces would make a vector of the two elements 16 and 0.
    Bytes b(16, 0);
    b[15] = 1;
    return b;
}

// One exchange: what the client sends, every byte it should get back, and the outcome. A refusal
// leaves the destination empty.
struct Case {
    const char* what;
    Bytes input;
    Bytes written;
    std::string failure; // empty: success
    std::optional<socks::Destination> destination;
};

} // namespace

// Several refused inputs stop right after the offending header or length byte, which shows that
// the machine decides there and does not ask for the address first. A bad greeting gets no bytes
// back, an unsupported method gets 05 FF, and later refusals follow the method selection with a
// reply code. Ports are big-endian: 15 38 is 21 * 256 + 56 = 5432.
TEST(Socks, NegotiationAnswersEachGreetingCommandAndAddressAsSpecified) {
    const Case cases[] = {
        {"methods 02 only", {0x05, 0x01, 0x02}, {0x05, 0xFF}, "SOCKS authentication method unsupported", {}},
        {"02 and 00 offered", cat({{0x05, 0x02, 0x02, 0x00}, kConnectIPv4, {127, 0, 0, 1}, kPort80}),
         kSelected, "", socks::Destination{"127.0.0.1", 80}},
        {"SOCKS4 client", {0x04, 0x01, 0x00}, {}, "Invalid SOCKS greeting", {}},
        {"no methods", {0x05, 0x00}, {}, "Invalid SOCKS greeting", {}},
        {"request version 4",
         cat({kGreeting, {0x04, 0x01, 0x00, 0x01}}),
         cat({kSelected, reply(0x01)}),
         "Invalid SOCKS request header",
         {}},
        {"reserved byte set",
         cat({kGreeting, {0x05, 0x01, 0x01, 0x01}}),
         cat({kSelected, reply(0x01)}),
         "Invalid SOCKS request header",
         {}},
        {"BIND",
         cat({kGreeting, {0x05, 0x02, 0x00, 0x01}}),
         cat({kSelected, reply(0x07)}),
         "Only SOCKS CONNECT is supported",
         {}},
        {"UDP ASSOCIATE",
         cat({kGreeting, {0x05, 0x03, 0x00, 0x01}}),
         cat({kSelected, reply(0x07)}),
         "Only SOCKS CONNECT is supported",
         {}},
        {"address type 2",
         cat({kGreeting, {0x05, 0x01, 0x00, 0x02}}),
         cat({kSelected, reply(0x08)}),
         "SOCKS address type unsupported",
         {}},
        {"host name", cat({kGreeting, kConnectName, name("db_1.internal"), {0x15, 0x38}}), kSelected, "",
         socks::Destination{"db_1.internal", 5432}},
        {"host name length 0",
         cat({kGreeting, kConnectName, {0x00}}),
         cat({kSelected, reply(0x08)}),
         "Invalid SOCKS hostname length",
         {}},
        {"host name with a space",
         cat({kGreeting, kConnectName, name("db 1"), kPort80}),
         cat({kSelected, reply(0x08)}),
         "Invalid SOCKS hostname",
         {}},
        {"host name with a colon",
         cat({kGreeting, kConnectName, name("db:1"), kPort80}),
         cat({kSelected, reply(0x08)}),
         "Invalid SOCKS hostname",
         {}},
        {"host name in UTF-8",
         cat({kGreeting, kConnectName,
              name("b\xC3\xBC"
                   "cher.example"),
              kPort80}),
         cat({kSelected, reply(0x08)}),
         "Invalid SOCKS hostname",
         {}},
        {"IPv6 loopback", cat({kGreeting, kConnectIPv6, ipv6_loopback(), kPort80}), kSelected, "",
         socks::Destination{"::1", 80}},
        {"IPv4 port 0",
         cat({kGreeting, kConnectIPv4, {10, 0, 0, 1}, {0, 0}}),
         cat({kSelected, reply(0x08)}),
         "Invalid SOCKS destination port",
         {}},
        {"name port 0",
         cat({kGreeting, kConnectName, name("a"), {0, 0}}),
         cat({kSelected, reply(0x08)}),
         "Invalid SOCKS destination port",
         {}},
        {"IPv6 port 0",
         cat({kGreeting, kConnectIPv6, ipv6_loopback(), {0, 0}}),
         cat({kSelected, reply(0x08)}),
         "Invalid SOCKS destination port",
         {}},
        {"port is big-endian", cat({kGreeting, kConnectIPv4, {192, 0, 2, 9}, {0xFF, 0xFE}}), kSelected, "",
         socks::Destination{"192.0.2.9", 65534}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = negotiate(c.input);
        // Checked for every case, because a machine that asks for too much would otherwise only
        // show up as an empty failure text.
        EXPECT_FALSE(run.starved);
        EXPECT_EQ(run.written, c.written);
        EXPECT_EQ(run.failure, c.failure);
        EXPECT_EQ(run.destination, c.destination);
    }
}

TEST(Socks, HostNameOf255BytesIsAcceptedAndEveryHighByteRefused) {
    // 255 is the largest value the length byte can hold, so no longer name can be expressed.
    std::string longest(255, 'a');
    auto run = negotiate(cat({kGreeting, kConnectName, name(longest), kPort80}));
    ASSERT_TRUE(run.destination);
    EXPECT_EQ(run.destination->host, longest);
    // Tries each byte value as a one-character host name. Letters, digits, hyphen, dot and
    // underscore pass, so the control characters and everything from 0x80 up must be refused.
    for (int c = 0; c < 256; ++c) {
        bool allowed = std::isalnum(c) || c == '-' || c == '.' || c == '_';
        auto r = negotiate(cat({kGreeting, kConnectName, Bytes{1, static_cast<unsigned char>(c)}, kPort80}));
        EXPECT_EQ(r.failure.empty(), allowed) << "byte " << c;
    }
}

TEST(Socks, ReplyIsTenBytesWithTheZeroBoundAddress) {
    // Version, code, reserved byte, address type 01 for IPv4, four address bytes and two port
    // bytes make ten. Only the second byte changes with the code.
    EXPECT_EQ(reply(0x00), (Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(reply(0x01), (Bytes{0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
}

// ---- the driver over a loopback connection ----

namespace {

struct Pair {
    asio::ip::tcp::socket server;
    asio::ip::tcp::socket client;
};

Pair connected(asio::any_io_executor ex) {
    // Port 0 lets the system pick a free port, which the client then reads from the acceptor's
    // endpoint.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ex);
    // Connecting before accepting works on one thread because the listening socket queues the
    // finished connection until accept takes it.
    client.connect(acceptor.local_endpoint());
    auto server = acceptor.accept();
    return {std::move(server), std::move(client)};
}

struct Driven {
    std::optional<socks::Destination> destination;
    std::string error;
};

// Runs the driver on the runtime and blocks until it is done. That wait also keeps the lambda and
// the socket it refers to alive while the coroutine uses them. Only an Error becomes text; other
// exceptions leave through get().
Driven drive(async::Runtime& rt, asio::ip::tcp::socket& server) {
    auto op = [&]() -> asio::awaitable<Driven> {
        Driven d;
        try {
            d.destination = co_await socks::request(server);
        } catch (const Error& e) {
            d.error = e.what();
        }
        co_return d;
    };
    return asio::co_spawn(rt.executor(), op(), asio::use_future).get();
}

// Returns when a read fails, which includes the normal end of the stream. The other side must be
// closed first, or this blocks for good.
Bytes read_to_end(asio::ip::tcp::socket& s) {
    Bytes out;
    boost::system::error_code ec;
    unsigned char buf[64];
    for (;;) {
        auto n = s.read_some(asio::buffer(buf), ec);
        if (ec)
            return out;
        out.insert(out.end(), buf, buf + n);
    }
}

} // namespace

TEST(Socks, DriverReadsTheRequestFromAStreamAndReportsTheDestination) {
    async::Runtime rt(1, 1);
    auto p = connected(rt.executor());
    // The whole request is sent before the driver starts, so this thread is free to wait for the
    // result. The port 1F 90 is 31 * 256 + 144 = 8080.
    asio::write(p.client, asio::buffer(cat({kGreeting, kConnectName, name("localhost"), {0x1F, 0x90}})));
    auto d = drive(rt, p.server);
    ASSERT_TRUE(d.destination) << d.error;
    EXPECT_EQ(*d.destination, (socks::Destination{"localhost", 8080}));
    // The driver stops once it knows the destination, so the success reply is sent here by its own
    // call, as a caller would after connecting.
    asio::co_spawn(rt.executor(), socks::reply(p.server, socks::kSucceeded), asio::use_future).get();
    p.server.close();
    EXPECT_EQ(read_to_end(p.client), cat({kSelected, reply(0x00)}));
    rt.stop();
}

TEST(Socks, DriverFailsWithTheSentenceAfterWritingTheRefusal) {
    async::Runtime rt(1, 1);
    auto p = connected(rt.executor());
    asio::write(p.client, asio::buffer(cat({kGreeting, {0x05, 0x02, 0x00, 0x01}})));
    auto d = drive(rt, p.server);
    EXPECT_EQ(d.error, "Only SOCKS CONNECT is supported");
    p.server.close();
    // The refusal has reached the client although the driver ended with an error, so it was
    // written before the error was thrown.
    EXPECT_EQ(read_to_end(p.client), cat({kSelected, reply(0x07)}));
    rt.stop();
}

TEST(Socks, DriverReportsAStreamThatEndsMidRequest) {
    async::Runtime rt(1, 1);
    auto p = connected(rt.executor());
    asio::write(p.client, asio::buffer(cat({kGreeting, kConnectIPv4, {127, 0}})));
    // Ends only the sending direction, after two of the four address bytes. The driver sees the
    // end of the stream while the client's socket stays open.
    p.client.shutdown(asio::ip::tcp::socket::shutdown_send);
    auto d = drive(rt, p.server);
    EXPECT_FALSE(d.destination);
    EXPECT_EQ(d.error, "Unexpected end of SOCKS stream");
    rt.stop();
}
