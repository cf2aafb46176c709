#pragma once

// The page's TypeScript declarations of the records, printed from their field lists.

#include "tolvane/common/error.hpp"
#include "tolvane/common/fields/list.hpp"
#include "tolvane/common/fields/write.hpp"
#include "tolvane/common/format.hpp"

namespace tolvane::json {

template <class S, class R> constexpr std::string_view page_name() {
    if constexpr (requires { S::page_name(std::type_identity<R>{}); }) {
        return S::page_name(std::type_identity<R>{});
    } else {
        std::string_view name;
        if constexpr (fields_detail::TaggedBy<S, R>)
            name = kTagged<S, R>.name;
        else
            name = kShape<S, R>.name;
        constexpr std::string_view prefix = "struct ";
        return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
    }
}

// "\"a\" | \"b\"": the literals of `words`.
inline std::string words_union(const Words& words) {
    std::string out;
    for (std::string_view value : words.values) {
        if (!out.empty())
            out += " | ";
        append_quoted(out, value);
    }
    return out;
}

// The TypeScript type of a value of T: texts "string", booleans "boolean", integers "number", null "null",
// an optional value "T | null", a list "T[]", a tuple "[A, B]", a shaped or tagged record its page name (the
// shape's without "struct ", unless the schema names it with `page_name(std::type_identity<R>)`), a record
// of another schema the name its `page_record` gives. The schema's `page_type(std::type_identity<T>)`, a
// type the page declares itself, comes before all of these.
template <class S, class T> std::string page_type() {
    using namespace fields_detail;
    if constexpr (requires { S::page_type(std::type_identity<T>{}); }) {
        return std::string(S::page_type(std::type_identity<T>{}));
    } else if constexpr (Shaped<S, T> || TaggedBy<S, T>) {
        return std::string(page_name<S, T>());
    } else if constexpr (Text<T>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_integral_v<T>) {
        return "number";
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return "null";
    } else if constexpr (IsOptional<T>::value) {
        return page_type<S, typename T::value_type>() + " | null";
    } else if constexpr (IsList<T>::value) {
        std::string item = page_type<S, typename T::value_type>();
        return item.find(' ') == std::string::npos ? item + "[]" : "(" + item + ")[]";
    } else if constexpr (IsTuple<T>::value) {
        std::string out;
        [&]<class... E>(std::type_identity<std::tuple<E...>>) {
            ((out += (out.empty() ? "" : ", ") + page_type<S, std::remove_cvref_t<E>>()), ...);
        }(std::type_identity<typename AsTuple<T>::type>{});
        return "[" + out + "]";
    } else {
        static_assert(NamedBeside<T>, "a type the page reads needs a field list (or the schema's page_type)");
        return std::string(page_record(std::type_identity<T>{}).name());
    }
}

// The page's type of one field: its words, its page_type or the C++ type's.
template <class S, class F> std::string field_page_type(const F& f) {
    using T = typename F::Type;
    std::string type;
    if (f.words != nullptr)
        type = f.words->name.empty() ? words_union(*f.words) : std::string(f.words->name);
    else if (!f.page_type.empty())
        type = std::string(f.page_type);
    else
        return page_type<S, T>();
    if constexpr (fields_detail::IsOptional<T>::value)
        type += " | null";
    return type;
}

// "key: type" of each field of `fields`; a key the writer may leave out is optional ("key?:").
template <class S, class Fields> std::vector<std::string> page_members(const Fields& fields) {
    std::vector<std::string> out;
    std::apply(
        [&](const auto&... field) {
            ((out.push_back(std::string(field.key) + (field.empty == Empty::LeftOut ? "?: " : ": ") +
                            field_page_type<S>(field))),
             ...);
        },
        fields);
    return out;
}

// "export interface NAME {\n  key: type;\n ...}\n" for record R, its keys in writing order.
template <class S, class R> std::string page_interface() {
    std::string out = "export interface " + std::string(page_name<S, R>()) + " {\n";
    for (const auto& member : page_members<S>(kShape<S, R>.fields))
        out += "  " + member + ";\n";
    return out + "}\n";
}

namespace fields_detail {

template <class S, class A> std::vector<std::string> case_members(const Alternative<A>&) {
    return page_members<S>(kShape<S, A>.fields);
}
template <class S, class V, class Fields> std::vector<std::string> case_members(const When<V, Fields>& form) {
    return page_members<S>(form.fields);
}

} // namespace fields_detail

// "export type NAME =\n  | { tag: \"a\"; key: type }\n ...;\n" for tagged record R, a line per form.
template <class S, class R> std::string page_union() {
    constexpr auto& tagged = kTagged<S, R>;
    std::string out = "export type " + std::string(page_name<S, R>()) + " =";
    std::apply(
        [&](const auto&... form) {
            auto one = [&](const auto& f) {
                std::string line = "{ " + std::string(tagged.key) + ": ";
                append_quoted(line, f.tag);
                for (const auto& member : fields_detail::case_members<S>(f))
                    line += "; " + member;
                out += "\n  | " + line + " }";
            };
            (one(form), ...);
        },
        tagged.cases);
    return out + ";\n";
}

// The page's declarations of the types some replies reach: each record's interface, each tagged record's
// union and each named word list, once, in the order first reached. Two different declarations under one
// name are refused: the page could not tell them apart.
class PageDeclarations {
public:
    // Adds `text` under `name`; false when it is there already.
    bool add(std::string_view name, std::string text) {
        for (const auto& [known, declared] : entries_) {
            if (known != name)
                continue;
            if (declared != text)
                throw Error(format("Two different page types are named {}", name));
            return false;
        }
        entries_.emplace_back(std::string(name), std::move(text));
        return true;
    }
    bool declares(std::string_view name) const {
        for (const auto& entry : entries_)
            if (entry.first == name)
                return true;
        return false;
    }
    // The declarations, a blank line between two.
    std::string text() const {
        std::string out;
        for (const auto& entry : entries_)
            out += (out.empty() ? "" : "\n") + entry.second;
        return out;
    }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

template <class S, class T> void declare_reached(PageDeclarations& out);

namespace fields_detail {

template <class S, class Fields> void declare_fields(const Fields& fields, PageDeclarations& out) {
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto one = [&](const auto& f) {
                using T = typename std::remove_cvref_t<decltype(f)>::Type;
                if (f.words != nullptr) {
                    if (!f.words->name.empty())
                        out.add(f.words->name, "export type " + std::string(f.words->name) + " = " +
                                                   words_union(*f.words) + ";\n");
                } else if (f.page_type.empty()) {
                    declare_reached<S, T>(out);
                }
            };
            (one(field), ...);
        },
        fields);
}

template <class S, class A> void declare_case(const Alternative<A>&, PageDeclarations& out) {
    declare_fields<S>(kShape<S, A>.fields, out);
}
template <class S, class V, class Fields>
void declare_case(const When<V, Fields>& form, PageDeclarations& out) {
    declare_fields<S>(form.fields, out);
}

} // namespace fields_detail

