#pragma once

// Records read and written from one field list each, and the page's TypeScript types printed from the same
// lists.
//
// Add a reply:
//   1. Declare the record in its area's header, and beside it the page's handle on it:
//        json::PageRecord page_record(std::type_identity<Quota>);
//   2. In the area's source, list its fields in the area's schema (a struct of static constexpr members):
//        static constexpr auto shape(std::type_identity<Quota>) {
//            return json::shape("struct Quota", json::Field{"used", &Quota::used},
//                               json::Field{"limit", &Quota::limit, json::Need::Optional});
//        }
//      and define the handle: `return json::PageRecord::of<Schema, Quota>();`. A record the area writes
//      itself is written by `json::write_record<Schema>(writer, quota)` or
//      `json::record_text<Schema>(quota)`.
//   3. Return it from the command's body (`Awaitable<Quota>`): the row names and writes the reply by that
//      type.
//   4. Build, then print the page's files: `page-contract records > apps/client/ui/src/api/records.ts` and
//      `page-contract > apps/client/ui/src/api/commands.ts` (the ctest app.page_contract compares them).
// An argument record is added the same way, its list read by `static Quota read(const json::Value& v)
// { return json::read_record<Schema, Quota>(v); }` and its row taking `arguments::Required<Quota>{"quota"}`.
//
// A schema's lists: a constexpr `shape(std::type_identity<R>)` per record, `tagged(std::type_identity<R>)`
// per record that takes one of several forms, and `reading(std::type_identity<R>)` where a record is read
// otherwise than in the object's order (fields/list.hpp, Reading). Texts, booleans, integers, null, optional
// values, lists, tuples, listed records and records with their own `from_json` and `to_json` or `write` are
// known; the schema reads and writes any other type (and may read a known one its own way) with
// `read(std::type_identity<T>, const Value&)` and `write(W&, const T&)`, and a type with no rule at all
// stops the build with one sentence saying so. A
// record whose list another schema keeps is written by its `write(W&, const R&)` and named by its
// `page_record`, both found beside it. A schema that declares a `Context` (one per record read) may read a
// field itself, after the record's other fields, with `read_into(T&, const Value&, Context&)`.

#include "tolvane/common/fields/list.hpp"
#include "tolvane/common/fields/page.hpp"
#include "tolvane/common/fields/read.hpp"
#include "tolvane/common/fields/write.hpp"
