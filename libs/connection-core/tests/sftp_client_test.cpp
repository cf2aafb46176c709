// The SFTP client against a scripted peer on a socket pair, and its wire format.
#include "support/harness.hpp"
#include "support/sftp_peer.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"
#include "tolvane/connection_core/sftp/client.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::connection_core;
using namespace tolvane::connection_core::testing;
using sftp::PacketType;
using sftp::StatusCode;
namespace asio = boost::asio;

namespace {

// Checks the SFTP client from both ends of a socket pair: client coroutines run on the runner's
// runtime while the test thread plays the server by hand. A test spawns a call as a future, reads
// the request from the peer, answers with the request's id and then takes the future's value or
// error text. The handshake has to be over before any other request, so tests that need a working
// session begin with the helper that performs it. The short reply timeout set here bounds every
// wait for an answer, so a silent peer shows up as an error within a fraction of a second. Two
// tests need no peer and check error sentences and text decoding directly.
sftp::ClientOptions quick() {
    sftp::ClientOptions o;
    o.reply_timeout = std::chrono::milliseconds(300);
    return o;
}

// Starts the client while the peer answers INIT on this thread.
std::shared_ptr<sftp::Client> started(Runner& runner, Pair& pair, sftp::ClientOptions options = quick(),
                                      std::vector<std::pair<std::string, std::string>> ext = {},
                                      std::uint32_t version = 3) {
    // The client has to be spawned first, because the read below blocks this thread until INIT
    // arrives. Waiting on the future before sending VERSION would end in the client's timeout.
    auto future = asio::co_spawn(runner.runtime().executor(), sftp::Client::start(pair.stream, options),
                                 asio::use_future);
    auto init = pair.peer->read();
    // INIT carries no request id. The four bytes after its type are the protocol version, which
    // the peer hands over in its id field, so 3 here means version 3.
    EXPECT_TRUE(init && init->type == PacketType::init && init->id == 3u);
    pair.peer->send(Peer::version(version, ext));
    // A failed handshake is rethrown here as an exception, so a test never goes on with a
    // half-started client.
    return future.get();
}

// Waits for the future and uses it up, since get() may be called only once. A result is thrown
// away and gives "(no error)", which then fails the comparison with the expected sentence.
template <class T> std::string error_of(std::future<T>& f) {
    try {
        f.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Only the size is set, which lets a test use it as a tag to tell which reply reached which
// request.
sftp::Attributes sized(std::uint64_t size) {
    sftp::Attributes a;
    a.size = size;
    return a;
}

} // namespace

// The client speaks version 3, yet a reply of 6 is accepted and reported as it came. An extension
// counts as enabled only if its value is exactly "1": "2", "1x" and a name the server never
// announced all count as disabled.
TEST(SftpClientTest, VersionRepliesAreTakenWhateverTheirNumberAndExtensionsNeedTheValueOne) {
    Runner runner;
    auto pair = socket_pair(runner.runtime().executor());
    auto client = started(runner, pair, quick(),
                          {{"posix-rename@openssh.com", "1"}, {"fsync@openssh.com", "2"}, {"a@x", "1x"}}, 6);
    EXPECT_EQ(client->server_version(), 6u);
    struct Case {
        const char* name;
        bool enabled;
    } cases[] = {{"posix-rename@openssh.com", true},
                 {"fsync@openssh.com", false},
                 {"a@x", false},
                 {"missing@x", false}};
    for (const auto& c : cases)
        EXPECT_EQ(files::extension_enabled(*client, c.name), c.enabled) << c.name;
}

TEST(SftpClientTest, InitAnsweredWithAnotherPacketOrNotAtAll) {
    Runner runner;
    {
        auto pair = socket_pair(runner.runtime().executor());
        auto f = asio::co_spawn(runner.runtime().executor(), sftp::Client::start(pair.stream, quick()),
                                asio::use_future);
        ASSERT_TRUE(pair.peer->read());
        // A well-formed packet of the wrong type has to end the start at once with its own error
        // and not be waited out as a timeout.
        pair.peer->send(Peer::status(0, StatusCode::failure, "no"));
        EXPECT_EQ(error_of(f), "Unexpected packet");
    }
    {
        auto pair = socket_pair(runner.runtime().executor());
        auto f = asio::co_spawn(runner.runtime().executor(), sftp::Client::start(pair.stream, quick()),
                                asio::use_future);
        // Nothing is sent in this block, and the pair stays alive until its end, so the start
        // fails through the 300 ms limit and not through a closed stream.
        EXPECT_EQ(error_of(f), "Timeout");
    }
}

TEST(SftpClientTest, RepliesInAnyOrderReachTheirOwnRequests) {
    Runner runner;
    auto pair = socket_pair(runner.runtime().executor());
    auto client = started(runner, pair);
    auto ex = runner.runtime().executor();
    std::vector<std::future<sftp::Reply>> replies;
    for (const char* path : {"/a", "/b", "/c"})
        replies.push_back(asio::co_spawn(ex, client->stat(path), asio::use_future));
    // The three requests are separate coroutines, so the test does not rely on their order of
    // arrival. It learns each id from the path in the request body.
    std::map<std::string, std::uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto p = pair.peer->read();
        ASSERT_TRUE(p);
        sftp::PacketReader body(p->body);
        ids[std::string(body.string())] = p->id;
    }
    ASSERT_EQ(ids.size(), 3u);
    // Answered last first, each with the length of its own path's letter.
    pair.peer->send(Peer::attrs(ids["/c"], sized(3)));
    pair.peer->send(Peer::attrs(ids["/b"], sized(2)));
    pair.peer->send(Peer::attrs(ids["/a"], sized(1)));
    // The futures are in the order /a, /b, /c, so index 0 must hold size 1 although its answer was
    // sent last. Matching replies by arrival would give 3, 2, 1.
    for (std::uint64_t i = 0; i < 3; ++i)
        EXPECT_EQ(sftp::expect_attrs(replies[i].get()).size, i + 1);
}

TEST(SftpClientTest, AReplyAfterTheTimeoutIsDroppedAndTheNextRequestGetsItsOwn) {
    Runner runner;
    auto pair = socket_pair(runner.runtime().executor());
    auto client = started(runner, pair);
    auto ex = runner.runtime().executor();
    auto first = asio::co_spawn(ex, client->stat("/slow"), asio::use_future);
    auto slow = pair.peer->read();
    ASSERT_TRUE(slow);
    // Blocks until the first request has timed out, so the answer sent for it further down is
    // certain to be late.
    EXPECT_EQ(error_of(first), "Timeout");
    auto second = asio::co_spawn(ex, client->stat("/quick"), asio::use_future);
    auto quick_request = pair.peer->read();
    ASSERT_TRUE(quick_request);
    // A reused id would let the late answer pass as the reply to the second request.
    EXPECT_NE(quick_request->id, slow->id);
    // The stale answer goes out first, so the client must skip 111 and keep reading to reach 222.
    pair.peer->send(Peer::attrs(slow->id, sized(111)));
    pair.peer->send(Peer::attrs(quick_request->id, sized(222)));
    EXPECT_EQ(sftp::expect_attrs(second.get()).size, 222u);
    EXPECT_FALSE(client->is_closed()) << "a time-out alone leaves the client to its caller";
}

// Pairs each error with its full sentence and with whether it counts as a transport failure.
// Statuses about a single operation, such as a missing file, do not count, nor does an exceeded
// limit. I/O errors, timeouts, unexpected packets and malformed data do, as do the statuses bad
// message, no connection and connection lost.
TEST(SftpClientTest, ErrorKindsAndWhetherTheyEndTheSession) {
    struct Case {
        sftp::ClientError error;
        const char* text;
        bool transport;
    } cases[] = {
        {sftp::ClientError::from_status({StatusCode::ok, "fine", ""}), "Ok: fine", false},
        {sftp::ClientError::from_status({StatusCode::eof, "end", ""}), "Eof: end", false},
        {sftp::ClientError::from_status({StatusCode::no_such_file, "gone", ""}), "No such file: gone", false},
        // The code's text, a colon, a blank and the server's message, also when that repeats the code's
        // text or is empty.
        {sftp::ClientError::from_status({StatusCode::no_such_file, "No such file", ""}),
         "No such file: No such file", false},
        {sftp::ClientError::from_status({StatusCode::permission_denied, "", ""}),
         "Permission denied: ", false},
        {sftp::ClientError::from_status({StatusCode::failure, "x", ""}), "Failure: x", false},
        {sftp::ClientError::from_status({StatusCode::bad_message, "x", ""}), "Bad message: x", true},
        {sftp::ClientError::from_status({StatusCode::no_connection, "x", ""}), "No connection: x", true},
        {sftp::ClientError::from_status({StatusCode::connection_lost, "x", ""}), "Connection lost: x", true},
        {sftp::ClientError::from_status({StatusCode::op_unsupported, "x", ""}), "Operation unsupported: x",
         false},
        {sftp::ClientError::from_status({static_cast<StatusCode>(42), "x", ""}), "Unknown status 42: x",
         false},
        {sftp::ClientError::io("broken pipe"), "I/O: broken pipe", true},
        {sftp::ClientError::timeout(), "Timeout", true},
        {sftp::ClientError::limit("reply of 9 bytes"), "Limit exceeded: reply of 9 bytes", false},
        {sftp::ClientError::unexpected_packet(), "Unexpected packet", true},
        {sftp::ClientError::unexpected_behaviour("Malformed SFTP packet"), "Malformed SFTP packet", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.sentence(), c.text);
        EXPECT_EQ(sftp::holds_transport_failure(std::make_exception_ptr(c.error)), c.transport) << c.text;
    }
    // A transport failure under an outer sentence is still found.
    std::exception_ptr wrapped;
    // The inner throw has to be in flight when throw_with_nested runs, because that is what it
    // stores inside the new Error. The outer catch then captures the pair, so the check must look
    // below the outermost exception to find the timeout.
    try {
        try {
            throw sftp::ClientError::timeout();
        } catch (...) {
            std::throw_with_nested(Error("Save outcome is uncertain"));
        }
    } catch (...) {
        wrapped = std::current_exception();
    }
    EXPECT_TRUE(sftp::holds_transport_failure(wrapped));
    EXPECT_FALSE(sftp::holds_transport_failure(std::make_exception_ptr(Error("Invalid remote path"))));
}

TEST(SftpClientTest, WrongReplyTypesAndStatusesAsErrors) {
    Runner runner;
    auto pair = socket_pair(runner.runtime().executor());
    auto client = started(runner, pair);
    auto ex = runner.runtime().executor();
    // Takes the client by value, so the coroutine's frame holds its own shared pointer for as long
    // as it is suspended.
    auto expect_attrs = [](std::shared_ptr<sftp::Client> c) -> asio::awaitable<sftp::Attributes> {
        co_return sftp::expect_attrs(co_await c->stat("/x"));
    };
    auto as_handle = asio::co_spawn(ex, expect_attrs(client), asio::use_future);
    pair.peer->send(Peer::handle(pair.peer->read()->id, "h"));
    EXPECT_EQ(error_of(as_handle), "Unexpected packet");
    auto as_status = asio::co_spawn(ex, expect_attrs(client), asio::use_future);
    pair.peer->send(Peer::status(pair.peer->read()->id, StatusCode::no_such_file, "No such file"));
    EXPECT_EQ(error_of(as_status), "No such file: No such file");
    // A request type coming back, and a NAME claiming more entries than it holds.
    auto as_request = asio::co_spawn(ex, client->stat("/x"), asio::use_future);
    sftp::PacketWriter open(PacketType::open);
    open.u32(pair.peer->read()->id).string("/x");
    pair.peer->send(std::move(open).finish());
    EXPECT_EQ(error_of(as_request), "Unexpected packet");
    auto as_short_name = asio::co_spawn(ex, client->realpath("/x"), asio::use_future);
    sftp::PacketWriter name(PacketType::name);
    // The count says 1000 entries but a single string follows, so decoding must stop at the end of
    // the body and not trust the count.
    name.u32(pair.peer->read()->id).u32(1000).string("only one");
    pair.peer->send(std::move(name).finish());
    EXPECT_EQ(error_of(as_short_name), "Malformed SFTP packet");
}

TEST(SftpClientTest, AnOversizedReplyFailsItsRequestAndTheStreamGoesOn) {
    Runner runner;
    auto pair = socket_pair(runner.runtime().executor());
    auto options = quick();
    // Well below the 4096 bytes requested next, so a correct answer from the peer breaks the
    // limit.
    options.max_reply_bytes = 1024;
    auto client = started(runner, pair, options);
    auto ex = runner.runtime().executor();
    auto big = asio::co_spawn(ex, client->read("h", 0, 4096), asio::use_future);
    auto request = pair.peer->read();
    ASSERT_TRUE(request);
    sftp::PacketWriter data(PacketType::data);
    std::vector<unsigned char> payload(4096, 'x');
    data.u32(request->id).bytes(payload.data(), payload.size());
    pair.peer->send(std::move(data).finish());
    // The size counts the packet without its outer length field: 1 byte of type, 4 of id, 4 of
    // data length and 4096 of data make 4105.
    EXPECT_EQ(error_of(big), "Limit exceeded: reply of 4105 bytes");
    // This works only if the client has consumed the whole oversized body. Any bytes left over
    // would be taken for the next packet's length.
    auto next = asio::co_spawn(ex, client->stat("/x"), asio::use_future);
    pair.peer->send(Peer::attrs(pair.peer->read()->id, sized(5)));
    EXPECT_EQ(sftp::expect_attrs(next.get()).size, 5u);
}

TEST(SftpClientTest, AnOversizedRequestIsRefusedUnsent) {
    Runner runner;
    auto pair = socket_pair(runner.runtime().executor());
    auto options = quick();
    options.max_request_bytes = 1000;
    auto client = started(runner, pair, options);
    auto f = asio::co_spawn(runner.runtime().executor(),
                            client->write("h", 0, std::vector<unsigned char>(1000, 'x')), asio::use_future);
    // The payload alone fits the limit of 1000, but the packet does not: type 1, id 4, handle 4 +
    // 1, offset 8, data length 4 and data 1000 make 1022.
    EXPECT_EQ(error_of(f), "Limit exceeded: request of 1022 bytes");
    // Waits a moment on the peer's side to show that nothing arrived, and the counter below
    // confirms that the client did not record a write either.
    EXPECT_FALSE(pair.peer->read(std::chrono::milliseconds(100)));
    EXPECT_EQ(client->sent(PacketType::write), 0u);
}

TEST(SftpClientTest, TheEndOfTheStreamFailsOutstandingAndLaterRequests) {
    struct Case {
        const char* what;
        std::function<void(Peer&, sftp::Client&)> end;
        const char* error;
    } cases[] = {
        {"peer closes", [](Peer& p, sftp::Client&) { p.close(); }, "I/O: SFTP channel closed"},
        {"malformed length",
         [](Peer& p, sftp::Client&) {
             // A length of 2 covers the type byte and one more, too few for the four-byte id that
             // a reply needs.
             p.send({0, 0, 0, 2, 101, 0});
         },
         "Malformed SFTP packet"},
        {"client closes", [](Peer&, sftp::Client& c) { c.close_session(); }, "I/O: SFTP session closed"},
    };
    for (const auto& c : cases) {
        // Every case ends its session for good, so each gets a new runner, pair and client.
        Runner runner;
        auto pair = socket_pair(runner.runtime().executor());
        auto client = started(runner, pair);
        auto ex = runner.runtime().executor();
        auto outstanding = asio::co_spawn(ex, client->stat("/x"), asio::use_future);
        // Reading the request first makes sure it is outstanding when the stream ends. Otherwise
        // it might be refused as a later one and the first check would prove nothing.
        ASSERT_TRUE(pair.peer->read());
        c.end(*pair.peer, *client);
        EXPECT_EQ(error_of(outstanding), c.error) << c.what;
        auto later = asio::co_spawn(ex, client->stat("/y"), asio::use_future);
        // The first cause is kept: a request made after the end reports the same sentence as the
        // one that was waiting.
        EXPECT_EQ(error_of(later), c.error) << c.what;
        EXPECT_TRUE(client->is_closed()) << c.what;
    }
}

TEST(SftpClientTest, TextFieldsReplaceEachIllFormedSequenceOnce) {
    // Some literals are split because a hex escape takes in every hex digit that follows, so
    // "\xFF" directly before a "b" would be read as one longer escape. The text with a NUL gets an
    // explicit length, or it would end at the NUL.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"}, // a cut three-byte sequence is one
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // an overlong form: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sftp::decode_text(c.in), c.out);
}