// Declares T when it is a record or a word list, and whatever its fields reach; a plain value declares
// nothing, nor does a type the page declares itself (the schema's page_type).
template <class S, class T> void declare_reached(PageDeclarations& out) {
    using namespace fields_detail;
    if constexpr (requires { S::page_type(std::type_identity<T>{}); }) {
        return;
    } else if constexpr (Shaped<S, T>) {
        if (out.add(page_name<S, T>(), page_interface<S, T>()))
            declare_fields<S>(kShape<S, T>.fields, out);
    } else if constexpr (TaggedBy<S, T>) {
        if (out.add(page_name<S, T>(), page_union<S, T>()))
            std::apply([&](const auto&... form) { (declare_case<S>(form, out), ...); }, kTagged<S, T>.cases);
    } else if constexpr (IsOptional<T>::value || IsList<T>::value) {
        declare_reached<S, typename T::value_type>(out);
    } else if constexpr (IsTuple<T>::value) {
        [&]<class... E>(std::type_identity<std::tuple<E...>>) {
            (declare_reached<S, std::remove_cvref_t<E>>(out), ...);
        }(std::type_identity<typename AsTuple<T>::type>{});
    } else if constexpr (NamedBeside<T>) {
        page_record(std::type_identity<T>{}).declare(out);
    }
}

// How the page knows a record whose field list another schema keeps, and how it is written: its name, its
// declarations and its writer, all made from that list, so a name handed out this way always stands for a
// list the page's types are printed from and the reply written by it. A record offers it beside it as
// `PageRecord page_record(std::type_identity<R>)`, defined where its schema is:
// `return PageRecord::of<Schema, R>();`.
class PageRecord {
public:
    template <class S, class R>
    requires(fields_detail::Shaped<S, R> || fields_detail::TaggedBy<S, R>) static PageRecord of() {
        return PageRecord(page_name<S, R>(), &declare_reached<S, R>, &write_as<S, R, std::string>,
                          &write_as<S, R, SecretString>);
    }

    std::string_view name() const noexcept { return name_; }
    // Declares the record and what it reaches.
    void declare(PageDeclarations& out) const { declare_(out); }
    // Writes `record`, a value of the type this handle stands for, from its field list.
    template <class Str> void write(BasicWriter<Str>& out, const void* record) const {
        if constexpr (std::is_same_v<Str, SecretString>)
            write_secret_(out, record);
        else
            write_text_(out, record);
    }

private:
    template <class S, class R, class Str> static void write_as(BasicWriter<Str>& out, const void* record) {
        write_record<S>(out, *static_cast<const R*>(record));
    }

    PageRecord(std::string_view name, void (*declare)(PageDeclarations&),
               void (*write_text)(BasicWriter<std::string>&, const void*),
               void (*write_secret)(BasicWriter<SecretString>&, const void*))
        : name_(name)
        , declare_(declare)
        , write_text_(write_text)
        , write_secret_(write_secret) {}

    std::string_view name_;
    void (*declare_)(PageDeclarations&);
    void (*write_text_)(BasicWriter<std::string>&, const void*);
    void (*write_secret_)(BasicWriter<SecretString>&, const void*);
};

} // namespace tolvane::json
