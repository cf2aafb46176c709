/*
 * Checks the JSON layer that reads, writes and describes records from field lists kept in a schema
 * type. One list drives three results: the reader with its error texts, the writer with its key
 * order, and the TypeScript declarations for the page. The first tests cover plain records, the
 * later ones records with several forms, types described outside the schema, and a stricter
 * reading mode. Most expectations are exact strings, so key order and wording are part of what is
 * held fixed.
 */
#include "tolvane/common/json_fields.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace json = tolvane::json;
using tolvane::Error;
using tolvane::SecretString;

namespace {

// A record with its own reader and writer, as the boundaries' protocol records are.
struct Stamp {
    std::uint64_t at = 0;
    // The schema below has no entry for this type, so the library has to use these two members.
    // The value is a bare number in the document, as in "stamp":7, and to_json returns finished
    // JSON text.
    static Stamp from_json(const json::Value& value) { return Stamp{json::read_u64(value)}; }
    std::string to_json() const { return std::to_string(at); }
};

// A type only the schema knows: a colour written as "#rrggbb".
struct Colour {
    // Held without the "#": read drops it and write puts it back, so "#00ff00" is kept as
    // "00ff00".
    std::string hex;
};

struct Tag {
    std::string name;
    std::optional<std::string> note;
};

// Holds one member for each kind of value the reader must handle: text, secret, narrow and signed
// integers, bool, optional, list, defaulted text and two types with their own reading. The initial
// value of kind matters, since it is what remains when the key is missing.
struct Item {
    std::string id;
    SecretString secret;
    std::uint16_t port = 0;
    std::int64_t offset = 0;
    bool pinned = false;
    std::optional<std::uint32_t> limit;
    std::vector<Tag> tags;
    std::string kind = "plain";
    std::string notes;
    Stamp stamp;
    Colour colour;
};

// The overloads are picked by std::type_identity, which names a type without needing an object of
// it. A type gets either a field list through shape or, like Colour, its own read and write.
struct Schema {
    static constexpr auto shape(std::type_identity<Tag>) {
        using json::Field;
        // Optional lets the key be missing or null when read; LeftOut drops it when an empty value
        // is written. Without LeftOut an empty optional is written as null, as limit below shows.
        return json::shape("struct Tag", Field{"name", &Tag::name},
                           Field{"note", &Tag::note, json::Need::Optional, json::Empty::LeftOut});
    }
    static constexpr auto shape(std::type_identity<Item>) {
        using json::Field;
        using json::Need;
        // The order of this list is the order of the written keys and of the names in the
        // unknown-field message. Defaulted allows a missing key but, unlike Optional, not a null.
        return json::shape("struct Item", Field{"id", &Item::id}, Field{"secret", &Item::secret},
                           Field{"port", &Item::port}, Field{"offset", &Item::offset},
                           Field{"pinned", &Item::pinned}, Field{"limit", &Item::limit, Need::Optional},
                           Field{"tags", &Item::tags}, Field{"kind", &Item::kind, Need::Defaulted},
                           Field{"notes", &Item::notes, Need::Defaulted, json::Empty::LeftOut},
                           Field{"stamp", &Item::stamp}, Field{"colour", &Item::colour});
    }
    static Colour read(std::type_identity<Colour>, const json::Value& value) {
        std::string text = json::read_string(value);
        // The length is tested before the first character, so "red" and an empty text are refused
        // on length alone.
        if (text.size() != 7 || text[0] != '#')
            throw Error("invalid colour");
        return Colour{text.substr(1)};
    }
    // A template over the writer, so the same code can serve the text writer and the tree writer.
    template <class W> static void write(W& w, const Colour& colour) { w.string("#" + colour.hex); }
};

// Written exactly as the writer would do it: keys in list order, an explicit null for limit, and
// no note in the second tag. That is why the round trip can be compared character by character.
const char* const kFull = R"({"id":"a","secret":"s","port":22,"offset":-5,"pinned":true,"limit":null,)"
                          R"("tags":[{"name":"x","note":"n"},{"name":"y"}],"kind":"rich","notes":"hi",)"
                          R"("stamp":7,"colour":"#00ff00"})";

Item read_item(std::string_view text) {
    return json::read_record<Schema, Item>(json::parse(text));
}

std::string write_item(const Item& item) {
    return json::record_text<Schema>(item);
}

std::string read_error(std::string_view text) {
    try {
        read_item(text);
    } catch (const Error& e) {
        return e.what();
    }
    // Stands for success, so that a table of refusals can also hold a case that must be accepted.
    return "<no error>";
}

} // namespace

