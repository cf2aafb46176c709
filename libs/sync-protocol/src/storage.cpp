/*
 * Converts commits to and from JSON and reads the sync service's replies, with limits on the
 * object id and envelope lists. The parse() functions pass these limits to the JSON parser through
 * parse_bounded(), and from_json() applies them again through bounded_texts() and bounded_bytes(),
 * so values parsed elsewhere are held to them too. Replies go through ReplyReader, which skips
 * unknown keys, while Commit uses json::ObjectReader with a fixed key list.
 */
#include "tolvane/sync_protocol/storage.hpp"

#include "compact.hpp"
#include "tolvane/common/format.hpp"

namespace tolvane::sync_protocol {
namespace {

// Reads a sync service reply object: unknown keys are skipped, missing ones refused. Repeated keys are
// refused by the parser that produced the value.
class ReplyReader {
public:
    ReplyReader(const json::Value& value, std::string_view struct_name) {
        if (!value.is_object())
            json::fail_invalid_type(value, format("struct {}", struct_name));
        // Keeps a pointer into `value` and copies nothing, so the value must outlive the reader.
        object_ = &value.get_ref<const json::Value::object_t&>();
    }

    const json::Value& required(std::string_view key) const {
        auto it = object_->find(key);
        if (it == object_->end())
            throw Error(format("missing field `{}`", key));
        // Returns null values as they are; refusing a null is left to the function that reads the
        // type.
        return it->second;
    }
    // Missing or null: absent.
    const json::Value* optional(std::string_view key) const {
        auto it = object_->find(key);
        // The pointer refers to the parsed value itself and is valid only as long as that value.
        return it == object_->end() || it->second.is_null() ? nullptr : &it->second;
    }
    std::string string(std::string_view key) const { return json::read_string(required(key)); }
    std::uint64_t u64(std::string_view key) const { return json::read_u64(required(key)); }

private:
    const json::Value::object_t* object_;
};

// Converts array items one by one with `read_one` and throws at the first item past `limit`. An
// array of exactly `limit` items passes.
template <class Element, class ReadOne>
std::vector<Element> bounded(const json::Value& value, std::size_t limit, ReadOne read_one) {
    if (!value.is_array())
        json::fail_invalid_type(value, format("at most {} elements", limit));
    std::vector<Element> out;
    for (const json::Value& item : value.get_ref<const json::Value::array_t&>()) {
        // The item is read before the limit is checked. With a limit of 2, a third item of the
        // wrong type gives a type error, and a well-formed one gives "Collection exceeds limit".
        Element element = read_one(item);
        if (out.size() == limit)
            throw Error("Collection exceeds limit");
        out.push_back(std::move(element));
    }
    return out;
}

// Writes bytes as an array of numbers, not as text: 01 ff becomes [1,255].
void write_bytes(json::Writer& out, const std::vector<unsigned char>& bytes) {
    out.begin_array();
    for (unsigned char b : bytes)
        out.unsigned_int(b);
    out.end_array();
}

} // namespace

std::vector<std::string> bounded_texts(const json::Value& value, std::size_t limit) {
    return bounded<std::string>(value, limit,
                                [](const json::Value& item) { return json::read_string(item); });
}

std::vector<unsigned char> bounded_bytes(const json::Value& value, std::size_t limit) {
    // Parsed with its bound (parse_bounded below): already checked, one byte per element.
    if (value.is_binary()) {
        // Checked against this call's limit, because the function accepts any value and not just
        // those from parse_bounded().
        const auto& bytes = value.get_binary();
        if (bytes.size() > limit)
            throw Error("Collection exceeds limit");
        return {bytes.begin(), bytes.end()};
    }
    // A plain array is converted item by item, each through read_u8().
    return bounded<unsigned char>(value, limit, [](const json::Value& item) { return json::read_u8(item); });
}

namespace {

// The lists of a Commit or a Change at `prefix`, bounded while the text is parsed so that an oversized
// reply is refused at the element past the limit instead of after the whole text became a tree.
json::Value parse_bounded(std::string_view text, const std::vector<json::PathStep>& prefix) {
    // Copies the prefix for each list, so adding one key does not change the path of the other.
    auto at = [&](std::string_view key) {
        std::vector<json::PathStep> path = prefix;
        path.emplace_back(key);
        return path;
    };
    // Paths are matched from the root of the text. For a page they run through "data", each
    // element, then the key; for a single commit or change the prefix is empty and the key sits at
    // the top level.
    const json::BoundedList lists[] = {
        {at("objectIds"), kMaxObjectIds, json::ListElements::Texts},
        {at("signedEnvelope"), kMaxEnvelopeBytes, json::ListElements::Bytes},
    };
    // `lists` is a local array, so the options that refer to it must not outlive this call.
    return json::parse(text, json::ParseOptions{json::Duplicates::Refuse, lists});
}

} // namespace

// ---- Commit ----

void Commit::write(json::Writer& out) const {
    out.begin_object();
    out.key("commitId").string(commit_id);
    out.key("baseRevision").unsigned_int(base_revision);
    out.key("epoch").unsigned_int(epoch);
    out.key("objectIds").begin_array();
    for (const std::string& id : object_ids)
        out.string(id);
    out.end_array();
    out.key("signedEnvelope");
    write_bytes(out, signed_envelope);
    out.end_object();
}

std::string Commit::to_json() const {
    return compact_json(*this);
}

Commit Commit::from_json(const json::Value& value) {
    json::ObjectReader in(value, "Commit",
                          {"commitId", "baseRevision", "epoch", "objectIds", "signedEnvelope"});
    // Fields are read left to right, so the first bad one in this order decides the error.
    return Commit{in.string("commitId"), in.u64("baseRevision"), in.u64("epoch"),
                  bounded_texts(in.required("objectIds"), kMaxObjectIds),
                  bounded_bytes(in.required("signedEnvelope"), kMaxEnvelopeBytes)};
}

Commit Commit::parse(std::string_view text) {
    return from_json(parse_bounded(text, {}));
}

// ---- replies of the sync service ----

Receipt Receipt::from_json(const json::Value& value) {
    ReplyReader in(value, "Receipt");
    return Receipt{in.string("commitId"), in.u64("revision"), in.u64("epoch")};
}

Head Head::from_json(const json::Value& value) {
    ReplyReader in(value, "Head");
    Head head{in.u64("revision"), in.u64("epoch"), std::nullopt};
    // A missing or null commit id leaves the field empty, while a value of another type is still
    // handed to read_string(), not treated as absent.
    if (const json::Value* commit = in.optional("commitId"))
        head.commit_id = json::read_string(*commit);
    return head;
}

Cursor Cursor::from_json(const json::Value& value) {
    ReplyReader in(value, "Cursor");
    return Cursor{in.u64("epoch"), in.u64("revision")};
}

Change Change::from_json(const json::Value& value) {
    ReplyReader in(value, "Change");
    // The receipt is a nested object with its own reader, so its errors name Receipt and not
    // Change.
    return Change{Receipt::from_json(in.required("receipt")), in.string("deviceId"),
                  bounded_texts(in.required("objectIds"), kMaxObjectIds),
                  bounded_bytes(in.required("signedEnvelope"), kMaxEnvelopeBytes)};
}

Page Page::from_json(const json::Value& value) {
    ReplyReader in(value, "Page");
    Page page;
    // The number of changes in a page is not limited here; the limits apply to the lists inside
    // each change.
    for (const json::Value& item : json::read_array(in.required("data")))
        page.data.push_back(Change::from_json(item));
    // Without a cursor next_cursor stays unset, so callers must check it before use.
    if (const json::Value* cursor = in.optional("nextCursor"))
        page.next_cursor = Cursor::from_json(*cursor);
    page.head = Head::from_json(in.required("head"));
    return page;
}

Change Change::parse(std::string_view text) {
    return from_json(parse_bounded(text, {}));
}

Page Page::parse(std::string_view text) {
    // kEachElement applies the two limits to each change separately, not to the page as a whole.
    return from_json(parse_bounded(text, {"data", json::kEachElement}));
}

} // namespace tolvane::sync_protocol
