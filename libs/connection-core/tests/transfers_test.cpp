// Whole files read and written with requests in flight: the bookkeeping of a read, and transfers against
// a scripted SFTP server that holds replies back and sends them last first, answers short, or fails
// half-way.
#include "files/whole_read.hpp"
#include "support/fake_files.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/random.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <span>

using namespace tolvane;
using namespace tolvane::connection_core;
using namespace tolvane::connection_core::testing;
using files::Piece;
using files::WholeRead;
using sftp::PacketType;
using sftp::StatusCode;

namespace {

// Sizes and offsets below are written in terms of the request size, so the cases land on and
// beside piece borders. RefusedReplies also needs one piece to fit under its 40'000 limit and two
// pieces to exceed it.
constexpr std::uint32_t kPiece = files::kRequestBytes;
// The caller supplies these two texts, first for passing the limit, then for a file that changed.
// They are short made-up strings so that a test can tell which of the two refusals it got.
const files::WholeReadMessages kMessages{"over the limit", "changed while reading"};

// Every byte is the same, so this suits tests of bookkeeping and refusal only. Tests that check
// assembly use random_text, where a misplaced piece shows.
sftp::Reply data(std::size_t n) {
    return sftp::Data{std::vector<unsigned char>(n, 'd')};
}
// The message "x" comes back behind the status text, as in "Permission denied: x".
sftp::Reply status(StatusCode code) {
    return sftp::Status{code, "x", ""};
}

// Random bytes make a swapped, doubled or lost piece unequal to the original, which a repeated
// filler would hide. A size of 0 gives an empty string.
std::string random_text(std::size_t n) {
    std::string out(n, '\0');
    fill_random({reinterpret_cast<unsigned char*>(out.data()), out.size()});
    return out;
}

// Brings assembled bytes into the type random_text returns, so the two compare directly.
std::string as_text(const std::vector<unsigned char>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The offsets of the fresh pieces given one after another with `in_flight` outstanding before them.
std::vector<std::uint64_t> fresh_offsets(WholeRead& read, std::size_t in_flight = 0) {
    // The pieces already collected count as outstanding too, so the loop stops either at the
    // in-flight bound or when the read has nothing new to ask for. None of them is answered here.
    std::vector<std::uint64_t> out;
    while (auto piece = read.fresh(in_flight + out.size()))
        out.push_back(piece->offset);
    return out;
}

// Serves `content` to a WholeRead as a server would, at most `most` bytes a reply, answering the oldest
// or the newest outstanding request first.
std::string serve(const std::string& content, std::uint64_t expected, std::uint32_t most, bool newest_first,
                  files::ContentSink sink = {}) {
    // The expected size is a separate argument from the content, so a case can make the file
    // longer or shorter than its attributes said.
    WholeRead read(expected, files::kTransferLimit, kMessages, std::move(sink));
    std::vector<Piece> outstanding;
    for (;;) {
        // Requests are topped up before each reply, so the choice of oldest or newest is made
        // among as many outstanding pieces as the read allows.
        while (auto piece = read.fresh(outstanding.size()))
            outstanding.push_back(*piece);
        // Nothing is outstanding and fresh() has just given nothing, so no reply can still come
        // and the read can be finished.
        if (outstanding.empty())
            return as_text(read.finish());
        auto it = newest_first ? outstanding.end() - 1 : outstanding.begin();
        // Copied before the erase, which invalidates the iterator.
        Piece piece = *it;
        outstanding.erase(it);
        // The answer for a piece that starts at or past the end of the content, including the
        // first piece of an empty file.
        sftp::Reply reply = status(StatusCode::eof);
        if (piece.offset < content.size()) {
            // The reply is cut by three things: the piece's length, the `most` cap, and substr
            // stopping at the end of the content. With 100'000 bytes and a cap of 10'000, the
            // piece at 0 is answered with bytes 0 to 9'999 and needs further requests.
            auto part = std::string_view(content).substr(piece.offset, std::min(piece.length, most));
            reply = sftp::Data{{part.begin(), part.end()}};
        }
        // A short reply hands back the part still missing. It takes the place of the piece just
        // erased and goes to the back, so newest-first answers it next while oldest-first leaves
        // it until the others had their turn.
        if (auto rest = read.take(piece, std::move(reply)))
            outstanding.push_back(*rest);
    }
}

} // namespace

// The number of pieces is expected / kPiece + 1, rounded down. A size of 100 needs one, because
// its short reply leads on to the end, while exactly kPiece needs a second one at kPiece to meet
// the end of file.
TEST(WholeReadTest, FreshPiecesReachThePieceThatFindsTheEndAndAtMostSixtyFourAreOutstanding) {
    struct Case {
        std::uint64_t expected;
        std::vector<std::uint64_t> offsets;
    } cases[] = {
        {0, {0}},
        {100, {0}},
        {kPiece, {0, kPiece}},
        {2 * kPiece + 1, {0, kPiece, 2 * kPiece}},
    };
    for (const auto& c : cases) {
        WholeRead read(c.expected, files::kTransferLimit, kMessages);
        EXPECT_EQ(fresh_offsets(read), c.offsets) << c.expected;
    }
    // A file as large as the limit has more pieces than may be outstanding, so here the in-flight
    // bound ends the loop and not the expected size.
    WholeRead whole(files::kTransferLimit, files::kTransferLimit, kMessages);
    EXPECT_EQ(fresh_offsets(whole).size(), files::kRequestsInFlight);
}

// The bound covers the distance from the assembled bytes as well as the number of requests.
// Otherwise one slow first reply would let the read hold an unlimited amount of later data.
TEST(WholeReadTest, DataHeldOutOfOrderStaysWithinSixtyFourPiecesOfTheAssembledBytes) {
    WholeRead read(files::kTransferLimit, files::kTransferLimit, kMessages);
    auto offsets = fresh_offsets(read);
    ASSERT_EQ(offsets.size(), 64u);
    // Starts at 1 to leave the piece at offset 0 missing. The other 63 are full replies, so take()
    // has no rest to give back.
    for (std::size_t i = 1; i < offsets.size(); ++i)
        EXPECT_FALSE(read.take({offsets[i], kPiece}, data(kPiece)));
    EXPECT_TRUE(fresh_offsets(read, 1).empty()) << "the first piece still missing holds the others back";
    // This fills the gap, so all 64 pieces become assembled at once and the window moves on by 64
    // pieces, to start at 64 * kPiece.
    EXPECT_FALSE(read.take({0, kPiece}, data(kPiece)));
    auto next = fresh_offsets(read);
    ASSERT_EQ(next.size(), 64u);
    EXPECT_EQ(next.front(), 64u * kPiece);
}

// Each case runs through serve(), which plays the whole exchange. In the last two the size and the
// expected size differ: a grown file must be read on past the expected end, and a shrunk one
// answers its later pieces with end of file before the earlier ones bring data.
TEST(WholeReadTest, RepliesInAnyOrderAndShortOnesAssembleInOffsetOrder) {
    struct Case {
        const char* what;
        std::size_t size;
        std::uint64_t expected;
        std::uint32_t most;
        bool newest_first;
    } cases[] = {
        {"empty", 0, 0, kPiece, false},
        {"one byte", 1, 1, kPiece, true},
        {"whole pieces", 3 * kPiece, 3 * kPiece, kPiece, true},
        {"short replies", 100'000, 100'000, 10'000, false},
        {"short replies, newest first", 3 * kPiece - 5, 3 * kPiece - 5, 1000, true},
        {"more than sixty-four pieces", 2 * 1024 * 1024 + 17, 2 * 1024 * 1024 + 17, 7000, true},
        {"grown since its attributes", 200'000, 50'000, kPiece, true},
        {"shrunk since its attributes", 50'000, 200'000, kPiece, true},
    };
    for (const auto& c : cases) {
        auto content = random_text(c.size);
        // EXPECT_TRUE on the comparison keeps megabytes of random bytes out of the failure output,
        // which EXPECT_EQ would print.
        EXPECT_TRUE(serve(content, c.expected, c.most, c.newest_first) == content) << c.what;
    }
}

TEST(WholeReadTest, TheSinkIsToldEachRunOnceEverythingBeforeItHasCome) {
    struct Case {
        const char* what;
        std::size_t size;
        std::uint32_t most;
        bool newest_first;
    } cases[] = {
        {"in order", 5 * kPiece + 9, kPiece, false},
        {"newest first", 5 * kPiece + 9, kPiece, true},
        {"short replies, newest first", 3 * 1024 * 1024 + 1, 7000, true},
    };
    // With newest first, 5 * kPiece + 9 bytes are asked for as six pieces and the one at offset 0
    // is answered last, so the sink can be told nothing until then.
    for (const auto& c : cases) {
        auto content = random_text(c.size);
        std::string told;
        std::size_t runs = 0;
        bool prefix = true;
        auto got = serve(content, c.size, c.most, c.newest_first, [&](std::span<const unsigned char> run) {
            const std::string piece(run.begin(), run.end());
            // told.size() is the offset where this run has to begin, so the comparison must come
            // before the append. An empty run fails the check as well.
            prefix = prefix && !piece.empty() && content.compare(told.size(), piece.size(), piece) == 0;
            told += piece;
            ++runs;
        });
        EXPECT_TRUE(got == content) << c.what;
        EXPECT_TRUE(told == content) << c.what;
        EXPECT_TRUE(prefix) << c.what << ": every run continues the content where the last one ended";
        // One single run at the end would satisfy the other checks, but would not be a stream.
        EXPECT_GT(runs, 1u) << c.what;
    }
}

// Each case feeds replies straight to take() and names the error it must throw. The last two are
// the same contradiction in both orders: an end of file at 0 and data at kPiece cannot both be
// true of one file.
TEST(WholeReadTest, RefusedReplies) {
    struct Case {
        const char* what;
        std::function<void(WholeRead&)> replies;
        std::string error;
    } cases[] = {
        {"no data and no end of file",
         [](WholeRead& r) {
             r.take({0, kPiece}, data(0));
         },
         "Server returned an empty read without EOF"},
        {"more than asked for",
         [](WholeRead& r) {
             r.take({0, kPiece}, data(kPiece + 1));
         },
         "Server returned more data than requested"},
        {"a status",
         [](WholeRead& r) {
             r.take({0, kPiece}, status(StatusCode::permission_denied));
         },
         "Permission denied: x"},
        {"past the limit",
         [](WholeRead& r) {
             r.take({0, kPiece}, data(kPiece));
             r.take({kPiece, kPiece}, data(kPiece));
         },
         "over the limit"},
        {"data after an earlier end of file",
         [](WholeRead& r) {
             r.take({0, kPiece}, status(StatusCode::eof));
             r.take({kPiece, kPiece}, data(1));
         },
         "changed while reading"},
        {"an end of file before data already taken",
         [](WholeRead& r) {
             r.take({kPiece, kPiece}, data(1));
             r.take({0, kPiece}, status(StatusCode::eof));
         },
         "changed while reading"},
    };
    for (const auto& c : cases) {
        // The limit of 40'000 admits one full piece but not two, so the "past the limit" case is
        // refused at its second reply.
        WholeRead read(2 * kPiece, 40'000, kMessages);
        // Asks for the pieces first, so that the replies below answer requests already made.
        fresh_offsets(read);
        // Stays in place if nothing is thrown, so a reply wrongly accepted fails the comparison
        // with a readable text.
        std::string got = "(no error)";
        try {
            c.replies(read);
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.error) << c.what;
    }
}

TEST(TransferTest, SixtyFourRequestsGoOutBeforeAnyReplyAndRepliesLastFirstAssembleInOrder) {
    auto content = random_text(64 * kPiece + 1000);
    FakeScript script;
    script.file.content = content;
    // As many replies are held as requests may be in flight. A client that waited for an answer
    // earlier would not get the whole window out.
    script.file.gather = 64;
    {
        FakeFiles fake(script);
        EXPECT_TRUE(as_text(fake.runner.run(fake.files->download("/f"))) == content);
        // 65 pieces, the last one short, and the rest of it, which finds the end.
        EXPECT_EQ(fake.server->count(PacketType::read), 66u);
        EXPECT_EQ(fake.server->count(PacketType::close), 1u);
    }
    FakeFiles fake(script);
    fake.runner.run(fake.files->upload_new("/new", {content.begin(), content.end()}));
    EXPECT_TRUE(fake.server->written() == content);
    // 64 full writes and one of 1000 bytes. An upload knows its length, so unlike the download it
    // needs no extra request to find the end.
    EXPECT_EQ(fake.server->count(PacketType::write), 65u);
    EXPECT_FALSE(fake.files->is_closed());
}

TEST(TransferTest, ShortRepliesOutOfOrderAreFollowedByRequestsForTheRest) {
    auto content = random_text(5 * kPiece + 3);
    FakeScript script;
    script.file.content = content;
    // Below the request size, so full pieces take several replies, and with replies gathered the
    // follow-up requests mix with those of other pieces.
    script.file.most_per_read = 10'000;
    script.file.gather = 4;
    FakeFiles fake(script);
    fake.runner.run(fake.files->duplicate("/f", "/copy"));
    EXPECT_TRUE(fake.server->written() == content);
    EXPECT_FALSE(fake.files->is_closed());
}

// Errors that concern the one transfer leave the SFTP session usable, while a lost or missing
// connection retires it. Both kinds are tried for both directions.
TEST(TransferTest, AFailureHalfWayEndsTheTransferWithItsError) {
    struct Case {
        bool upload;
        StatusCode status;
        std::string error;
        bool retired;
    } cases[] = {
        {false, StatusCode::failure, "Failure: injected", false},
        {false, StatusCode::connection_lost, "Connection lost: injected", true},
        {true, StatusCode::permission_denied, "Permission denied: injected", false},
        {true, StatusCode::no_connection, "No connection: injected", true},
    };
    auto content = random_text(40 * kPiece);
    std::vector<unsigned char> bytes(content.begin(), content.end());
    for (const auto& c : cases) {
        FakeScript script;
        script.file.content = content;
        script.file.gather = 32;
        // Inside the 21st piece and off its border. That piece is among the first 32 requests, so
        // others are in flight when the failure arrives.
        script.file.fail_at = 20 * kPiece + 5;
        script.file.fail_status = c.status;
        FakeFiles fake(script);
        // Wraps both directions as one awaitable of void. The coroutine reaches its captures
        // through the lambda object, so the lambda is a named local that outlives the run.
        auto transfer = [&]() -> boost::asio::awaitable<void> {
            if (c.upload)
                co_await fake.files->upload_new("/new", bytes);
            else
                co_await fake.files->download("/f");
        };
        EXPECT_EQ(fake.error_of(transfer()), c.error) << c.error;
        EXPECT_EQ(fake.files->is_closed(), c.retired) << c.error;
        if (c.retired)
            continue;
        // The handle was closed, and the same SFTP session serves the next transfer whole.
        EXPECT_EQ(fake.server->count(PacketType::close), 1u) << c.error;
        // The next transfer passes the offset that failed before, so it also shows that no late
        // reply of the failed one is mistaken for its own.
        if (c.upload) {
            fake.runner.run(fake.files->upload_new("/again", bytes));
            EXPECT_TRUE(fake.server->written() == content) << c.error;
        } else {
            EXPECT_TRUE(as_text(fake.runner.run(fake.files->download("/f"))) == content) << c.error;
        }
        EXPECT_FALSE(fake.files->is_closed()) << c.error;
    }
}

TEST(TransferTest, TheDeadlineOrAnAbandonedTransferWithRequestsInFlightRetiresTheSftpSession) {
    FakeScript script;
    script.file.content = random_text(40 * kPiece);
    // Replies must be slow enough for the download to outlast both the 200 ms deadline and the 100
    // ms timeout below.
    script.file.reply_delay = std::chrono::milliseconds(20);
    {
        FakeFiles fake(script, std::chrono::milliseconds(200));
        EXPECT_EQ(fake.error_of(fake.files->download("/f")), "SFTP operation deadline exceeded");
        EXPECT_TRUE(fake.files->is_closed());
    }
    FakeFiles fake(script);
    // This fake keeps its default deadline, so it is the outer timeout that drops the download. An
    // empty result means the time ran out first.
    auto abandoned =
        fake.runner.run(async::with_timeout(fake.files->download("/f"), std::chrono::milliseconds(100)));
    EXPECT_FALSE(abandoned);
    EXPECT_TRUE(fake.files->is_closed());
}

TEST(CarefulReadTest, RequestsThatCanBeOutstandingTogetherGoOutInOneTurn) {
    // Exactly two pieces, so the first reads are at 0, kPiece and 2 * kPiece, the three that the
    // expected turns list.
    auto content = random_text(2 * kPiece);
    FakeScript script;
    script.file.content = content;
    script.turn_quiet = std::chrono::milliseconds(250);
    FakeFiles fake(script);
    EXPECT_TRUE(as_text(fake.runner.run(fake.files->download("/f"))) == content);
    using T = PacketType;
    // Nothing is opened before the path's entry is known; then the opened attributes with the first
    // reads (the third finds the end), and the closing checks with the close.
    std::vector<std::vector<T>> expected{{T::init},
                                         {T::lstat},
                                         {T::open},
                                         {T::fstat, T::read, T::read, T::read},
                                         {T::fstat, T::lstat, T::close}};
    // The comparison covers the order within a turn as well as the grouping, so moving a request
    // to another turn or place changes the result.
    EXPECT_EQ(fake.server->turns(), expected);
}

// The path is checked by LSTAT and the open handle by FSTAT, before and after the data. Each case
// alters one of those answers, or the reply to the close, and counts how often the file was opened
// and closed.
TEST(CarefulReadTest, AttributesThatChangeAroundTheReadAreRefusedAndTheHandleIsClosedOnce) {
    auto content = random_text(3 * kPiece + 7);
    auto attrs = FakeServer::file_attrs(content.size());
    // Each variant is a copy of the true attributes with one field changed, so a refusal can only
    // come from that field.
    auto with = [&](auto change) {
        auto a = attrs;
        change(a);
        return a;
    };
    auto grown = with([](sftp::Attributes& a) { ++*a.size; });
    auto chowned = with([](sftp::Attributes& a) { a.gid = 1001; });
    // Octal, with the file type in the high digits: 010000 marks a FIFO and 0120000, in the next
    // line, a symbolic link. The rest are permission bits.
    auto fifo = with([](sftp::Attributes& a) { a.permissions = 010644; });
    auto link = with([](sftp::Attributes& a) { a.permissions = 0120777; });
    const std::string not_regular = "Transfer requires a regular file; symlinks are not supported";
    struct Case {
        std::string what;
        // Answers are used in order, and an empty list leaves the usual attributes. {attrs,
        // chowned} thus passes the check after opening and fails the one after reading.
        std::vector<sftp::Attributes> lstats, fstats;
        sftp::StatusCode close = sftp::StatusCode::ok;
        std::string error;
        std::size_t opens, closes;
        bool retired = false;
    } cases[] = {
        {"a FIFO at the path is never opened", {fifo}, {}, {}, not_regular, 0, 0},
        {"grown between LSTAT and OPEN", {}, {grown}, {}, "Remote file changed while opening; retry", 1, 1},
        {"no longer regular once open", {}, {fifo}, {}, not_regular, 1, 1},
        {"its group changed during the read",
         {},
         {attrs, chowned},
         {},
         "Remote file changed while reading; retry",
         1,
         1},
        {"the path became a link", {attrs, link}, {}, {}, not_regular, 1, 1},
        {"the close fails", {}, {}, sftp::StatusCode::failure, "Failure: closed", 1, 1, true},
    };
    for (const auto& c : cases) {
        FakeScript script;
        script.file.content = content;
        script.file.gather = 4; // the first reads are still outstanding when the FSTAT's reply comes
        script.file.lstat_answers = c.lstats;
        script.file.fstat_answers = c.fstats;
        script.close_status = c.close;
        FakeFiles fake(script);
        EXPECT_EQ(fake.error_of(fake.files->download("/f")), c.error) << c.what;
        // Checked before the second download below, which would add its own open and close to the
        // counts.
        EXPECT_EQ(fake.server->count(PacketType::open), c.opens) << c.what;
        EXPECT_EQ(fake.server->count(PacketType::close), c.closes) << c.what;
        EXPECT_EQ(fake.files->is_closed(), c.retired) << c.what;
        if (c.retired)
            continue;
        // Every read of the refused attempt was answered, and the same SFTP session reads the file whole.
        EXPECT_TRUE(as_text(fake.runner.run(fake.files->download("/f"))) == content) << c.what;
        EXPECT_FALSE(fake.files->is_closed()) << c.what;
    }
}