TEST(JsonFields, ReadsEveryKindAndWritesItBackInListOrder) {
    const Item item = read_item(kFull);
    EXPECT_EQ(item.secret.view(), "s");
    EXPECT_EQ(item.offset, -5);
    EXPECT_FALSE(item.limit);
    ASSERT_EQ(item.tags.size(), 2u);
    EXPECT_EQ(item.tags[0].note, "n");
    EXPECT_FALSE(item.tags[1].note);
    EXPECT_EQ(item.stamp.at, 7u);
    EXPECT_EQ(item.colour.hex, "00ff00");
    // Null for an absent optional value unless the field leaves it out; texts left out only when so marked.
    EXPECT_EQ(write_item(item), kFull);

    // The keys come in another order than the list's, and kind and notes are missing. Written
    // back, the list's order returns, kind appears with its default, and the empty notes is
    // dropped.
    Item plain = read_item(R"({"colour":"#000000","stamp":1,"tags":[],"limit":3,"pinned":false,"offset":0,)"
                           R"("port":1,"secret":"","id":""})");
    EXPECT_EQ(plain.kind, "plain") << "a defaulted key keeps its default when missing";
    EXPECT_EQ(write_item(plain), R"({"id":"","secret":"","port":1,"offset":0,"pinned":false,"limit":3,)"
                                 R"("tags":[],"kind":"plain","stamp":1,"colour":"#000000"})");
}

TEST(JsonFields, RefusalsNameTheFieldAndFollowTheObjectsOrder) {
    struct Case {
        std::string text;
        std::string error;
    };
    // With ascending keys, colour is met before id and id before port. So 70000, above the u16
    // limit of 65535, is reported although secret and others are missing too. A missing key is
    // named only when the keys present have been read without error. Two possible names are joined
    // by "or", longer lists start with "one of".
    const Case cases[] = {
        {"[]", "invalid type: sequence, expected struct Item"},
        {R"({"id":"a","extra":1})",
         "unknown field `extra`, expected one of `id`, `secret`, `port`, `offset`, "
         "`pinned`, `limit`, `tags`, `kind`, `notes`, `stamp`, `colour`"},
        // Keys are met in the tree's (ascending) order: a wrong type before a missing key.
        {R"({"id":"a","colour":"red"})", "invalid colour"},
        {R"({"id":"a","colour":"#000000","port":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"id":"a","colour":"#000000","stamp":1,"tags":[],"offset":0,"pinned":true,"port":1,"secret":"x"})",
         "<no error>"},
        {R"({"colour":"#000000","stamp":1,"tags":[],"offset":0,"pinned":true,"port":1,"secret":"x"})",
         "missing field `id`"},
        {R"({"id":"a","colour":"#000000","stamp":1,"tags":[{"name":"x","bad":1}],"offset":0,"pinned":true,)"
         R"("port":1,"secret":"x"})",
         "unknown field `bad`, expected `name` or `note`"},
        // Null is a value for required and defaulted fields.
        {R"({"id":null})", "invalid type: null, expected a string"},
        {R"({"kind":null})", "invalid type: null, expected a string"},
        {R"({"secret":5})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

namespace {

// Pairs an optional list with a list of optionals, because the page type must tell "Label[] |
// null" from "(number | null)[]", where the brackets are needed.
struct Entry {
    std::string id;
    std::optional<std::vector<Tag>> tags;
    std::vector<std::optional<std::uint32_t>> sizes;
    std::string kind;
    std::optional<std::string> note;
    Colour colour;
    bool on = false;
};

// The page's names and types for the records above.
struct PageSchema : Schema {
    using Schema::shape;
    // This overload would hide the inherited ones, and Tag would lose its list, if the
    // using-declaration above did not bring them in.
    static constexpr auto shape(std::type_identity<Entry>) {
        using json::Field;
        using json::Need;
        // kind is a plain string to the reader and writer; as_page_type replaces just the type
        // shown to the page.
        return json::shape("struct Entry", Field{"id", &Entry::id},
                           Field{"tags", &Entry::tags, Need::Optional}, Field{"sizes", &Entry::sizes},
                           Field{"kind", &Entry::kind}.as_page_type(R"("a" | "b")"),
                           Field{"note", &Entry::note, Need::Optional, json::Empty::LeftOut},
                           Field{"colour", &Entry::colour}, Field{"on", &Entry::on});
    }
    // Fields refer to Tag by this name, so the list of tags becomes Label[].
    static constexpr std::string_view page_name(std::type_identity<Tag>) { return "Label"; }
    // Colour has no field list to derive a type from, so its page type is given as text.
    static constexpr std::string_view page_type(std::type_identity<Colour>) { return "`#${string}`"; }
};

} // namespace

TEST(JsonFields, ThePagesInterfaceFollowsTheListsKeysAndTypes) {
    // The call needs its own parentheses, because the preprocessor would take the comma between
    // the template arguments as a separator of macro arguments. In the result, "note?" comes from
    // LeftOut and "| null" from the optional, so a field may carry both.
    EXPECT_EQ((json::page_interface<PageSchema, Entry>()), "export interface Entry {\n"
                                                           "  id: string;\n"
                                                           "  tags: Label[] | null;\n"
                                                           "  sizes: (number | null)[];\n"
                                                           "  kind: \"a\" | \"b\";\n"
                                                           "  note?: string | null;\n"
                                                           "  colour: `#${string}`;\n"
                                                           "  on: boolean;\n"
                                                           "}\n");
    // A shape's own name, and a key the writer leaves out when empty.
    EXPECT_EQ((json::page_interface<Schema, Tag>()), "export interface Tag {\n"
                                                     "  name: string;\n"
                                                     "  note?: string | null;\n"
                                                     "}\n");
}

namespace {

// A record whose list another schema keeps, known here only by the two functions beside it.
namespace elsewhere {
// Tests a type whose schema the caller does not name. The two functions below lie in the same
// namespace as the type, so argument-dependent lookup finds them from inside the library.
struct Badge {
    std::string text;
};
struct BadgeSchema {
    static constexpr auto shape(std::type_identity<Badge>) {
        return json::shape("struct Badge", json::Field{"text", &Badge::text});
    }
};
// Hands over to the type's own schema while keeping the caller's writer, so the record lands
// inside the reply being written.
template <class W> void write(W& w, const Badge& badge) {
    json::write_record<BadgeSchema>(w, badge);
}
// The lookup works here as well, since the namespace of a template argument counts for
// std::type_identity<Badge>.
json::PageRecord page_record(std::type_identity<Badge>) {
    return json::PageRecord::of<BadgeSchema, Badge>();
}
} // namespace elsewhere

// The two kinds of records with several forms: one holding a std::variant, one telling its form by a kind.
struct Shape {
    struct Dot {
        std::uint32_t size = 0;
    };
    struct Line {
        std::uint32_t from = 0;
        std::uint32_t to = 0;
        // Shape is still incomplete at this point; std::vector permits that as long as the type is
        // complete before the vector's members are used. It makes the type recursive, which
        // reader, writer and declarations must cope with.
        std::vector<Shape> marks;
    };
    std::variant<Dot, Line> value;
};

// Unlike the variant above, this keeps the members of its forms side by side, so message and code
// may hold values that do not belong to the current kind.
struct Signal {
    enum class Kind { beep, text };
    Kind kind = Kind::beep;
    std::string message;
    std::optional<std::uint32_t> code;
};

constexpr std::array<std::string_view, 2> kLevelValues{"low", "high"};
// With a name the words become an exported type that fields refer to; the nameless kSide below is
// spelled out at the field instead.
constexpr json::Words kLevel{"Level", kLevelValues};
constexpr json::Words kSide{{}, kLevelValues};

// Reaches Shape twice, through shape and spare, and once more through the marks of a line, so the
// declarations can show that a type is written once.
struct Panel {
    std::string level;
    std::string side;
    Shape shape;
    Signal signal;
    std::vector<elsewhere::Badge> badges;
    std::optional<Shape> spare;
};

// Types with one form have a shape, types with several have a tagged entry. The forms of Shape
// need a shape of their own as well, because their fields are listed per alternative.
struct FormSchema {
    static constexpr auto shape(std::type_identity<Shape::Dot>) {
        return json::shape("struct Dot", json::Field{"size", &Shape::Dot::size});
    }
    static constexpr auto shape(std::type_identity<Shape::Line>) {
        using json::Field;
        return json::shape("struct Line", Field{"from", &Shape::Line::from}, Field{"to", &Shape::Line::to},
                           Field{"marks", &Shape::Line::marks});
    }
    static constexpr auto tagged(std::type_identity<Shape>) {
        // Ties each alternative of the variant to a word under the key "type": a Dot is written
        // with "dot" and read back from it.
        return json::tagged("Shape", "type", &Shape::value, json::alternative<Shape::Dot>("dot"),
                            json::alternative<Shape::Line>("line"));
    }
    static constexpr auto tagged(std::type_identity<Signal>) {
        using json::Field;
        // The fields are listed per kind, since the struct itself does not tell which belong
        // together. "beep" lists none, so nothing but its tag is written.
        return json::tagged(
            "Signal", "kind", &Signal::kind, json::when(Signal::Kind::beep, "beep"),
            json::when(Signal::Kind::text, "text", Field{"message", &Signal::message},
                       Field{"code", &Signal::code, json::Need::Optional, json::Empty::LeftOut}));
    }
    static constexpr auto shape(std::type_identity<Panel>) {
        using json::Field;
        return json::shape("struct Panel", Field{"level", &Panel::level}.as_words(kLevel),
                           Field{"side", &Panel::side}.as_words(kSide), Field{"shape", &Panel::shape},
                           Field{"signal", &Panel::signal}, Field{"badges", &Panel::badges},
                           Field{"spare", &Panel::spare, json::Need::Optional});
    }
};

template <class S, class T> std::string written(const T& value) {
    return json::record_text<S>(value);
}

} // namespace

TEST(JsonFields, ARecordOfSeveralFormsWritesItsTagFirstAndOnlyItsFormsFields) {
    const Shape line{Shape::Line{1, 4, {Shape{Shape::Dot{2}}}}};
    EXPECT_EQ(written<FormSchema>(line),
              R"({"type":"line","from":1,"to":4,"marks":[{"type":"dot","size":2}]})");
    // The message and the code are set here but belong to the other kind, so neither may appear.
    EXPECT_EQ(written<FormSchema>(Signal{Signal::Kind::beep, "unused", 3}), R"({"kind":"beep"})");
    EXPECT_EQ(written<FormSchema>(Signal{Signal::Kind::text, "hi", std::nullopt}),
              R"({"kind":"text","message":"hi"})");
    EXPECT_EQ(written<FormSchema>(Signal{Signal::Kind::text, "hi", 7}),
              R"({"kind":"text","message":"hi","code":7})");
    // The same writer serves value trees.
    json::Value tree;
    // The tree keeps its keys in ascending order, so the tag that is written first ends up last in
    // the dump, after "to".
    json::TreeWriter tree_writer(tree);
    json::write_record<FormSchema>(tree_writer, line);
    EXPECT_EQ(json::dump(tree), R"({"from":1,"marks":[{"size":2,"type":"dot"}],"to":4,"type":"line"})");
}

TEST(JsonFields, TuplesNullAndRecordsWrittenBesideTheirOwnListsJoinAReply) {
    using Reply = std::tuple<elsewhere::Badge, std::optional<std::string>, std::nullptr_t>;
    // A tuple becomes an array with a fixed place for each element, and both the empty optional
    // and nullptr give null. The schema named here has no list for Badge, which brings its own.
    EXPECT_EQ(written<json::Plain>(Reply{{"new"}, {}, nullptr}), R"([{"text":"new"},null,null])");
    EXPECT_EQ((json::page_type<json::Plain, Reply>()), "[Badge, string | null, null]");
    EXPECT_EQ((json::page_type<json::Plain, std::vector<elsewhere::Badge>>()), "Badge[]");
}

TEST(JsonFields, ThePagesDeclarationsAreWhatARecordReachesEachOnce) {
    json::PageDeclarations declarations;
    // Starting from a list still declares its element type. The order is Panel first, then what
    // its fields name in turn: Level, Shape, Signal, Badge. Dot and Line get no declaration of
    // their own, as they appear inside the union of Shape.
    json::declare_reached<FormSchema, std::vector<Panel>>(declarations);
    EXPECT_EQ(declarations.text(), "export interface Panel {\n"
                                   "  level: Level;\n"
                                   "  side: \"low\" | \"high\";\n"
                                   "  shape: Shape;\n"
                                   "  signal: Signal;\n"
                                   "  badges: Badge[];\n"
                                   "  spare: Shape | null;\n"
                                   "}\n"
                                   "\n"
                                   "export type Level = \"low\" | \"high\";\n"
                                   "\n"
                                   "export type Shape =\n"
                                   "  | { type: \"dot\"; size: number }\n"
                                   "  | { type: \"line\"; from: number; to: number; marks: Shape[] };\n"
                                   "\n"
                                   "export type Signal =\n"
                                   "  | { kind: \"beep\" }\n"
                                   "  | { kind: \"text\"; message: string; code?: number | null };\n"
                                   "\n"
                                   "export interface Badge {\n"
                                   "  text: string;\n"
                                   "}\n");
    EXPECT_TRUE(declarations.declares("Badge"));
    // Reaching them again adds nothing; another type under a name already declared is refused.
    const std::string first = declarations.text();
    json::declare_reached<FormSchema, Panel>(declarations);
    EXPECT_EQ(declarations.text(), first);
    // The same name with the same text returns false and changes nothing. With another text it
    // throws, because two different types would share one name on the page.
    EXPECT_FALSE(declarations.add("Badge", "export interface Badge {\n  text: string;\n}\n"));
    EXPECT_THROW(declarations.add("Badge", "export interface Badge {}\n"), Error);
}

namespace {

// Does the work of read_error for any schema and type, again with a fixed text for success.
template <class S, class T> std::string read_error_of(std::string_view text) {
    try {
        json::read_value<S, T>(json::parse(text));
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace

TEST(JsonFields, ARecordOfSeveralFormsIsReadAsItIsWritten) {
    const Shape line{Shape::Line{1, 4, {Shape{Shape::Dot{2}}}}};
    const Shape read = json::read_value<FormSchema, Shape>(json::parse(written<FormSchema>(line)));
    // Shape has no comparison of its own, so the two values are compared by their written text.
    EXPECT_EQ(written<FormSchema>(read), written<FormSchema>(line));
    // The tag need not come first: here code stands before kind, yet the form is known before its
    // fields are read.
    const Signal text =
        json::read_value<FormSchema, Signal>(json::parse(R"({"code":7,"kind":"text","message":"hi"})"));
    EXPECT_EQ(written<FormSchema>(text), R"({"kind":"text","message":"hi","code":7})");

    struct Case {
        std::string text;
        std::string error;
    };
    // The tag is settled first, then the form's keys are read. "to":"x" is reported before the
    // missing marks, since a missing key is noticed at the end. The message for "zz" names just
    // size and not the tag. A fault in a nested shape comes out with the same wording as one at
    // the top.
    const Case cases[] = {
        {R"("dot")", R"(invalid type: string "dot", expected internally tagged enum Shape)"},
        {R"({"size":1})", "missing field `type`"},
        {R"({"type":1})", "invalid type: integer `1`, expected a string"},
        {R"({"type":"ring"})", "unknown variant `ring`, expected `dot` or `line`"},
        // A form's keys are its own fields beside the tag, met in the object's order.
        {R"({"type":"dot","size":1,"zz":2})", "unknown field `zz`, expected `size`"},
        {R"({"type":"line","from":1,"to":"x"})", "invalid type: string \"x\", expected u32"},
        {R"({"type":"line","from":1,"to":2})", "missing field `marks`"},
        {R"({"type":"line","from":1,"to":2,"marks":[{"type":"ring"}]})",
         "unknown variant `ring`, expected `dot` or `line`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((read_error_of<FormSchema, Shape>(c.text)), c.error) << c.text;
    // A form without fields takes the object whatever else it holds.
    EXPECT_EQ((read_error_of<FormSchema, Signal>(R"({"kind":"beep","message":5,"other":[]})")), "<no error>");
    // Here the form does list fields, and message is required, so the tag alone is not enough.
    EXPECT_EQ((read_error_of<FormSchema, Signal>(R"({"kind":"text"})")), "missing field `message`");
}

namespace {

struct Target {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> user;
};

// The same records read keys first, a target also as the array of its values, and wrong values named by
// their kind only.
struct StrictSchema : FormSchema {
    // keys_first makes the reader check the names of all keys before it reads a value; sequence
    // also admits an array of the values in list order.
    static constexpr json::Reading reading(std::type_identity<Target>) {
        return {.keys_first = true, .sequence = true};
    }
    // Hides the shape overloads of FormSchema. Signal is still found, because it is described by
    // tagged, which stays inherited.
    static constexpr auto shape(std::type_identity<Target>) {
        using json::Field;
        return json::shape("struct Target", Field{"host", &Target::host}, Field{"port", &Target::port},
                           Field{"user", &Target::user, json::Need::Optional});
    }
    // Without sequence, so an array is refused for this type.
    static constexpr json::Reading reading(std::type_identity<Signal>) { return {.keys_first = true}; }
    // Replaces the library's wording for a value of the wrong kind. In the cases below it shows
    // where a record or a string was expected, while a text in place of a u16 keeps the usual
    // message.
    static Error invalid_type(const json::Value& value, std::string_view expected) {
        return Error(std::string(value.is_string() ? "a text" : "another value") + " where " +
                     std::string(expected) + " belongs");
    }
};

} // namespace

TEST(JsonFields, ARecordReadKeysFirstChecksEveryKeyBeforeItsFieldsInListOrder) {
    // The values are matched by place: host, port, user. The null is needed, since an array must
    // have all three elements even where the field is optional.
    const Target target = json::read_value<StrictSchema, Target>(json::parse(R"(["h",22,null])"));
    EXPECT_EQ(target.host, "h");
    EXPECT_EQ(target.port, 22);
    EXPECT_FALSE(target.user);

    struct Case {
        std::string text;
        std::string error;
    };
    // Once the names are accepted, the fields are read in list order. So {"port":"x"} fails on the
    // missing host before port is looked at, and a wrong user comes after a wrong port, although
    // "user" stands first in that text.
    const Case cases[] = {
        // Met in the object's order, "host" would fail before "zz".
        {R"({"host":5,"zz":1})", "unknown field `zz`, expected one of `host`, `port`, `user`"},
        {R"({"port":"x"})", "missing field `host`"},
        {R"({"user":7,"port":"x","host":"h"})", "invalid type: string \"x\", expected u16"},
        {R"({"host":"h","port":1,"user":null})", "<no error>"},
        {R"(["h",22])", "invalid length 2, expected struct Target with 3 elements"},
        {R"(["h","22",null])", "invalid type: string \"22\", expected u16"},
        {R"("h")", "a text where struct Target belongs"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((read_error_of<StrictSchema, Target>(c.text)), c.error) << c.text;

    // A tagged record's form read keys first names the tag among its keys.
    EXPECT_EQ((read_error_of<StrictSchema, Signal>(R"({"kind":"text","message":5,"zz":1})")),
              "unknown field `zz`, expected one of `kind`, `message`, `code`");
    EXPECT_EQ((read_error_of<StrictSchema, Signal>(R"({"kind":5})")), "another value where a string belongs");
    // The kind of the whole value is checked before a tag is looked for, so the error names the
    // type and not a missing kind.
    EXPECT_EQ((read_error_of<StrictSchema, Signal>("[]")),
              "another value where internally tagged enum Signal belongs");
}
