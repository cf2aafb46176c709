// Sessions against the libssh test server, for what OpenSSH will not do. The server runs in-process on
// loopback, so these need no fixture.
#include "support/harness.hpp"
#include "support/test_server.hpp"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

using namespace tolvane;
using namespace tolvane::connection_core::testing;

namespace {

// The terminal size stays at Request's defaults. A TCP port fits in 16 bits, so the cast loses
// nothing.
Request local_request(int port) {
    Request r;
    r.address = "127.0.0.1";
    r.port = static_cast<std::uint16_t>(port);
    r.username = "someone";
    return r;
}

} // namespace

TEST(SessionDoubleTest, OneDataMessageOf8192And8192And100BytesGivesThreeEvents) {
    ServerScript script;
    // These 16,484 bytes are to be cut at 8192 and 16,384, leaving 100. A different letter for
    // each piece shows a cut in the wrong place.
    script.stdout_data = std::string(8192, 'a') + std::string(8192, 'b') + std::string(100, 'c');
    TestServer server(script);
    Runner runner;
    auto o = open(runner, local_request(server.port()), password("any"), std::make_shared<FixedTrust>(true));
    // Stops on a failed opening, because the session is dereferenced next; the chain is printed to
    // show the cause.
    ASSERT_TRUE(o.session) << o.chain;
    auto events = collect_until_closed(runner, *o.session);
    // Three outputs and the close. The test must stop on another count, since the lines below
    // index up to 3.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], Event::output(std::vector<unsigned char>(8192, 'a'), 1));
    EXPECT_EQ(events[1], Event::output(std::vector<unsigned char>(8192, 'b'), 2));
    EXPECT_EQ(events[2], Event::output(std::vector<unsigned char>(100, 'c'), 3));
    EXPECT_EQ(events[3], Event::closed(0u));
    auto seen = server.wait_done();
    ASSERT_GE(seen.requests.size(), 2u);
    EXPECT_EQ(seen.requests[0], "pty");
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the command open.
    EXPECT_EQ(seen.requests[1].rfind("exec exec /bin/sh -c 'printf", 0), 0u) << seen.requests[1];
}

// Nobody polls while the server sends 2000 small messages: their bytes join the waiting events, so the
// 60,000 bytes fit the eight places of the queue, the terminal reaches the server's close by itself, and
// every byte comes out once, in order, under consecutive numbers.
TEST(SessionDoubleTest, SmallMessagesJoinTheEventsThatWaitForThePage) {
    ServerScript script;
    std::string sent;
    for (int i = 0; i < 2000; ++i) {
        char line[31];
        // 28 digits, CR, LF and the terminating null fill the 31 bytes exactly. Each message is
        // therefore 30 bytes, and its zero-padded number makes a lost or swapped one visible in
        // the joined output.
        std::snprintf(line, sizeof line, "%028d\r\n", i);
        script.stdout_messages.emplace_back(line);
        sent += line;
    }
    TestServer server(script);
    Runner runner;
    auto o = open(runner, local_request(server.port()), password("any"), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    // Waits up to 3000 times 10 ms, about 30 seconds, without taking an event. Reading here would
    // free places in the queue and hide a terminal that blocks when it is full.
    for (int waited = 0; !o.session->is_closed() && waited < 3000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(o.session->is_closed()) << "the terminal stayed blocked on a full event queue";
    auto events = collect_until_closed(runner, *o.session);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), Event::closed(0u));
    std::uint64_t sequence = 0;
    // The last event is the close checked above, so the loop stops before it. The others must be
    // numbered 1, 2, 3 and so on without a gap.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, ++sequence);
        EXPECT_LE(events[i].bytes.size(), kOutputPieceBytes);
    }
    EXPECT_EQ(joined_output(events), sent);
    // The extra one is the close. Cut at 8192 bytes, 60,000 bytes need at least eight events, so
    // the messages must be packed almost fully; one event per message would give 2000.
    EXPECT_LE(events.size(), kEventQueueSize + 1);
}

TEST(SessionDoubleTest, StandardErrorComesOutAsOutput) {
    ServerScript script;
    script.stderr_data = "to stderr";
    script.exit_status = 7;
    TestServer server(script);
    Runner runner;
    auto o = open(runner, local_request(server.port()), password("any"), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    auto events = collect_until_closed(runner, *o.session);
    EXPECT_EQ(joined_output(events), "to stderr");
    // A status other than 0 shows that the close event carries what the server sent and not a
    // default.
    EXPECT_EQ(events.back(), Event::closed(7u));
}

TEST(SessionDoubleTest, RefusedExecFallsBackToAPlainShell) {
    ServerScript script;
    script.refuse_exec = true;
    script.stdout_data = "plain shell\r\n";
    TestServer server(script);
    Runner runner;
    auto o = open(runner, local_request(server.port()), password("any"), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    auto events = collect_until_closed(runner, *o.session);
    EXPECT_EQ(joined_output(events), "plain shell\r\n");
    EXPECT_EQ(events.back(), Event::closed(0u));
    // No process id is known for the plain shell. That is reported as 0 and doesn't make the
    // session fail.
    EXPECT_EQ(o.session->shell_pid(), 0u);
    auto seen = server.wait_done();
    // The first attempt accounts for two requests, the terminal and the refused exec. The fallback
    // then asks for a terminal again before the shell, which makes four.
    ASSERT_EQ(seen.requests.size(), 4u);
    EXPECT_EQ(seen.requests[2], "pty");
    EXPECT_EQ(seen.requests[3], "shell");
}

TEST(SessionDoubleTest, RefusedPseudoTerminalEndsTheOpening) {
    ServerScript script;
    script.refuse_pty = true;
    TestServer server(script);
    Runner runner;
    auto o = open(runner, local_request(server.port()), password("any"), std::make_shared<FixedTrust>(true));
    EXPECT_FALSE(o.session);
    EXPECT_EQ(o.error, "The server refused the terminal request");
    // A refused terminal must also let the server finish, not only return an error to the caller.
    EXPECT_TRUE(server.wait_done().done);
}

TEST(SessionDoubleTest, ChannelsTheServerOpensAreRefusedAndTheConnectionStaysUp) {
    ServerScript script;
    script.open_channels = true;
    TestServer server(script);
    Runner runner;
    auto o = open(runner, local_request(server.port()), password("any"), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    auto events = collect_until_closed(runner, *o.session);
    ASSERT_FALSE(events.empty());
    // Refusing the server's channels must not disturb the terminal, which still ends normally with
    // status 0.
    EXPECT_EQ(events.back(), Event::closed(0u));
    auto seen = server.wait_done();
    // The count is checked first because the loop below would pass on an empty list.
    ASSERT_EQ(seen.open_errors.size(), 5u);
    for (const auto& e : seen.open_errors)
        EXPECT_NE(e.find("error (1)"), std::string::npos) << e; // administratively prohibited
}
