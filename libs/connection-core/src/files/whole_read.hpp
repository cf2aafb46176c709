#pragma once

#include "tolvane/connection_core/files/content_sink.hpp"
#include "tolvane/connection_core/sftp/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace tolvane::connection_core::files {

// The messages of the careful read that calls `read_whole`.
struct WholeReadMessages {
    const char* over_limit;
    const char* changed_while_reading;
};

// One READ: where it starts and how much it asks for.
struct Piece {
    std::uint64_t offset;
    std::uint32_t length;
};

// The bookkeeping of one whole-file read, apart from the requests themselves: which pieces to ask for,
// the data assembled in offset order, and where the file ended. Fresh pieces of 32 KiB are asked for up
// to the size the file's attributes give, plus one more that should find its end; more follow while data
// keeps coming past that size. A short reply is followed by a request for the rest of its piece. The file
// ends where an end-of-file reply says, and only once every byte before it has come.
class WholeRead {
public:
    WholeRead(std::uint64_t expected, std::size_t limit, const WholeReadMessages& messages,
              ContentSink sink = {});

    // The next fresh piece, when one may be asked for with `in_flight` requests outstanding: at most 64,
    // and no further than 64 pieces past the assembled data, so that data held out of order stays bounded.
    std::optional<Piece> fresh(std::size_t in_flight);

    // Takes the reply to `piece`: gives the rest of the piece to ask for when the reply was short. Throws
    // the reply's error, "Server returned an empty read without EOF", the over-limit message, or the
    // changed-while-reading one for data past where the file ended.
    std::optional<Piece> take(const Piece& piece, sftp::Reply reply);

    // Once every request is answered: the whole content.
    std::vector<unsigned char> finish();

private:
    void place(std::uint64_t offset, std::vector<unsigned char> data);
    void append(const std::vector<unsigned char>& data);
    void check_end() const;

    std::uint64_t expected_;
    std::size_t limit_;
    WholeReadMessages messages_;
    ContentSink sink_;
    std::vector<unsigned char> bytes_;                          // assembled from offset 0
    std::map<std::uint64_t, std::vector<unsigned char>> early_; // data past a gap, by offset
    std::uint64_t next_ = 0;                                    // where the next fresh piece starts
    std::uint64_t seen_end_ = 0;                                // the furthest byte any reply reached
    std::optional<std::uint64_t> end_;                          // the least offset answered with end of file
};

} // namespace tolvane::connection_core::files
