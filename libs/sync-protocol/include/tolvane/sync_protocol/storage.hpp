#pragma once

#include "tolvane/common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The journal records: what a device commits and what the sync service reports back. The service's
// replies (Receipt, Head, Cursor, Change, Page) are read leniently: unknown keys are skipped so the
// service may add some; repeated and missing keys and wrong types are still refused.
namespace tolvane::sync_protocol {

inline constexpr std::size_t kMaxObjectIds = 4096;
inline constexpr std::size_t kMaxEnvelopeBytes = 1048576;

// Reads a JSON array element by element, failing with "Collection exceeds limit" as soon as one element
// more than `limit` has been read. A value that is no array is refused as "expected at most N elements".
// The `parse` functions of the records below bound these lists already while the text is parsed (a byte
// list then arrives as a binary value): read outside text through them, not json::parse and from_json.
std::vector<std::string> bounded_texts(const json::Value& value, std::size_t limit);
std::vector<unsigned char> bounded_bytes(const json::Value& value, std::size_t limit);

struct Commit {
    std::string commit_id;                      // "commitId"
    std::uint64_t base_revision = 0;            // "baseRevision"
    std::uint64_t epoch = 0;                    // "epoch"
    std::vector<std::string> object_ids;        // "objectIds", at most 4096
    std::vector<unsigned char> signed_envelope; // "signedEnvelope", at most 1 MiB, a JSON array of bytes

    std::string to_json() const;
    void write(json::Writer& out) const;
    // Strict: unknown keys are refused.
    static Commit from_json(const json::Value& value);
    static Commit parse(std::string_view text);

    bool operator==(const Commit&) const = default;
};

struct Receipt {
    std::string commit_id;      // "commitId"
    std::uint64_t revision = 0; // "revision"
    std::uint64_t epoch = 0;    // "epoch"

    static Receipt from_json(const json::Value& value);
    bool operator==(const Receipt&) const = default;
};

struct Head {
    std::uint64_t revision = 0;           // "revision"
    std::uint64_t epoch = 0;              // "epoch"
    std::optional<std::string> commit_id; // "commitId", absent or null when no commit is named

    static Head from_json(const json::Value& value);
    bool operator==(const Head&) const = default;
};

struct Cursor {
    std::uint64_t epoch = 0;    // "epoch"
    std::uint64_t revision = 0; // "revision"

    static Cursor from_json(const json::Value& value);
    bool operator==(const Cursor&) const = default;
};

struct Change {
    Receipt receipt;                            // "receipt"
    std::string device_id;                      // "deviceId"
    std::vector<std::string> object_ids;        // "objectIds", at most 4096
    std::vector<unsigned char> signed_envelope; // "signedEnvelope", at most 1 MiB

    static Change from_json(const json::Value& value);
    static Change parse(std::string_view text);
    bool operator==(const Change&) const = default;
};

struct Page {
    std::vector<Change> data;          // "data", in journal order
    std::optional<Cursor> next_cursor; // "nextCursor", absent or null when no further page is announced
    Head head;                         // "head"

    static Page from_json(const json::Value& value);
    static Page parse(std::string_view text);
    bool operator==(const Page&) const = default;
};

} // namespace tolvane::sync_protocol
