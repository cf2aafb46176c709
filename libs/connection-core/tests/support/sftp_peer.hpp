#pragma once

// An SFTP server double over a socket pair, for what sftp-server will not do: replies out of order or
// late, wrong types, malformed or oversized packets, odd names and paths, slow pages.

#include "tolvane/connection_core/sftp/stream.hpp"
#include "tolvane/connection_core/sftp/wire.hpp"

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::connection_core::testing {

// One end of a socket pair as the client's stream.
class SocketStream : public sftp::Stream {
public:
    SocketStream(boost::asio::any_io_executor executor, int fd);
    boost::asio::any_io_executor executor() const override { return strand_; }
    boost::asio::awaitable<std::vector<unsigned char>> read_some() override;
    boost::asio::awaitable<void> write_all(std::vector<unsigned char> bytes) override;
    void close() noexcept override;

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::local::stream_protocol::socket socket_;
};

struct PeerPacket {
    sftp::PacketType type{};
    std::uint32_t id = 0; // the version for INIT
    std::string body;     // after the id
};

// The server's end, used from the test's own thread with blocking calls.
class Peer {
public:
    explicit Peer(int fd)
        : fd_(fd) {}
    ~Peer();
    // The next packet; nullopt when none came within `wait` or the client closed its end.
    std::optional<PeerPacket> read(std::chrono::milliseconds wait = std::chrono::seconds(5));
    void send(const std::vector<unsigned char>& bytes);
    void close();
    // Gives up the descriptor.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    static std::vector<unsigned char>
    version(std::uint32_t v, const std::vector<std::pair<std::string, std::string>>& ext = {});
    static std::vector<unsigned char> status(std::uint32_t id, sftp::StatusCode code,
                                             const std::string& message = "");
    static std::vector<unsigned char> handle(std::uint32_t id, const std::string& handle);
    static std::vector<unsigned char> attrs(std::uint32_t id, const sftp::Attributes& attrs);
    static std::vector<unsigned char> names(std::uint32_t id, const std::vector<sftp::NameEntry>& entries);

private:
    int fd_;
};

// A socket pair: the client's stream on `executor` and the peer.
struct Pair {
    std::shared_ptr<SocketStream> stream;
    std::unique_ptr<Peer> peer;
};
Pair socket_pair(boost::asio::any_io_executor executor);

// One regular file served for reading at `path`, and the new file that an OPEN for writing creates, for
// whole-file transfers: short reads, replies held back and sent last first, a failure in the middle.
struct FakeFile {
    std::string path = "/f";
    std::string content;
    std::uint32_t most_per_read = 0xffffffff; // a READ gets at most this many bytes, as SFTP allows
    // The first `gather` READs and WRITEs are answered only once all of them have come, the last one first.
    std::size_t gather = 0;
    // The first READ or WRITE that covers this offset is answered with `fail_status`.
    std::optional<std::uint64_t> fail_at;
    sftp::StatusCode fail_status = sftp::StatusCode::failure;
    std::chrono::milliseconds reply_delay{0}; // before each READ or WRITE is answered
    // LSTAT of the path and FSTAT of its handle answer with these, in turn, before the file's own.
    std::vector<sftp::Attributes> lstat_answers, fstat_answers;
};

// A scripted SFTP server on a thread of its own, serving one directory, one path resolution and one file.
struct FakeScript {
    std::vector<std::pair<std::string, std::string>> extensions;
    // OPENDIR of this path gives a handle; any other gets "No such file".
    std::string directory = "/d";
    std::vector<std::vector<sftp::NameEntry>> pages; // READDIR answers after each OPENDIR, then EOF
    std::optional<sftp::StatusCode> readdir_status;  // given instead of the page after the last
    std::chrono::milliseconds page_delay{0};
    sftp::StatusCode close_status = sftp::StatusCode::ok;
    std::vector<std::string> realpath_names; // REALPATH answers with these
    sftp::Attributes stat_attrs;             // STAT answers with these
    FakeFile file;
    // When set, the server answers in turns: it gathers requests until none came for this long, then
    // answers them in order. A client waiting on a reply before its next request costs a turn.
    std::chrono::milliseconds turn_quiet{0};
};

class FakeServer {
public:
    FakeServer(FakeScript script, int fd);
    ~FakeServer();
    std::size_t count(sftp::PacketType type);
    // Every request in the order it came.
    std::vector<sftp::PacketType> requests();
    // With `FakeScript::turn_quiet`: the requests of each turn.
    std::vector<std::vector<sftp::PacketType>> turns();
    // What WRITEs put into the file opened for writing.
    std::string written();

    // The attributes of the served file.
    static sftp::Attributes file_attrs(std::size_t size, std::uint32_t mode = 0100644);

private:
    void serve();
    void answer(const PeerPacket& p);
    // The reply to a READ or WRITE, held back while the first ones are gathered.
    void answer_transfer(const PeerPacket& p);
    std::vector<unsigned char> transfer_reply(const PeerPacket& p);
    FakeScript script_;
    Peer peer_;
    std::mutex mutex_;
    std::map<sftp::PacketType, std::size_t> counts_;
    std::vector<sftp::PacketType> requests_;
    std::vector<std::vector<sftp::PacketType>> turns_;
    std::size_t page_ = 0; // the next READDIR page
    std::string written_;
    std::vector<std::vector<unsigned char>> held_;
    std::size_t gathered_ = 0;
    bool failed_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

sftp::NameEntry name_entry(std::string name, std::optional<std::uint32_t> permissions = 0100644);

} // namespace tolvane::connection_core::testing
